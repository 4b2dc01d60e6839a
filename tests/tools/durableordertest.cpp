// The durable-order judgement of iofault_durableOrder on made-up call records: the ways a
// replacement may be written (a rename aside, a hard link aside, an exchanging rename; syncs per
// file and folder or one syncfs) pass when they sync in time, and each missing sync is named.

#include "common/durableorder.h"

#include <gtest/gtest.h>

namespace {
const QString kBundle = QStringLiteral("/w/install/B.app");
const QString kSessions = QStringLiteral("/w/tmp/voxtrel_temp_");

class Calls
{
public:
    Calls& add(const char* kind, const char* function, const QString& path, const QString& path2 = QString())
    {
        IoFaultInjector::Call call;
        call.seq = m_Calls.size() + 1;
        call.kind = QLatin1String(kind);
        call.pid = m_Pid;
        call.function = QLatin1String(function);
        call.result = QStringLiteral("ok");
        call.path = path;
        call.path2 = path2;
        m_Calls << call;
        return *this;
    }
    // A new file written beside its name, as "<name>._vxnew_" (through a partial output).
    Calls& newFile(const QString& name, bool synced)
    {
        const QString part = name + QStringLiteral("._vxnew_.1.part");
        add("create", "openat", part).add("write", "write", part);
        if (synced)
            add("sync", "fsync", part);
        return add("rename", "renameat", part, name + QStringLiteral("._vxnew_"));
    }
    Calls& syncFolder(const QString& folder) { return add("sync", "fsync", folder); }
    QStringList gaps(QString* error = nullptr) const
    {
        QString ignored;
        return DurableOrder::gaps(m_Calls, kBundle, kSessions, error ? error : &ignored);
    }

private:
    QList<IoFaultInjector::Call> m_Calls;
    qint64 m_Pid = 7;
};

const QString kDir = kBundle + QStringLiteral("/Contents/MacOS");
const QString kFile = kDir + QStringLiteral("/client");
const QString kOther = kBundle + QStringLiteral("/Contents/Resources/a.txt");
} // namespace

TEST(DurableOrder, RenameAsideSyncedInTimePasses)
{
    Calls calls;
    calls.newFile(kFile, true)
        .add("rename", "renameat", kFile, kFile + QStringLiteral("._vxold_"))
        .add("rename", "renameat", kFile + QStringLiteral("._vxnew_"), kFile)
        .syncFolder(kDir)
        .add("unlink", "unlinkat", kFile + QStringLiteral("._vxold_"));
    QString error;
    EXPECT_EQ(calls.gaps(&error), QStringList());
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
}

TEST(DurableOrder, EachMissingSyncIsNamed)
{
    struct Case
    {
        const char* name;
        bool fileSynced;
        bool folderSynced;
        bool folderSyncedTooEarly;
        QStringList expected;
    };
    const Case cases[] = {
        {"file not synced",
         false,
         true,
         false,
         {QStringLiteral("no fsync of %1._vxnew_ before it was renamed to %1").arg(kFile)}},
        {"folder not synced",
         true,
         false,
         false,
         {QStringLiteral("folder %1 not synced before %2._vxold_").arg(kDir, kFile)}},
        {"folder synced before its last change",
         true,
         false,
         true,
         {QStringLiteral("folder %1 not synced before %2._vxold_").arg(kDir, kFile)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        calls.newFile(kFile, c.fileSynced);
        if (c.folderSyncedTooEarly)
            calls.syncFolder(kDir);
        calls.add("rename", "renameat", kFile, kFile + QStringLiteral("._vxold_"))
            .add("rename", "renameat", kFile + QStringLiteral("._vxnew_"), kFile);
        if (c.folderSynced)
            calls.syncFolder(kDir);
        calls.add("unlink", "unlinkat", kFile + QStringLiteral("._vxold_"));
        EXPECT_EQ(calls.gaps(), c.expected);
    }
}

// A hard link as the aside and one syncfs on the bundle instead of per-folder syncs; the record
// says committed before the originals go.
TEST(DurableOrder, LinkAsideWithSyncfsPasses)
{
    const QString record = kSessions + QStringLiteral("0/SharedSupport/update.ini");
    Calls calls;
    calls.newFile(kFile, true)
        .newFile(kOther, true)
        .add("link", "linkat", kFile, kFile + QStringLiteral("._vxold_"))
        .add("sync", "syncfs", kBundle + QStringLiteral("/Contents"))
        .add("rename", "renameat", kFile + QStringLiteral("._vxnew_"), kFile)
        .add("rename", "renameat", kOther + QStringLiteral("._vxnew_"), kOther)
        .add("sync", "syncfs", kBundle + QStringLiteral("/Contents"))
        .add("create", "openat", record + QStringLiteral(".1.part"))
        .add("write", "write", record + QStringLiteral(".1.part"))
        .add("sync", "fdatasync", record + QStringLiteral(".1.part"))
        .add("rename", "renameat", record + QStringLiteral(".1.part"), record)
        .add("unlink", "unlinkat", kFile + QStringLiteral("._vxold_"));
    QString error;
    EXPECT_EQ(calls.gaps(&error), QStringList());
    EXPECT_TRUE(error.isEmpty());
}

// An exchanging rename leaves the original at the "._vxnew_" name: its removal after the last
// file is the commit.
TEST(DurableOrder, ExchangeNeedsTheFolderSyncedBeforeTheOriginalGoes)
{
    for (bool synced : {true, false}) {
        SCOPED_TRACE(synced);
        Calls calls;
        calls.newFile(kFile, true).add("rename", "renameat2", kFile + QStringLiteral("._vxnew_"), kFile);
        if (synced)
            calls.syncFolder(kDir);
        calls.add("unlink", "unlinkat", kFile + QStringLiteral("._vxnew_"));
        QString error;
        EXPECT_EQ(calls.gaps(&error).size(), synced ? 0 : 1);
        EXPECT_TRUE(error.isEmpty());
    }
}

// Qt's writer: an unnamed file (O_TMPFILE) written, synced, linked under a temporary name and
// renamed over the record.
TEST(DurableOrder, UnnamedFileFollowedThroughItsLink)
{
    const QString folder = kSessions + QStringLiteral("0/SharedSupport");
    const QString unnamed = folder + QStringLiteral("/#1234 (deleted)");
    for (bool synced : {true, false}) {
        SCOPED_TRACE(synced);
        Calls calls;
        calls.add("create", "open64", folder).add("write", "write", unnamed);
        if (synced)
            calls.add("sync", "fdatasync", unnamed);
        calls.add("link", "linkat", unnamed, folder + QStringLiteral("/update.ini.Ab12Cd"))
            .add("rename", "rename", folder + QStringLiteral("/update.ini.Ab12Cd"),
                 folder + QStringLiteral("/update.ini"))
            .newFile(kFile, true)
            .add("rename", "renameat", kFile + QStringLiteral("._vxnew_"), kFile)
            .syncFolder(kDir)
            .add("unlink", "unlinkat", kFile + QStringLiteral("._vxnew_"));
        EXPECT_EQ(calls.gaps().size(), synced ? 0 : 1);
    }
}

TEST(DurableOrder, NothingToJudgeIsAnError)
{
    QString error;
    Calls empty;
    empty.gaps(&error);
    EXPECT_FALSE(error.isEmpty());
    Calls noCommit;
    noCommit.newFile(kFile, true).add("rename", "renameat", kFile + QStringLiteral("._vxnew_"), kFile);
    noCommit.gaps(&error);
    EXPECT_FALSE(error.isEmpty());
}

// What a power loss may keep of name and mode operations in any order: a new file's mode set
// after its sync, a second name not synced before the rename, and a session folder or the folder
// of its record not synced before a record in it (or naming it) takes its name, each named; the
// same calls in the safe order pass.
TEST(DurableOrder, OrderOfNamesAndModes)
{
    const QString session = kSessions + QStringLiteral("0");
    const QString shared = session + QStringLiteral("/SharedSupport");
    const QString bundleRecord = kBundle + QStringLiteral("/Contents/SharedSupport/update.ini");
    const QString part = kFile + QStringLiteral("._vxnew_.1.part");
    const QString fresh = kFile + QStringLiteral("._vxnew_");
    const QString aside = kFile + QStringLiteral("._vxold_");
    struct Case
    {
        const char* name;
        bool modeBeforeSync;
        bool folderSyncedAfterLink;
        bool sessionSynced; // the temp folder after the session folder is made
        bool sharedSynced; // the session folder after its SharedSupport is made
        QStringList expected;
    };
    const Case cases[] = {
        {"safe order", true, true, true, true, {}},
        {"mode after the sync",
         false,
         true,
         true,
         true,
         {QStringLiteral("mode of %1 set after its sync, before it was renamed to %2").arg(fresh, kFile)}},
        {"second name not synced",
         true,
         false,
         true,
         true,
         {QStringLiteral("folder %1 not synced between the link %2 and the rename to %3").arg(kDir, aside, kFile)}},
        {"session folder not synced",
         true,
         true,
         false,
         true,
         {QStringLiteral("new folder %1 not synced in its folder before %2 took its name").arg(session, bundleRecord)}},
        {"record's folder not synced",
         true,
         true,
         true,
         false,
         {QStringLiteral("new folder %1 not synced in its folder before %2/update.ini took its name")
              .arg(shared, shared)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        calls.add("mkdir", "mkdir", session);
        if (c.sessionSynced)
            calls.syncFolder(QStringLiteral("/w/tmp"));
        calls.add("create", "openat", bundleRecord + QStringLiteral(".1.part"))
            .add("sync", "fdatasync", bundleRecord + QStringLiteral(".1.part"))
            .add("rename", "renameat", bundleRecord + QStringLiteral(".1.part"), bundleRecord)
            .add("mkdir", "mkdirat", shared);
        if (c.sharedSynced)
            calls.syncFolder(session);
        calls.add("create", "openat", shared + QStringLiteral("/.update.ini.1.part"))
            .add("sync", "fdatasync", shared + QStringLiteral("/.update.ini.1.part"))
            .add("rename", "renameat", shared + QStringLiteral("/.update.ini.1.part"),
                 shared + QStringLiteral("/update.ini"))
            .add("create", "openat", part)
            .add("write", "write", part)
            .add("sync", "sync_file_range", part) // only starts the write-back
            .add("rename", "renameat", part, fresh);
        if (c.modeBeforeSync)
            calls.add("chmod", "fchmod", fresh).add("sync", "fsync", fresh);
        else
            calls.add("sync", "fsync", fresh).add("chmod", "fchmod", fresh);
        calls.add("link", "linkat", kFile, aside);
        if (c.folderSyncedAfterLink)
            calls.syncFolder(kDir);
        calls.add("rename", "renameat", fresh, kFile).syncFolder(kDir).add("unlink", "unlinkat", aside);
        QString error;
        EXPECT_EQ(calls.gaps(&error), c.expected);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
}
