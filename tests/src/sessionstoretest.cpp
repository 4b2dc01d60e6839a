// SessionStore on its own: what it makes of the own record, and the session a start opens,
// records and, when the start is refused, gives up again.
#include "configuration.h"
#include "sessionstore.h"
#include "updateinidata.h"

#include "common/clientbundle.h"
#include "common/tempenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class SessionStoreTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempEnvironment> m_env;
    QString m_contents; // the client bundle's Contents folder, where the updater is installed

private slots:
    void init()
    {
        m_env = std::make_unique<TempEnvironment>();
        QVERIFY(m_env->isValid());
        m_contents = m_env->path("Voxtrel 3 Client.app/Contents");
        QVERIFY(QDir().mkpath(m_contents + "/SharedSupport/update.app/Contents/MacOS"));
        Configuration::setApplicationDirForTesting(m_contents + "/SharedSupport/update.app/Contents/MacOS");
    }

    void cleanup() { Configuration::setApplicationDirForTesting(QString()); }

    // The record's session folder: "" none, "session" a session folder of the temp folder,
    // "elsewhere" a folder the updater did not make, "vanished" a session folder that is gone.
    void lookUp_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("clientFolder"); // "own" for this updater's installation
        QTest::addColumn<int>("record");
        QTest::newRow("no record") << ""
                                   << "own" << int(SessionStore::NoRecord);
        QTest::newRow("own session") << "session"
                                     << "own" << int(SessionStore::OwnRecord);
        QTest::newRow("own session, no client") << "session"
                                                << "" << int(SessionStore::OwnRecord);
        QTest::newRow("another client") << "session"
                                        << "other" << int(SessionStore::ForeignRecord);
        QTest::newRow("folder elsewhere") << "elsewhere"
                                          << "own" << int(SessionStore::ForeignRecord);
        QTest::newRow("vanished folder") << "vanished"
                                         << "own" << int(SessionStore::NoRecord);
    }

    void lookUp()
    {
        QFETCH(QString, folder);
        QFETCH(QString, clientFolder);
        QFETCH(int, record);
        const QString dir = folder == "elsewhere" ? m_env->path("elsewhere") : m_env->tmp() + "/voxtrel_temp_0";
        const QString client = clientFolder == "own"  ? m_contents
                             : clientFolder.isEmpty() ? QString()
                                                      : m_env->path("other");
        if (!folder.isEmpty()) {
            QVERIFY(QDir().mkpath(dir));
            QVERIFY(
                QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            QVERIFY(UpdateIniData::modify(41, dir, client, "update_macosx"));
            if (folder == "vanished")
                QVERIFY(QDir(dir).removeRecursively());
        }
        Configuration config;
        SessionStore store(&config);
        Session session;
        QCOMPARE(int(store.lookUp(&session)), record);
        const bool found = record != SessionStore::NoRecord;
        QCOMPARE(session.version, found ? 41 : 0);
        QCOMPARE(session.folder, found ? dir : QString());
        QCOMPARE(session.clientFolder, found ? client : QString());
    }

    // A new session: open makes its folder and takes the updater's own client folder; once
    // recorded, lookUp gives back the same session.  A refused start takes the new folder away.
    void openRecordAndAbandon()
    {
        Configuration config;
        config.m_Version = 42;
        config.m_ClientType = "update_macosx";
        SessionStore store(&config);
        QSignalSpy fatal(&store, &SessionStore::fatalError);
        Session session;
        QVERIFY(store.open(&session));
        QCOMPARE(session.version, 42);
        QVERIFY(QFileInfo(session.folder).isDir());
        QCOMPARE(QFileInfo(session.clientFolder).canonicalFilePath(), QFileInfo(m_contents).canonicalFilePath());
        QVERIFY(store.record(session));

        Session recorded;
        QCOMPARE(int(store.lookUp(&recorded)), int(SessionStore::OwnRecord));
        QCOMPARE(recorded.version, session.version);
        QCOMPARE(recorded.folder, session.folder);
        QCOMPARE(recorded.clientFolder, session.clientFolder);

        store.abandonFresh();
        QVERIFY(!QFileInfo::exists(session.folder));
        QCOMPARE(fatal.count(), 0);
    }
};

QTEST_GUILESS_MAIN(SessionStoreTest)
#include "sessionstoretest.moc"
