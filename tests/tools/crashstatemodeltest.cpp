// The crash states of made-up call records: what each model keeps and loses at a crash point,
// which states are built, and how a state is written out below another folder.

#include "tools/crashstate/crashstatemodel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {
using Model = CrashStateModel::Model;
using State = CrashStateModel::State;

// A record in the making: calls on paths below the root "/r", and the extras the injector's
// capture folder would hold.
class Record
{
public:
    Record()
    {
        QDir().mkpath(m_Dir.filePath(QStringLiteral("capture")));
        QDir().mkpath(m_Dir.filePath(QStringLiteral("initial/a")));
        write(QStringLiteral("initial/a/old"), "old content");
    }
    Record& add(const char* kind, const char* function, const char* path, const char* path2 = nullptr)
    {
        IoFaultInjector::Call call;
        call.seq = m_Calls.size() + 1;
        call.kind = QLatin1String(kind);
        call.pid = 7;
        call.function = QLatin1String(function);
        call.result = QStringLiteral("ok");
        call.path = QStringLiteral("/r/") + QLatin1String(path);
        if (path2)
            call.path2 = QStringLiteral("/r/") + QLatin1String(path2);
        m_Calls << call;
        return *this;
    }
    // An extra of the last call: "mode 755", "content <bytes>" (copied as the injector does).
    Record& extra(const char* what, const QByteArray& value)
    {
        QByteArray text = value;
        if (!qstrcmp(what, "content")) {
            text = "c" + QByteArray::number(++m_Captures);
            write(QStringLiteral("capture/") + QString::fromLatin1(text), value);
        }
        m_Extras += QByteArray::number(m_Calls.size()) + '\t' + what + '\t' + text + '\n';
        return *this;
    }
    CrashStateModel load()
    {
        write(QStringLiteral("capture/extra.log"), m_Extras);
        CrashStateModel model(QStringLiteral("/r"), {QStringLiteral("a")});
        model.setInitial(QStringLiteral("a"), TreeSnapshot::take(m_Dir.filePath(QStringLiteral("initial/a"))), 0755);
        QString error;
        EXPECT_TRUE(model.load(m_Calls, m_Dir.filePath(QStringLiteral("capture")), &error)) << error.toStdString();
        model.build();
        return model;
    }
    QString path(const QString& relative) const { return m_Dir.filePath(relative); }

private:
    void write(const QString& relative, const QByteArray& bytes)
    {
        QFile file(m_Dir.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir m_Dir;
    QList<IoFaultInjector::Call> m_Calls;
    QByteArray m_Extras;
    int m_Captures = 0;
};

// A new folder with a file written beside its name, synced, given its mode and renamed into
// place; the folder's entry and the file's synced; then an unsynced new file and a rename of a
// file that was there before, and at last the area itself synced.
void replacement(Record& record)
{
    record.add("mkdir", "mkdir", "a/d").extra("cmode", "755"); // 1
    record.add("create", "openat", "a/d/.f.part").extra("cmode", "644"); // 2
    record.add("write", "write", "a/d/.f.part"); // 3
    record.add("sync", "fdatasync", "a/d/.f.part").extra("content", "new /r/a/d"); // 4
    record.add("chmod", "fchmod", "a/d/.f.part").extra("mode", "755"); // 5
    record.add("rename", "renameat", "a/d/.f.part", "a/d/f"); // 6
    record.add("sync", "fsync", "a/d"); // 7
    record.add("create", "openat", "a/g").extra("cmode", "644"); // 8
    record.add("write", "write", "a/g"); // 9
    record.add("rename", "rename", "a/old", "a/old2"); // 10
    record.add("sync", "fsync", "a"); // 11
}

State at(const CrashStateModel& model, Model kind, qint64 crash, const QList<qint64>& lost = {})
{
    State state;
    state.model = kind;
    state.crash = model.indexOf(crash);
    for (qint64 seq : lost)
        state.lost << model.indexOf(seq);
    return state;
}

// "path kind mode content" of every node, content as written out below /r.
QStringList listing(const CrashStateModel& model, const State& state)
{
    QStringList out;
    const auto tree = model.tree(state);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        out << QStringLiteral("%1 %2 %3 %4")
                   .arg(it.key())
                   .arg(it->kind == TreeSnapshot::Node::Dir ? QStringLiteral("dir") : QStringLiteral("file"))
                   .arg(it->mode, 0, 8)
                   .arg(QString::fromUtf8(model.content(*it, QStringLiteral("/r"))));
    }
    return out;
}
} // namespace

TEST(CrashStateModel, CrashPointsAreSyncsAndNameOperations)
{
    Record record;
    replacement(record);
    const CrashStateModel model = record.load();
    // Not the write nor the mode change; every other call is one.
    EXPECT_EQ(model.crashPoints(), 8);
    EXPECT_TRUE(model.uncaptured().isEmpty());
}

TEST(CrashStateModel, WhatEachModelKeeps)
{
    Record record;
    replacement(record);
    const CrashStateModel model = record.load();
    const struct
    {
        const char* name;
        State state;
        QStringList expected;
    } rows[] = {
        {"ordered: a new file not yet synced is empty",
         at(model, Model::Ordered, 2),
         {"a dir 755 ", "a/d dir 755 ", "a/d/.f.part file 644 ", "a/old file 644 old content"}},
        {"ordered: once synced it holds its content",
         at(model, Model::Ordered, 4),
         {"a dir 755 ", "a/d dir 755 ", "a/d/.f.part file 644 new /r/a/d", "a/old file 644 old content"}},
        {"ordered: the mode and the name persist in order",
         at(model, Model::Ordered, 6),
         {"a dir 755 ", "a/d dir 755 ", "a/d/f file 755 new /r/a/d", "a/old file 644 old content"}},
        {"ordered: unsynced data is missing, names are kept",
         at(model, Model::Ordered, 10),
         {"a dir 755 ", "a/d dir 755 ", "a/d/f file 755 new /r/a/d", "a/g file 644 ", "a/old2 file 644 old content"}},
        {"weak: the mode change lost, the rename kept",
         at(model, Model::Weak, 6, {5}),
         {"a dir 755 ", "a/d dir 755 ", "a/d/f file 644 new /r/a/d", "a/old file 644 old content"}},
        {"weak: the create lost, the rename kept: the file keeps its new name",
         at(model, Model::Weak, 6, {2}),
         {"a dir 755 ", "a/d dir 755 ", "a/d/f file 755 new /r/a/d", "a/old file 644 old content"}},
        {"weak: a lost mkdir takes what was made inside with it",
         at(model, Model::Weak, 7, {1}),
         {"a dir 755 ", "a/old file 644 old content"}},
        {"weak: a lost rename leaves the file under its old name",
         at(model, Model::Weak, 10, {10}),
         {"a dir 755 ", "a/d dir 755 ", "a/d/f file 755 new /r/a/d", "a/g file 644 ", "a/old file 644 old content"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(listing(model, row.state), row.expected) << row.name;
}

TEST(CrashStateModel, WeakStatesLoseOnlyWhatNoSyncCovers)
{
    Record record;
    replacement(record);
    const CrashStateModel model = record.load();
    QList<QStringList> built;
    QStringList crashes;
    for (const State& state : model.states()) {
        built << listing(model, state);
        if (state.model == Model::Weak)
            crashes << model.name(state).section(QLatin1Char('-'), 0, 0);
    }
    // The mode change lost until the folder's sync (#7) covers it and the rename; the folder's
    // own entry (#1) lost until the area's sync (#11); after that nothing can be lost.
    EXPECT_TRUE(built.contains(listing(model, at(model, Model::Weak, 6, {5}))));
    EXPECT_TRUE(built.contains(listing(model, at(model, Model::Weak, 10, {1}))));
    EXPECT_TRUE(built.contains(listing(model, at(model, Model::Weak, 10, {8, 10}))));
    EXPECT_FALSE(built.contains(listing(model, at(model, Model::Weak, 10, {5}))));
    EXPECT_FALSE(crashes.contains(QStringLiteral("w11")));
    EXPECT_GT(model.stateCount(Model::Ordered), 0);
    EXPECT_GT(model.stateCount(Model::Weak), 0);
    EXPECT_FALSE(model.sample().isEmpty());
}

TEST(CrashStateModel, MaterialisesBelowAnotherFolder)
{
    Record record;
    replacement(record);
    const CrashStateModel model = record.load();
    QTemporaryDir out;
    QString error;
    ASSERT_TRUE(model.materialise(at(model, Model::Ordered, 6), out.path(), &error)) << error.toStdString();
    QFile file(out.filePath(QStringLiteral("a/d/f")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The recorded run's folder in the content names the new one.
    EXPECT_EQ(file.readAll(), "new " + QFile::encodeName(out.path()) + "/a/d");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(out.filePath(QStringLiteral("a/d/f"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(QFile::exists(out.filePath(QStringLiteral("a/old"))));
}
