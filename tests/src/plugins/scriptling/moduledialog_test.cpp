// The module dialog as the chat client sees it: opened through
// vx3plugin_configure on a parent widget of the client, found by its Qt
// object names, driven through its buttons.

#include "hangguard.h"
#include "outputcapture.h"
#include "standinclient.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kExports = {"vx3plugin_setFunctionPointers", "vx3plugin_init",
                                           "vx3plugin_shutdown", "vx3plugin_offersConfigure",
                                           "vx3plugin_configure", "vx3plugin_onServerUpdatedEvent",
                                           "vx3plugin_onServerStopEvent"};

class ModuleDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // and outlive the application object created below.
        static int argc = 1;
        static char name[] = "client";
        static char* argv[] = {name, nullptr};
        // Only one application object may exist per process. If one already exists it is reused
        // and s_application stays null, so TearDownTestSuite's delete does nothing.
        if (!qApp)
            s_application = new QApplication(argc, argv);
        std::string error;
        // A failure here ends the suite's set-up, because no export can be called without the
        // loaded plug-in.
        ASSERT_TRUE(StandinClient::get().load(kExports, &error)) << error;
    }

    static void TearDownTestSuite()
    {
        delete s_application;
        s_application = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        const QString root = m_root.path() + QStringLiteral("/");
        // m_scripts is the plug-in path answer (root + "p/") plus "scriptling/". The plug-in looks
        // there for module folders and vx3events.lua.
        m_scripts = root + QStringLiteral("p/scriptling/");
        // The plug-in reads the client's paths into 128-byte buffers.
        ASSERT_LE((m_scripts + QStringLiteral("vx3events.lua")).toLatin1().size(), 127) << root.toStdString();
        m_configFile = root + QStringLiteral("config/luaconfig.ini");
        m_log = root + QStringLiteral("started.log");
        QDir().mkpath(m_scripts);
        QDir().mkpath(root + QStringLiteral("config"));
        // Only alpha and Beta qualify as modules. gamma has no init.lua, .hidden is a hidden
        // folder, and delta's init.lua is a directory. alpha and Beta differ in case so that the
        // sort order shows.
        addModule(QStringLiteral("alpha"), true);
        addModule(QStringLiteral("Beta"), true);
        addModule(QStringLiteral("gamma"), false); // no init.lua
        addModule(QStringLiteral(".hidden"), true);
        QDir().mkpath(m_scripts + QStringLiteral("delta/init.lua")); // a folder, not a file
        // Each interpreter start appends one "started" line to m_log, so startCount() tells a
        // restart (two lines) from an untouched interpreter (one line).
        writeText(m_scripts + QStringLiteral("vx3events.lua"),
                  "local f = assert(io.open('" + m_log.toStdString() + "', 'a')) f:write('started\\n') f:close()\n");

        StandinClient& client = StandinClient::get();
        // The call records are reset so that each test's expected call list starts empty.
        client.clearRecords();
        // Slots 182 and 181 answer the plug-in's path queries; the call records show them as
        // getPluginPath and getConfigPath. Both answers end in a slash, because the plug-in
        // appends folder and file names to them.
        client.answers[182].text = (root + QStringLiteral("p/")).toStdString();
        client.answers[181].text = (root + QStringLiteral("config/")).toStdString();
        // installTable comes after the answers are set, so the table the plug-in receives already
        // serves these paths.
        client.installTable();
        // A fresh parent per test means any dialog left open is destroyed with it in TearDown.
        m_parent = std::make_unique<QWidget>();
    }

    void TearDown() override
    {
        // Shutdown runs before the parent widget is reset, so the plug-in removes its own dialog
        // while the parent still exists. Its messages are captured so they stay out of the test
        // output.
        OutputCapture quiet;
        call<void (*)()>("vx3plugin_shutdown")();
        quiet.stop();
        m_parent.reset();
        EXPECT_EQ(StandinClient::get().unexpected, std::vector<std::string>());
    }

    template <typename F>
    F call(const char* name)
    {
        return StandinClient::get().function<F>(name);
    }

    // A module is a folder below m_scripts; withInit decides whether it gets the init.lua file
    // that makes it qualify.
    void addModule(const QString& name, bool withInit)
    {
        QDir().mkpath(m_scripts + name);
        if (withInit)
            writeText(m_scripts + name + QStringLiteral("/init.lua"), "return {}\n");
    }

    // The file is truncated, so a test can replace vx3events.lua or the config file. An ASSERT in
    // a void helper returns only from the helper.
    static void writeText(const QString& path, const std::string& text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

    // A missing file reads as an empty array. startCount() therefore gives 0 before the first
    // start, and a test can compare contents without checking that the file exists.
    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The first argument is null; the plug-in gets only the parent widget, below which it creates
    // the dialog.
    void configure() { call<void (*)(void*, void*)>("vx3plugin_configure")(nullptr, m_parent.get()); }

    // findChild searches recursively by object name and gives null when no dialog is open.
    QDialog* dialog() const { return m_parent->findChild<QDialog*>(QStringLiteral("LuaConfigDialog")); }

    QListWidget* list() const
    {
        QDialog* d = dialog();
        return d ? d->findChild<QListWidget*>(QStringLiteral("luaModulesListWidget")) : nullptr;
    }

    // Presses a button of the dialog and lets Qt carry out the deferred delete.
    void press(QDialogButtonBox::StandardButton which)
    {
        // The button click closes the dialog. The dialog is then deleted through a deferred
        // delete, so the explicit DeferredDelete flush is what lets a QPointer to it become null
        // before the test checks it.
        QDialogButtonBox* box = dialog()->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_NE(box, nullptr);
        ASSERT_NE(box->button(which), nullptr);
        box->button(which)->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::vector<std::pair<QString, Qt::CheckState>> shownModules() const
    {
        std::vector<std::pair<QString, Qt::CheckState>> shown;
        // list() is looked up again for each row; the dialog must be open, or list() is null.
        for (int row = 0; row < list()->count(); ++row)
            shown.emplace_back(list()->item(row)->text(), list()->item(row)->checkState());
        return shown;
    }

    // The "Modules" array of the file as (key, module) pairs.
    std::vector<std::pair<QString, QString>> recordedModules() const
    {
        // In the INI file an entry reads "1\off=alpha": the array index, then the key "on" or
        // "off", then the module name. setArrayIndex(0) reads the entry numbered 1 in the file.
        std::vector<std::pair<QString, QString>> entries;
        QSettings settings(m_configFile, QSettings::IniFormat);
        const int size = settings.beginReadArray(QStringLiteral("Modules"));
        for (int i = 0; i < size; ++i) {
            settings.setArrayIndex(i);
            for (const QString& key : settings.childKeys())
                entries.emplace_back(key, settings.value(key).toString());
        }
        settings.endArray();
        return entries;
    }

    // Counts the start-up script's lines, one per interpreter start.
    int startCount() const { return static_cast<int>(readAll(m_log).count("started\n")); }

    static QApplication* s_application;
    // A short name pattern in the system temporary folder keeps the paths below the 127 characters
    // checked in SetUp.
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/d-XXXXXX")};
    QString m_scripts;
    QString m_configFile;
    QString m_log;
    std::unique_ptr<QWidget> m_parent;
};

QApplication* ModuleDialog::s_application = nullptr;

using Shown = std::vector<std::pair<QString, Qt::CheckState>>;
using Recorded = std::vector<std::pair<QString, QString>>;

TEST_F(ModuleDialog, ListsModulesWithTheirRecordedState)
{
    // The value 2 from offersConfigure is the one this plug-in reports; the other exports tests
    // check it as well.
    EXPECT_EQ(call<int (*)()>("vx3plugin_offersConfigure")(), 2);
    // alpha is recorded off and zeta on. zeta has no folder, so it is not listed. Beta is missing
    // from the file and is shown checked.
    writeText(m_configFile, "[Modules]\n1\\off=alpha\n2\\on=zeta\nsize=2\n");
    configure();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_FALSE(dialog()->isModal());
    EXPECT_EQ(dialog()->windowTitle(), QStringLiteral("Lua Modules"));
    // Sorted by name ignoring case; no folder without an init.lua file, no hidden folder.
    EXPECT_EQ(shownModules(), (Shown{{"alpha", Qt::Unchecked}, {"Beta", Qt::Checked}}));
    // The flags are exactly these three, so items can be checked but not edited.
    for (int row = 0; row < list()->count(); ++row)
        EXPECT_EQ(list()->item(row)->flags(), Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    // Opening the dialog asks for exactly two paths, plug-in path first, each into a 128-byte
    // buffer.
    EXPECT_EQ(StandinClient::get().calls,
              (std::vector<std::string>{"182 getPluginPath(buffer, size:128)", "181 getConfigPath(buffer, size:128)"}));
}

TEST_F(ModuleDialog, LastEntryWinsAndIncompleteEntriesAreIgnored)
{
    // Entries 1 (on alpha) and 2 (off alpha) leave alpha off. Entry 3's key "other" is neither on
    // nor off, so Beta keeps the default, Checked. Entry 4 names no module and is dropped.
    writeText(m_configFile, "[Modules]\n1\\on=alpha\n2\\off=alpha\n3\\other=Beta\n4\\off=\nsize=4\n");
    configure();
    EXPECT_EQ(shownModules(), (Shown{{"alpha", Qt::Unchecked}, {"Beta", Qt::Checked}}));
}

TEST_F(ModuleDialog, OpeningTwiceShowsTheSameDialog)
{
    configure();
    QPointer<QDialog> first = dialog();
    ASSERT_FALSE(first.isNull());
    // Hiding and opening again must show the existing object, not create a second dialog below the
    // parent.
    first->hide();
    configure();
    EXPECT_EQ(m_parent->findChildren<QDialog*>().size(), 1);
    EXPECT_EQ(dialog(), first.data());
    EXPECT_TRUE(first->isVisible());
}

TEST_F(ModuleDialog, OkWithoutChangesRewritesTheFileOnly)
{
    OutputCapture quiet;
    // The interpreter is started first, so startCount() is 1 and a restart would raise it to 2.
    ASSERT_EQ(call<int (*)()>("vx3plugin_init")(), 0);
    quiet.stop();
    writeText(m_configFile, "[Modules]\n1\\off=alpha\n2\\off=Beta\n3\\on=vanished\nsize=3\n");
    configure();
    // The dialog compares the final check state with the recorded one, so toggling an item and
    // toggling it back counts as no change.
    list()->item(1)->setCheckState(Qt::Checked);
    list()->item(1)->setCheckState(Qt::Unchecked); // back to where it was
    QPointer<QDialog> shown = dialog();
    OutputCapture capture;
    // OK with an unchanged choice writes the file but prints nothing and keeps the interpreter, so
    // there is still one start.
    press(QDialogButtonBox::Ok);
    capture.stop();
    EXPECT_TRUE(shown.isNull()); // deleted on close
    // Entries are written in list order, one per listed module.
    EXPECT_EQ(recordedModules(), (Recorded{{"off", "alpha"}, {"off", "Beta"}}));
    // Rewritten, not merged: the module that no longer exists is gone.
    EXPECT_FALSE(readAll(m_configFile).contains("vanished")) << readAll(m_configFile).toStdString();
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(startCount(), 1);
}

TEST_F(ModuleDialog, ChangedChoiceRestartsTheInterpreter)
{
    OutputCapture quiet;
    ASSERT_EQ(call<int (*)()>("vx3plugin_init")(), 0);
    quiet.stop();
    writeText(m_configFile, "[Modules]\n1\\on=alpha\n2\\on=Beta\nsize=2\n");
    configure();
    // Beta goes from on to off, so OK writes the file and restarts the interpreter: shutdown and
    // init messages, and a second "started" line.
    list()->item(1)->setCheckState(Qt::Unchecked);
    OutputCapture capture;
    press(QDialogButtonBox::Ok);
    capture.stop();
    EXPECT_EQ(recordedModules(), (Recorded{{"on", "alpha"}, {"off", "Beta"}}));
    EXPECT_EQ(capture.out(), "Shutting down Lua interpreter\nInitializing Lua interpreter\n");
    EXPECT_EQ(startCount(), 2);
}

TEST_F(ModuleDialog, CancelAndCloseWriteNothing)
{
    // The original text is compared byte for byte, so any rewrite, even one with the same meaning,
    // would fail the test.
    const std::string original = "[Modules]\n1\\off=vanished\nsize=1\n";
    writeText(m_configFile, original);
    configure();
    // Item 0 is alpha; "vanished" has no folder and is not listed.
    list()->item(0)->setCheckState(Qt::Unchecked);
    QPointer<QDialog> shown = dialog();
    press(QDialogButtonBox::Cancel);
    EXPECT_TRUE(shown.isNull());
    EXPECT_EQ(readAll(m_configFile).toStdString(), original);

    configure();
    shown = dialog();
    list()->item(0)->setCheckState(Qt::Unchecked);
    // Closing the window discards the change just as Cancel does.
    shown->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shown.isNull());
    EXPECT_EQ(readAll(m_configFile).toStdString(), original);
}

TEST_F(ModuleDialog, ShutdownDeletesTheOpenDialogWithoutSaving)
{
    configure();
    QPointer<QDialog> shown = dialog();
    // An unsaved change is pending when shutdown deletes the dialog; no config file exists before,
    // and none may exist after.
    list()->item(0)->setCheckState(Qt::Unchecked);
    OutputCapture quiet;
    call<void (*)()>("vx3plugin_shutdown")();
    quiet.stop();
    EXPECT_TRUE(shown.isNull());
    EXPECT_FALSE(QFile::exists(m_configFile));
    configure(); // a new one can be opened afterwards
    EXPECT_NE(dialog(), nullptr);
}

TEST_F(ModuleDialog, WithoutConfigFileEveryModuleIsOn)
{
    // Without a config file every listed module starts checked, and OK records each one as "on".
    configure();
    EXPECT_EQ(shownModules(), (Shown{{"alpha", Qt::Checked}, {"Beta", Qt::Checked}}));
    press(QDialogButtonBox::Ok);
    EXPECT_EQ(recordedModules(), (Recorded{{"on", "alpha"}, {"on", "Beta"}}));
}

TEST_F(ModuleDialog, PathsWithNonAsciiNamesAreReadAsUtf8)
{
    // A home folder named "Jürgen": the client hands over its paths in UTF-8.
    const QString home = m_root.path() + QStringLiteral("/J\u00fcrgen/");
    const QString scripts = home + QStringLiteral("p/scriptling/");
    QDir().mkpath(scripts + QStringLiteral("m\u00f6dule"));
    QDir().mkpath(home + QStringLiteral("config"));
    writeText(scripts + QStringLiteral("m\u00f6dule/init.lua"), "return {}\n");
    StandinClient& client = StandinClient::get();
    // The path answers are UTF-8 bytes. Had the plug-in read them in another encoding, it would
    // not find the module folder or the config folder.
    client.answers[182].text = (home + QStringLiteral("p/")).toUtf8().toStdString();
    client.answers[181].text = (home + QStringLiteral("config/")).toUtf8().toStdString();
    configure();
    EXPECT_EQ(shownModules(), (Shown{{QStringLiteral("m\u00f6dule"), Qt::Checked}}));
    press(QDialogButtonBox::Ok);
    // m_configFile now points below the non-ASCII folder, so recordedModules() reads the file the
    // plug-in wrote there.
    m_configFile = home + QStringLiteral("config/luaconfig.ini");
    EXPECT_TRUE(QFile::exists(m_configFile));
    EXPECT_EQ(recordedModules(), (Recorded{{"on", QStringLiteral("m\u00f6dule")}}));
}

TEST_F(ModuleDialog, MissingScriptFolderListsNothing)
{
    // With no script folder nothing is listed. The recorded alpha entry is dropped on OK, because
    // the file is rewritten from the list.
    QDir(m_scripts).removeRecursively();
    writeText(m_configFile, "[Modules]\n1\\on=alpha\nsize=1\n");
    configure();
    EXPECT_EQ(list()->count(), 0);
    press(QDialogButtonBox::Ok);
    EXPECT_EQ(recordedModules(), Recorded{});
}

TEST_F(ModuleDialog, HugeArraySizeReadsOnlyThePresentEntries)
{
    struct Case {
        const char* file;
        Shown shown;
    };
    // In the third case alpha's highest index below the size is 7 ("on"), so it is Checked. Beta's
    // index 9 lies beyond size 8, so its index 2 ("off") decides. In the last case a negative size
    // reads no entry, and both modules keep the default, Checked.
    const Case cases[] = {
        // A damaged file (or one a script wrote) claims 2^31 - 1 entries.
        {"[Modules]\n1\\off=alpha\nsize=2147483647\n", {{"alpha", Qt::Unchecked}, {"Beta", Qt::Checked}}},
        {"[Modules]\n2147483647\\off=Beta\nsize=2147483647\n", {{"alpha", Qt::Checked}, {"Beta", Qt::Unchecked}}},
        // Entries out of order and beyond the size: the highest index wins,
        // entries beyond the size do not count.
        {"[Modules]\n7\\on=alpha\n3\\off=alpha\n2\\off=Beta\n9\\on=Beta\nsize=8\n",
         {{"alpha", Qt::Checked}, {"Beta", Qt::Unchecked}}},
        {"[Modules]\n1\\off=alpha\nsize=-4\n", {{"alpha", Qt::Checked}, {"Beta", Qt::Checked}}},
    };
    // Each case writes the file, then opens the dialog with the HangGuard scoped to the
    // configure() call alone. It checks the list, then cancels, so the next case opens a new
    // dialog that reads the new file.
    for (const Case& c : cases) {
        writeText(m_configFile, c.file);
        {
            HangGuard guard(20, "opening the dialog");
            configure();
        }
        EXPECT_EQ(shownModules(), c.shown) << c.file;
        press(QDialogButtonBox::Cancel);
    }
}

// The client runs a nested event loop inside one of its functions (a modal
// window, say) while a script waits in it. What the user and the client do
// meanwhile to the interpreter happens once the script's call has returned.
class DuringAClientCall : public ModuleDialog {
protected:
    // The handler calls a client function (slot 185), then builds garbage and forces a collection.
    // It then logs the length of the config path. That line shows the interpreter and its bindings
    // still work after the nested loop has run.
    void SetUp() override
    {
        ModuleDialog::SetUp();
        writeText(m_scripts + QStringLiteral("vx3events.lua"),
                  "local log = assert(io.open('" + m_log.toStdString() + "', 'a'))\n"
                                                                         "local function line(text) log:write(text, '\\n') log:flush() end\n"
                                                                         "line('started')\n"
                                                                         "function onServerUpdatedEvent()\n"
                                                                         "  line('handler begins')\n"
                                                                         "  vx3.printMessageToCurrentTab('modal')\n"
                                                                         "  local garbage = {} for k = 1, 1000 do garbage[k] = {k} end collectgarbage()\n"
                                                                         "  line('handler ends ' .. vx3.getConfigPath():len())\n"
                                                                         "end\n");
    }

    // Runs the event whose handler calls the client function (slot 185)
    // that runs `meanwhile` inside a nested event loop. Returns the event's
    // result; `nested` gets what was printed inside the loop.
    int eventWithNestedLoop(std::function<void()> meanwhile)
    {
        // The action runs when the handler calls slot 185. It erases itself first, so only that
        // first call opens a nested loop.
        StandinClient::get().actions[185] = [this, meanwhile] {
            StandinClient::get().actions.erase(185);
            QEventLoop loop;
            // A zero-timeout single shot with the loop as context fires only once loop.exec() is
            // running, so `meanwhile` runs inside the nested loop, while the script is still
            // waiting in its call.
            QTimer::singleShot(0, &loop, [&] {
                OutputCapture capture;
                meanwhile();
                // An event while the plug-in is being restarted or shut down.
                m_eventMeanwhile = call<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent")(1, "bye");
                capture.stop();
                m_nestedOut = capture.out();
                m_nestedErr = capture.err();
                loop.quit();
            });
            loop.exec();
        };
        OutputCapture capture;
        // Whatever the plug-in postpones until the script's call returns is printed here and lands
        // in m_afterOut, not in m_nestedOut.
        const int result = call<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent")(1);
        capture.stop();
        m_afterOut = capture.out();
        m_afterErr = capture.err();
        // This flush comes after the event, outside the nested loop, so a dialog deleteLater'd
        // while the nested loop ran is deleted before the caller checks it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return result;
    }

    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines;
        // Empty lines, including the one after the final newline, are skipped.
        for (const QByteArray& line : readAll(m_log).split('\n'))
            if (!line.isEmpty())
                lines.push_back(line.toStdString());
        return lines;
    }

    // The value starts at -1, so a nested call that never ran shows as a mismatch with the
    // expected 1.
    int m_eventMeanwhile = -1;
    std::string m_nestedOut;
    std::string m_nestedErr;
    std::string m_afterOut;
    std::string m_afterErr;
};

using Lines = std::vector<std::string>;

// OK is pressed inside the nested loop. Nothing is printed there; the restart messages appear only
// after the handler has returned.
TEST_F(DuringAClientCall, ChangedChoiceRestartsAfterTheCall)
{
    OutputCapture quiet;
    ASSERT_EQ(call<int (*)()>("vx3plugin_init")(), 0);
    quiet.stop();
    configure();
    QPointer<QDialog> shown = dialog();
    EXPECT_EQ(eventWithNestedLoop([this] {
                  list()->item(1)->setCheckState(Qt::Unchecked);
                  press(QDialogButtonBox::Ok);
              }),
              0);
    EXPECT_EQ(m_nestedOut, "");
    EXPECT_EQ(m_nestedErr, "");
    EXPECT_EQ(m_eventMeanwhile, 1);
    EXPECT_EQ(recordedModules(), (Recorded{{"on", "alpha"}, {"off", "Beta"}}));
    EXPECT_TRUE(shown.isNull());
    EXPECT_EQ(m_afterOut, "Shutting down Lua interpreter\nInitializing Lua interpreter\n");
    EXPECT_EQ(m_afterErr, "");
    // The handler logs the byte length of the slot 181 answer, the config path.
    const std::string ends = "handler ends " + std::to_string(StandinClient::get().answers[181].text.size());
    // The handler finishes ("handler ends") before the restarted interpreter logs its own
    // "started".
    EXPECT_EQ(logLines(), (Lines{"started", "handler begins", ends, "started"}));
}

TEST_F(DuringAClientCall, ShutdownAndInitHappenAfterTheCall)
{
    struct Case {
        const char* title;
        bool initAgain;
        const char* nestedOut;
        const char* afterOut;
        int restarted;
    };
    // `restarted` is 1 only when init is called again inside the loop; it decides whether a second
    // "started" line is expected.
    const Case cases[] = {
        {"shutdown", false, "SCRIPTLING: shutdown\n", "Shutting down Lua interpreter\n", 0},
        {"shutdown and init", true, "SCRIPTLING: shutdown\nSCRIPTLING: init\n",
         "Shutting down Lua interpreter\nInitializing Lua interpreter\n", 1},
    };
    const std::string ends = "handler ends " + std::to_string(StandinClient::get().answers[181].text.size());
    for (const Case& c : cases) {
        // The log is removed before each case, so the expected lines start with this case's first
        // start.
        QFile::remove(m_log);
        OutputCapture quiet;
        ASSERT_EQ(call<int (*)()>("vx3plugin_init")(), 0);
        quiet.stop();
        EXPECT_EQ(eventWithNestedLoop([this, c] {
                      call<void (*)()>("vx3plugin_shutdown")();
                      if (c.initAgain) {
                          EXPECT_EQ(call<int (*)()>("vx3plugin_init")(), 0) << c.title;
                      }
                  }),
                  0)
            << c.title;
        EXPECT_EQ(m_nestedOut, c.nestedOut) << c.title;
        EXPECT_EQ(m_nestedErr, "") << c.title;
        EXPECT_EQ(m_eventMeanwhile, 1) << c.title;
        EXPECT_EQ(m_afterOut, c.afterOut) << c.title;
        Lines expected{"started", "handler begins", ends};
        if (c.restarted)
            expected.push_back("started");
        EXPECT_EQ(logLines(), expected) << c.title;

        // Afterwards the plug-in is in the state the client asked for.
        OutputCapture next;
        // Both outcomes return 1. After a restart the interpreter exists but has no
        // onServerStopEvent, so the error is printed. After a shutdown alone there is no
        // interpreter, and nothing is printed.
        const int result = call<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent")(1, "bye");
        next.stop();
        EXPECT_EQ(result, 1) << c.title;
        EXPECT_EQ(next.err(), c.restarted ? "Error running Lua function: Function 'onServerStopEvent' not found\n" : "")
            << c.title;
        OutputCapture down;
        // The shutdown leaves the plug-in stopped for the next case's init; `down` keeps its
        // messages out of the output.
        call<void (*)()>("vx3plugin_shutdown")();
    }
}

} // namespace
