// Black-box tests: a stand-in chat client loads libscriptling, hands it a
// function table and drives it through its exports, the way the client does.

#include "outputcapture.h"
#include "standinclient.h"
#include "stocklua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using Id64 = uint64_t;
using Int = int;
using Unsigned = unsigned;
using Text = const char*;

// --- argument values --------------------------------------------------------

// Distinct values for argument `pos` of event number `event`, chosen so that a
// narrowed, sign-changed or swapped value shows: ids above 2^31 and up to 2^52,
// negative ints, client ids near 65535, unsigned values above 2^31.
struct EventArguments {
    // numbers, texts and nullText are parallel, indexed by argument position. Each position gets a
    // number and a text; pick<T> takes whichever the argument's type needs.
    std::vector<uint64_t> numbers;
    std::vector<std::string> texts;
    std::vector<bool> nullText;
};

// Event and position are folded into `spread`, so every argument value differs. Example: event 3,
// position 1 gives 0x80000000 + 301 = 2147483949.
uint64_t idValue(int event, int pos)
{
    const uint64_t spread = static_cast<uint64_t>(event) * 100 + static_cast<uint64_t>(pos);
    // Even positions get 2^52 + spread, above 32 bits but below 2^53, so a Lua number (a double)
    // holds it exactly. Example: event 3, position 0 gives 4503599627370796. Odd positions get
    // just above 2^31, so a narrowing to a signed 32-bit value would show.
    return pos % 2 == 0 ? (uint64_t(1) << 52) + spread : 0x80000000ull + spread;
}
int intValue(int event, int pos)
{
    // Always negative and below -1000. Example: event 3, position 1 gives -1301.
    return -(event * 100 + pos) - 1000;
}
ClientId clientValue(int event, int pos)
{
    // Example: event 3, position 3 gives 65535 - 33 = 65502.
    return static_cast<ClientId>(65535 - (event * 10 + pos));
}
unsigned unsignedValue(int event, int pos)
{
    // Just below 2^32, so a cast to a signed int would turn it negative. Example: event 17,
    // position 2 gives 4294967295 - 1702 = 4294965593.
    return 0xFFFFFFFFu - static_cast<unsigned>(event * 100 + pos);
}
std::string textValue(int event, int pos)
{
    // The text carries the event and position plus non-ASCII bytes and both quote characters, so a
    // re-encoding or a quoting error in the plug-in shows in the log.
    return "ev" + std::to_string(event) + " arg" + std::to_string(pos) + " \xc3\xbc'\"";
}

// Declared but not defined: an argument type without a specialisation below fails to link.
template <typename T>
T pick(const EventArguments& args, size_t i);
template <>
Id64 pick<Id64>(const EventArguments& args, size_t i)
{
    return args.numbers[i];
}
template <>
Int pick<Int>(const EventArguments& args, size_t i)
{
    // Ints are stored sign-extended in the 64-bit slot, so going through int64_t gives the
    // original value. Example: -1301 is stored as 2^64 - 1301 and read back as -1301.
    return static_cast<Int>(static_cast<int64_t>(args.numbers[i]));
}
template <>
ClientId pick<ClientId>(const EventArguments& args, size_t i)
{
    return static_cast<ClientId>(args.numbers[i]);
}
template <>
Unsigned pick<Unsigned>(const EventArguments& args, size_t i)
{
    return static_cast<Unsigned>(args.numbers[i]);
}
template <>
Text pick<Text>(const EventArguments& args, size_t i)
{
    // A null text is passed as nullptr; the pointer stays valid while `args` lives.
    return args.nullText[i] ? nullptr : args.texts[i].c_str();
}

template <typename... T, size_t... I>
int callWith(void* function, const EventArguments& args, std::index_sequence<I...>)
{
    // The export is called through a pointer of the client's exact parameter types; calling it
    // through any other signature would be undefined behaviour.
    return reinterpret_cast<int (*)(T...)>(function)(pick<T>(args, I)...);
}

// Calls an event export with the client's argument types.
template <typename... T>
int invoke(void* function, const EventArguments& args)
{
    // Instances of invoke<...> are stored in EventCase::call, which gives every table row one
    // common function pointer type.
    return callWith<T...>(function, args, std::index_sequence_for<T...>());
}

// --- the events -------------------------------------------------------------

enum class Rule { ZeroOne,
                  // The two error events return 0 whatever the handler does.
                  AlwaysZero,
                  // The handler's return value, converted to int, is the export's result; a
                  // missing, failing or badly typed handler gives 0.
                  HandlerInt };

// One row per event export. It ties the export to its Lua handler name, the client's argument
// types, the arguments the handler receives, the result rule, and a typed caller.
struct EventCase {
    const char* exportName;
    // Usually the export's name without "vx3plugin_"; the onChannelMoveEvent row's handler is
    // "onChannelMove".
    const char* handler;
    // The client's arguments: u id, i int, a client id, I unsigned, s text,
    // x a text the plug-in does not forward.
    const char* clientLetters;
    // The text before '>' must equal clientLetters with the 'x' letters removed;
    // EveryExportResolvesAndIdentifies checks this.
    const char* signature; // as the handler sees it (with ">i" for int results)
    Rule rule;
    // Takes the export's address from the loaded library and the row's arguments, and returns the
    // export's int result.
    int (*call)(void*, const EventArguments&);
};

// The test expects 68 rows. Rows with an 'x' (server error, permission error, poke) show that the
// client passes more than the handler sees.
const EventCase kEvents[] = {
    {"vx3plugin_currentServerConnectionChanged", "currentServerConnectionChanged", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onConnectStatusChangeEvent", "onConnectStatusChangeEvent", "uiI", "uiI", Rule::ZeroOne, &invoke<Id64, Int, Unsigned>},
    {"vx3plugin_onNewChannelEvent", "onNewChannelEvent", "uuu", "uuu", Rule::ZeroOne, &invoke<Id64, Id64, Id64>},
    {"vx3plugin_onNewChannelCreatedEvent", "onNewChannelCreatedEvent", "uuuass", "uuuass", Rule::ZeroOne, &invoke<Id64, Id64, Id64, ClientId, Text, Text>},
    {"vx3plugin_onDelChannelEvent", "onDelChannelEvent", "uuass", "uuass", Rule::ZeroOne, &invoke<Id64, Id64, ClientId, Text, Text>},
    {"vx3plugin_onChannelMoveEvent", "onChannelMove", "uuuass", "uuuass", Rule::ZeroOne, &invoke<Id64, Id64, Id64, ClientId, Text, Text>},
    {"vx3plugin_onUpdateChannelEvent", "onUpdateChannelEvent", "uu", "uu", Rule::ZeroOne, &invoke<Id64, Id64>},
    {"vx3plugin_onUpdateChannelEditedEvent", "onUpdateChannelEditedEvent", "uuass", "uuass", Rule::ZeroOne, &invoke<Id64, Id64, ClientId, Text, Text>},
    {"vx3plugin_onUpdateClientEvent", "onUpdateClientEvent", "uaass", "uaass", Rule::ZeroOne, &invoke<Id64, ClientId, ClientId, Text, Text>},
    {"vx3plugin_onClientMoveEvent", "onClientMoveEvent", "uauuis", "uauuis", Rule::ZeroOne, &invoke<Id64, ClientId, Id64, Id64, Int, Text>},
    {"vx3plugin_onClientMoveSubscriptionEvent", "onClientMoveSubscriptionEvent", "uauui", "uauui", Rule::ZeroOne, &invoke<Id64, ClientId, Id64, Id64, Int>},
    {"vx3plugin_onClientMoveTimeoutEvent", "onClientMoveTimeoutEvent", "uauuis", "uauuis", Rule::ZeroOne, &invoke<Id64, ClientId, Id64, Id64, Int, Text>},
    {"vx3plugin_onClientMoveMovedEvent", "onClientMoveMovedEvent", "uauuiasss", "uauuiasss", Rule::ZeroOne, &invoke<Id64, ClientId, Id64, Id64, Int, ClientId, Text, Text, Text>},
    {"vx3plugin_onClientKickFromChannelEvent", "onClientKickFromChannelEvent", "uauuiasss", "uauuiasss", Rule::ZeroOne, &invoke<Id64, ClientId, Id64, Id64, Int, ClientId, Text, Text, Text>},
    {"vx3plugin_onClientKickFromServerEvent", "onClientKickFromServerEvent", "uauuiasss", "uauuiasss", Rule::ZeroOne, &invoke<Id64, ClientId, Id64, Id64, Int, ClientId, Text, Text, Text>},
    {"vx3plugin_onServerEditedEvent", "onServerEditedEvent", "uass", "uass", Rule::ZeroOne, &invoke<Id64, ClientId, Text, Text>},
    {"vx3plugin_onServerUpdatedEvent", "onServerUpdatedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onServerErrorEvent", "onServerErrorEvent", "usIxs", "usIs", Rule::AlwaysZero, &invoke<Id64, Text, Unsigned, Text, Text>},
    {"vx3plugin_onServerStopEvent", "onServerStopEvent", "us", "us", Rule::ZeroOne, &invoke<Id64, Text>},
    {"vx3plugin_onTextMessageEvent", "onTextMessageEvent", "uaaasssi", "uaaasssi>i", Rule::HandlerInt, &invoke<Id64, ClientId, ClientId, ClientId, Text, Text, Text, Int>},
    {"vx3plugin_onTalkStatusChangeEvent", "onTalkStatusChangeEvent", "uiia", "uiia", Rule::ZeroOne, &invoke<Id64, Int, Int, ClientId>},
    {"vx3plugin_onConnectionInfoEvent", "onConnectionInfoEvent", "ua", "ua", Rule::ZeroOne, &invoke<Id64, ClientId>},
    {"vx3plugin_onServerConnectionInfoEvent", "onServerConnectionInfoEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onChannelSubscribeEvent", "onChannelSubscribeEvent", "uu", "uu", Rule::ZeroOne, &invoke<Id64, Id64>},
    {"vx3plugin_onChannelSubscribeFinishedEvent", "onChannelSubscribeFinishedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onChannelUnsubscribeEvent", "onChannelUnsubscribeEvent", "uu", "uu", Rule::ZeroOne, &invoke<Id64, Id64>},
    {"vx3plugin_onChannelUnsubscribeFinishedEvent", "onChannelUnsubscribeFinishedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onChannelDescriptionUpdateEvent", "onChannelDescriptionUpdateEvent", "uu", "uu", Rule::ZeroOne, &invoke<Id64, Id64>},
    {"vx3plugin_onChannelPasswordChangedEvent", "onChannelPasswordChangedEvent", "uu", "uu", Rule::ZeroOne, &invoke<Id64, Id64>},
    {"vx3plugin_onPlaybackShutdownCompleteEvent", "onPlaybackShutdownCompleteEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onClientBanFromServerEvent", "onClientBanFromServerEvent", "uauuiassus", "uauuiassus", Rule::ZeroOne, &invoke<Id64, ClientId, Id64, Id64, Int, ClientId, Text, Text, Id64, Text>},
    {"vx3plugin_onClientPokeEvent", "onClientPokeEvent", "uasxsi", "uassi>i", Rule::HandlerInt, &invoke<Id64, ClientId, Text, Text, Text, Int>},
    {"vx3plugin_onClientSelfVariableUpdateEvent", "onClientSelfVariableUpdateEvent", "uiss", "uiss", Rule::ZeroOne, &invoke<Id64, Int, Text, Text>},
    {"vx3plugin_onServerGroupListEvent", "onServerGroupListEvent", "uusiii", "uusiii", Rule::ZeroOne, &invoke<Id64, Id64, Text, Int, Int, Int>},
    {"vx3plugin_onServerGroupListFinishedEvent", "onServerGroupListFinishedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onServerGroupByClientIDEvent", "onServerGroupByClientIDEvent", "usuu", "usuu", Rule::ZeroOne, &invoke<Id64, Text, Id64, Id64>},
    {"vx3plugin_onServerGroupPermListEvent", "onServerGroupPermListEvent", "uuIiii", "uuIiii", Rule::ZeroOne, &invoke<Id64, Id64, Unsigned, Int, Int, Int>},
    {"vx3plugin_onServerGroupClientListEvent", "onServerGroupClientListEvent", "uuuss", "uuuss", Rule::ZeroOne, &invoke<Id64, Id64, Id64, Text, Text>},
    {"vx3plugin_onChannelGroupListEvent", "onChannelGroupListEvent", "uusiii", "uusiii", Rule::ZeroOne, &invoke<Id64, Id64, Text, Int, Int, Int>},
    {"vx3plugin_onChannelGroupListFinishedEvent", "onChannelGroupListFinishedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onChannelGroupPermListEvent", "onChannelGroupPermListEvent", "uuIiii", "uuIiii", Rule::ZeroOne, &invoke<Id64, Id64, Unsigned, Int, Int, Int>},
    {"vx3plugin_onChannelPermListEvent", "onChannelPermListEvent", "uuIiii", "uuIiii", Rule::ZeroOne, &invoke<Id64, Id64, Unsigned, Int, Int, Int>},
    {"vx3plugin_onClientChannelGroupChangedEvent", "onClientChannelGroupChangedEvent", "uuuaass", "uuuaass", Rule::ZeroOne, &invoke<Id64, Id64, Id64, ClientId, ClientId, Text, Text>},
    {"vx3plugin_onServerPermissionErrorEvent", "onServerPermissionErrorEvent", "usIxI", "usII", Rule::AlwaysZero, &invoke<Id64, Text, Unsigned, Text, Unsigned>},
    {"vx3plugin_onPermissionListGroupEndIDEvent", "onPermissionListGroupEndIDEvent", "uI", "uI", Rule::ZeroOne, &invoke<Id64, Unsigned>},
    {"vx3plugin_onPermissionListEvent", "onPermissionListEvent", "uIss", "uIss", Rule::ZeroOne, &invoke<Id64, Unsigned, Text, Text>},
    {"vx3plugin_onPermissionListFinishedEvent", "onPermissionListFinishedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onPermissionOverviewEvent", "onPermissionOverviewEvent", "uuuiuuIiii", "uuuiuuIiii", Rule::ZeroOne, &invoke<Id64, Id64, Id64, Int, Id64, Id64, Unsigned, Int, Int, Int>},
    {"vx3plugin_onPermissionOverviewFinishedEvent", "onPermissionOverviewFinishedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onServerGroupClientAddedEvent", "onServerGroupClientAddedEvent", "uassuass", "uassuass", Rule::ZeroOne, &invoke<Id64, ClientId, Text, Text, Id64, ClientId, Text, Text>},
    {"vx3plugin_onServerGroupClientDeletedEvent", "onServerGroupClientDeletedEvent", "uassuass", "uassuass", Rule::ZeroOne, &invoke<Id64, ClientId, Text, Text, Id64, ClientId, Text, Text>},
    {"vx3plugin_onClientNeededPermissionsEvent", "onClientNeededPermissionsEvent", "uIi", "uIi", Rule::ZeroOne, &invoke<Id64, Unsigned, Int>},
    {"vx3plugin_onClientNeededPermissionsFinishedEvent", "onClientNeededPermissionsFinishedEvent", "u", "u", Rule::ZeroOne, &invoke<Id64>},
    {"vx3plugin_onClientChatClosedEvent", "onClientChatClosedEvent", "uas", "uas", Rule::ZeroOne, &invoke<Id64, ClientId, Text>},
    {"vx3plugin_onClientChatComposingEvent", "onClientChatComposingEvent", "uas", "uas", Rule::ZeroOne, &invoke<Id64, ClientId, Text>},
    {"vx3plugin_onServerLogEvent", "onServerLogEvent", "us", "us", Rule::ZeroOne, &invoke<Id64, Text>},
    {"vx3plugin_onServerLogFinishedEvent", "onServerLogFinishedEvent", "uuu", "uuu", Rule::ZeroOne, &invoke<Id64, Id64, Id64>},
    {"vx3plugin_onMessageListEvent", "onMessageListEvent", "uussui", "uussui", Rule::ZeroOne, &invoke<Id64, Id64, Text, Text, Id64, Int>},
    {"vx3plugin_onMessageGetEvent", "onMessageGetEvent", "uusssu", "uusssu", Rule::ZeroOne, &invoke<Id64, Id64, Text, Text, Text, Id64>},
    {"vx3plugin_onClientDBIDfromUIDEvent", "onClientDBIDfromUIDEvent", "usu", "usu", Rule::ZeroOne, &invoke<Id64, Text, Id64>},
    {"vx3plugin_onClientNamefromUIDEvent", "onClientNamefromUIDEvent", "usus", "usus", Rule::ZeroOne, &invoke<Id64, Text, Id64, Text>},
    {"vx3plugin_onClientNamefromDBIDEvent", "onClientNamefromDBIDEvent", "usus", "usus", Rule::ZeroOne, &invoke<Id64, Text, Id64, Text>},
    {"vx3plugin_onComplainListEvent", "onComplainListEvent", "uusussu", "uusussu", Rule::ZeroOne, &invoke<Id64, Id64, Text, Id64, Text, Text, Id64>},
    {"vx3plugin_onBanListEvent", "onBanListEvent", "uusssuusussi", "uusssuusussi", Rule::ZeroOne, &invoke<Id64, Id64, Text, Text, Text, Id64, Id64, Text, Id64, Text, Text, Int>},
    {"vx3plugin_onClientServerQueryLoginPasswordEvent", "onClientServerQueryLoginPasswordEvent", "us", "us", Rule::ZeroOne, &invoke<Id64, Text>},
    {"vx3plugin_onPluginCommandEvent", "onPluginCommandEvent", "uss", "uss", Rule::ZeroOne, &invoke<Id64, Text, Text>},
    {"vx3plugin_onServerTemporaryPasswordListEvent", "onServerTemporaryPasswordListEvent", "ussssuuus", "ussssuuus", Rule::ZeroOne, &invoke<Id64, Text, Text, Text, Text, Id64, Id64, Id64, Text>},
    {"vx3plugin_onMenuItemEvent", "onMenuItemEvent", "uiiu", "uiiu", Rule::ZeroOne, &invoke<Id64, Int, Int, Id64>},
};

const size_t kEventCount = sizeof(kEvents) / sizeof(kEvents[0]);

const char* const kServiceExports[] = {
    "vx3plugin_name",
    "vx3plugin_version",
    "vx3plugin_apiVersion",
    "vx3plugin_author",
    "vx3plugin_description",
    "vx3plugin_setFunctionPointers",
    "vx3plugin_init",
    "vx3plugin_shutdown",
    "vx3plugin_registerPluginID",
    "vx3plugin_commandKeyword",
    "vx3plugin_freeMemory",
    "vx3plugin_processCommand",
    "vx3plugin_initMenus",
    "vx3plugin_offersConfigure",
    "vx3plugin_configure",
};

// Every export is resolved once per suite. A name the library lacks makes SetUpTestSuite fail.
std::vector<std::string> allExports()
{
    std::vector<std::string> names(std::begin(kServiceExports), std::end(kServiceExports));
    for (const EventCase& event : kEvents)
        names.push_back(event.exportName);
    return names;
}

// The arguments depend only on the row's index and letters, so a test can rebuild them and predict
// the log line.
EventArguments argumentsFor(int event, const EventCase& row)
{
    EventArguments args;
    const std::string letters = row.clientLetters;
    for (size_t pos = 0; pos < letters.size(); ++pos) {
        const int p = static_cast<int>(pos);
        // Text letters ('s', 'x') keep the number 0; only their text is used.
        uint64_t number = 0;
        switch (letters[pos]) {
        case 'u':
            number = idValue(event, p);
            break;
        case 'i':
            // The int is sign-extended into the 64-bit slot; pick<Int> undoes this.
            number = static_cast<uint64_t>(static_cast<int64_t>(intValue(event, p)));
            break;
        case 'a':
            number = clientValue(event, p);
            break;
        case 'I':
            number = unsignedValue(event, p);
            break;
        default:
            break;
        }
        args.numbers.push_back(number);
        // An 'x' argument gets a marker text instead of a value, so if the plug-in forwarded it,
        // the marker would show in the log line.
        args.texts.push_back(letters[pos] == 'x' ? "NOT FORWARDED" : textValue(event, p));
        // nullText is false here; null texts are covered by LargeIdsAndNullTextsArriveUnchanged.
        args.nullText.push_back(false);
    }
    return args;
}

// The line the recording handler writes for an event: name, count, values.
std::string expectedLine(const EventCase& row, const EventArguments& args)
{
    // The line is rebuilt the way the Lua recorder writes it: handler name, argument count, then
    // one "n:" or "s:" part per forwarded argument, tab-separated. Example for event 3 (uuuass):
    // "onNewChannelCreatedEvent", 6, n:4503599627370796, n:2147483949, n:4503599627370798,
    // n:65502, then two texts.
    const std::string letters = row.clientLetters;
    std::vector<std::string> parts;
    for (size_t pos = 0; pos < letters.size(); ++pos) {
        switch (letters[pos]) {
        case 'u':
            parts.push_back("n:" + std::to_string(args.numbers[pos]));
            break;
        case 'i':
            // The sign-extended slot is narrowed back, so -1301 prints as "n:-1301", just as the
            // recorder prints the number it receives.
            parts.push_back("n:" + std::to_string(static_cast<int>(static_cast<int64_t>(args.numbers[pos]))));
            break;
        case 'a':
            parts.push_back("n:" + std::to_string(args.numbers[pos]));
            break;
        case 'I':
            parts.push_back("n:" + std::to_string(args.numbers[pos]));
            break;
        case 's':
            // The recorder writes the type name of a nil argument, that is "nil".
            parts.push_back(args.nullText[pos] ? "nil" : "s:" + args.texts[pos]);
            break;
        // Dropped arguments add nothing, so the count is parts.size(), not the letter count.
        case 'x':
            break;
        }
    }
    std::string line = std::string(row.handler) + "\t" + std::to_string(parts.size());
    for (const std::string& part : parts)
        line += "\t" + part;
    return line;
}

// Only '"' and '\' are escaped, which is enough for the temporary paths put into a double-quoted
// Lua literal.
std::string luaQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A missing file gives an empty string, so logLines() is empty before any handler has written.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, and the final newline adds no empty line.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// --- fixture ----------------------------------------------------------------

class ClientFixture : public ::testing::Test {
protected:
    // The plug-in library is loaded once for all tests that use this fixture; a load failure stops
    // the suite with the loader's message.
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(StandinClient::get().load(allExports(), &error)) << error;
    }

    // Each test gets a new directory tree, fresh call records and a fresh function table, so an
    // interpreter or file left by one test cannot reach the next.
    void SetUp() override
    {
        StandinClient& client = StandinClient::get();
        ASSERT_NE(client.symbol("vx3plugin_init"), nullptr);
        // TMPDIR is honoured when set and not empty; mkdtemp replaces the six X's in place and
        // creates the directory.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/c-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_root = pattern + "/";
        m_pluginPath = m_root + "p/";
        // The plug-in reads the client's paths into 128-byte buffers.
        ASSERT_LE((m_pluginPath + "scriptling/vx3events.lua").size(), 127u) << "temporary folder too deep: " << m_root;
        // The resources path is also copied into a 128-byte buffer, so it gets the same bound.
        ASSERT_LE((m_root + "resources/").size(), 127u) << m_root;
        m_scriptFolder = m_pluginPath + "scriptling/";
        m_logPath = m_root + "events.log";
        mkdir(m_pluginPath.c_str(), 0755);
        mkdir(m_scriptFolder.c_str(), 0755);
        mkdir((m_root + "config").c_str(), 0755);
        client.clearRecords();
        // Slots 182, 181 and 180 are the ones the call records show as getPluginPath,
        // getConfigPath and getResourcesPath; 179 gets its own folder below m_root.
        client.answers[182].text = m_pluginPath;
        client.answers[181].text = m_root + "config/";
        client.answers[180].text = m_root + "resources/";
        client.answers[179].text = m_root + "app/";
        client.installTable();
    }

    void TearDown() override
    {
        // Every test ends with a shutdown, even one that never called init; the output is
        // discarded.
        OutputCapture quiet;
        shutdown();
        quiet.stop();
        EXPECT_EQ(StandinClient::get().unexpected, std::vector<std::string>());
        // badReleases lists memory the plug-in handed back to the client wrongly; it must stay
        // empty like unexpected.
        EXPECT_EQ(StandinClient::get().badReleases, std::vector<std::string>());
    }

    template <typename F>
    F exported(const char* name)
    {
        return StandinClient::get().function<F>(name);
    }
    // The int is the export's status: 0 when the start-up script ran, 1 otherwise.
    int init() { return exported<int (*)()>("vx3plugin_init")(); }
    void shutdown() { exported<void (*)()>("vx3plugin_shutdown")(); }

    // A start-up script whose handlers append what they receive to the log.
    // `body` runs after the recorders are defined.
    void writeRecordingScript(const std::vector<std::string>& handlers, const std::string& body = std::string())
    {
        // The log is opened in append mode and flushed after every line, so the test sees each
        // line at once. Integral numbers print with "%.0f", so 2^52 + 300 prints exactly; other
        // types print as their type name. A recorder returns RESULTS[name], so a test sets a
        // handler's result by assigning RESULTS.
        std::string script = "local log = assert(io.open(" + luaQuoted(m_logPath) + ", 'a'))\n"
                                                                                    "RESULTS = {}\n"
                                                                                    "function logLine(text) log:write(text, '\\n') log:flush() end\n"
                                                                                    "local function recorder(name)\n"
                                                                                    "  return function(...)\n"
                                                                                    "    local n = select('#', ...)\n"
                                                                                    "    local parts = { name, tostring(n) }\n"
                                                                                    "    for k = 1, n do\n"
                                                                                    "      local v = select(k, ...)\n"
                                                                                    "      if type(v) == 'number' then\n"
                                                                                    "        if v == math.floor(v) then parts[#parts + 1] = string.format('n:%.0f', v)\n"
                                                                                    "        else parts[#parts + 1] = 'n:' .. string.format('%.17g', v) end\n"
                                                                                    "      elseif type(v) == 'string' then parts[#parts + 1] = 's:' .. v\n"
                                                                                    "      else parts[#parts + 1] = type(v) end\n"
                                                                                    "    end\n"
                                                                                    "    logLine(table.concat(parts, '\\t'))\n"
                                                                                    "    return RESULTS[name]\n"
                                                                                    "  end\n"
                                                                                    "end\n";
        // Each name in `handlers` becomes a global recorder, which is what the plug-in looks up
        // when its event arrives.
        for (const std::string& handler : handlers)
            script += handler + " = recorder('" + handler + "')\n";
        // `body` can use logLine and RESULTS, because both are globals defined above.
        script += body;
        writeScript("vx3events.lua", script);
    }

    // Paths are relative to the script folder; the file is replaced, so the next init loads the
    // new text.
    void writeScript(const std::string& relative, const std::string& text)
    {
        std::ofstream out(m_scriptFolder + relative, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::vector<std::string> logLines() const { return linesOf(readFile(m_logPath)); }

    std::string m_root;
    std::string m_pluginPath;
    std::string m_scriptFolder;
    std::string m_logPath;
};

std::vector<std::string> allHandlers()
{
    std::vector<std::string> names;
    for (const EventCase& event : kEvents)
        names.push_back(event.handler);
    return names;
}

// With no interpreter, no handler or a failing handler, a ZeroOne event gives 1; AlwaysZero and
// HandlerInt events give 0.
int noInterpreterResult(Rule rule)
{
    return rule == Rule::ZeroOne ? 1 : 0;
}

// --- exports ------------------------------------------------------------------

using Exports = ClientFixture;

TEST_F(Exports, EveryExportResolvesAndIdentifies)
{
    // A row added to or removed from kEvents without updating this count fails here.
    EXPECT_EQ(kEventCount, 68u);
    for (size_t i = 0; i < kEventCount; ++i) {
        // The client's argument letters are the signature's, plus the
        // arguments the plug-in drops.
        std::string forwarded;
        // The 'x' letters are dropped to get the letters the handler should receive.
        for (const char* c = kEvents[i].clientLetters; *c; ++c)
            if (*c != 'x')
                forwarded += *c;
        const std::string signature = kEvents[i].signature;
        // The ">i" suffix of the int-result events is cut off before comparing.
        EXPECT_EQ(forwarded, signature.substr(0, signature.find('>'))) << kEvents[i].exportName;
    }
    // The identification exports return fixed strings and numbers; the test pins each one.
    EXPECT_STREQ(exported<const char* (*)()>("vx3plugin_name")(), "Scriptling");
    EXPECT_STREQ(exported<const char* (*)()>("vx3plugin_version")(), "1.0");
    EXPECT_EQ(exported<int (*)()>("vx3plugin_apiVersion")(), 20);
    EXPECT_STREQ(exported<const char* (*)()>("vx3plugin_author")(), "Voxtrel Systems GmbH");
    EXPECT_STREQ(exported<const char* (*)()>("vx3plugin_description")(),
                 "Lua script support for the Voxtrel 3 client.");
    EXPECT_STREQ(exported<const char* (*)()>("vx3plugin_commandKeyword")(), "lua");
    EXPECT_EQ(exported<int (*)()>("vx3plugin_offersConfigure")(), 2);
}

TEST_F(Exports, RegisterPluginIdPrintsEveryCopy)
{
    auto registerId = exported<void (*)(const char*)>("vx3plugin_registerPluginID");
    std::string id = "scriptling-7";
    OutputCapture capture;
    // An empty id is printed as an empty line, and a null id prints nothing: four calls, three
    // lines.
    registerId("");
    registerId(id.c_str());
    id.assign("overwritten"); // the plug-in keeps its own copy
    registerId("second");
    registerId(nullptr);
    // Shutdown twice without init prints its two lines each time and must not fail.
    shutdown();
    shutdown();
    capture.stop();
    EXPECT_EQ(capture.out(), "SCRIPTLING: registerPluginID: \n"
                             "SCRIPTLING: registerPluginID: scriptling-7\n"
                             "SCRIPTLING: registerPluginID: second\n"
                             "SCRIPTLING: shutdown\nShutting down Lua interpreter\n"
                             "SCRIPTLING: shutdown\nShutting down Lua interpreter\n");
    EXPECT_EQ(capture.err(), "");
}

TEST_F(Exports, FreeMemoryReleasesPluginBlocks)
{
    auto freeMemory = exported<void (*)(void*)>("vx3plugin_freeMemory");
    // A block large enough to be mapped on its own, so that its release shows
    // in the allocator's figures (under AddressSanitizer, which keeps its own
    // figures, a leak or a wrong release is reported instead).
    const size_t size = size_t(8) << 20;
    // 8 MiB lies far above glibc's default mmap threshold, so the block gets its own mapping and
    // is counted in hblkhd.
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    // Writing the whole block makes its pages real, so the allocator cannot keep it lazily.
    std::memset(block, 1, size);
#if !defined(__SANITIZE_ADDRESS__)
    // hblkhd, from glibc's mallinfo2, is the number of bytes in mmap-ed blocks; it must include
    // this block.
    const size_t mappedBefore = mallinfo2().hblkhd;
    ASSERT_GE(mappedBefore, size);
#endif
    // Releasing through the plug-in must give the mapping back to the same allocator, so hblkhd
    // falls by at least `size`. A null pointer must be accepted and do nothing.
    freeMemory(block);
    freeMemory(nullptr);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(mallinfo2().hblkhd + size, mappedBefore);
#endif
}

// --- life cycle ---------------------------------------------------------------

using Lifecycle = ClientFixture;

TEST_F(Lifecycle, EventsBeforeInitAndAfterShutdownDoNothing)
{
    writeRecordingScript(allHandlers());
    // Calls every event once with its own arguments and collects the results in table order.
    auto runAll = [] {
        std::vector<int> results;
        for (size_t i = 0; i < kEventCount; ++i)
            results.push_back(kEvents[i].call(StandinClient::get().symbol(kEvents[i].exportName),
                                              argumentsFor(static_cast<int>(i), kEvents[i])));
        return results;
    };
    // Without an interpreter each event gives the result its rule assigns to "nothing handled".
    std::vector<int> expected;
    for (const EventCase& event : kEvents)
        expected.push_back(noInterpreterResult(event.rule));

    OutputCapture before;
    EXPECT_EQ(runAll(), expected);
    before.stop();
    EXPECT_EQ(before.out(), "");
    EXPECT_EQ(before.err(), "");

    // The start-up script only defines recorders, so starting and stopping writes nothing to the
    // log.
    OutputCapture quiet;
    ASSERT_EQ(init(), 0);
    shutdown();
    quiet.stop();

    OutputCapture after;
    EXPECT_EQ(runAll(), expected);
    after.stop();
    EXPECT_EQ(after.out(), "");
    EXPECT_EQ(after.err(), "");
    // Handlers that existed between init and shutdown were never called, so the log stays empty.
    EXPECT_TRUE(logLines().empty());
}

TEST_F(Lifecycle, InitAsksForThePluginPathOnly)
{
    // The log line shows that the script ran and that `vx3` is a table when it ran.
    writeRecordingScript({}, "logLine('started ' .. type(vx3))\n");
    OutputCapture capture;
    EXPECT_EQ(init(), 0);
    capture.stop();
    EXPECT_EQ(capture.out(), "SCRIPTLING: init\nInitializing Lua interpreter\n");
    // init asks the client for exactly one thing, the plug-in path.
    EXPECT_EQ(StandinClient::get().calls, std::vector<std::string>{"182 getPluginPath(buffer, size:128)"});
    EXPECT_EQ(logLines(), std::vector<std::string>{"started table"});
    OutputCapture down;
    shutdown();
    down.stop();
    EXPECT_EQ(down.out(), "SCRIPTLING: shutdown\nShutting down Lua interpreter\n");
}

TEST_F(Lifecycle, StartupScriptReachesTheClientBeforeRegistration)
{
    // The start-up script runs before the client registers the plug-in's
    // id: the calls that need the id fail without reaching the client.
    writeRecordingScript({}, "logLine(table.concat({vx3.getClientID(4294967298)}, ' '))\n"
                             "logLine(tostring(vx3.sendPluginCommand(1, 'hello', 0, {7})))\n"
                             "logLine(tostring(vx3.setPluginMenuEnabled(3, 1)))\n"
                             "function onServerUpdatedEvent(conn)\n"
                             "  logLine(tostring(vx3.sendPluginCommand(conn, 'hello', 0, {7})))\n"
                             "end\n");
    // Slot 73 is the one the call records show as getClientID; 65535 is the value the script then
    // logs.
    StandinClient::get().answers[73].number = 65535;
    OutputCapture capture;
    EXPECT_EQ(init(), 0);
    // The id is registered only after init, so during the start-up script the plug-in has none.
    exported<void (*)(const char*)>("vx3plugin_registerPluginID")("id-9");
    EXPECT_EQ(exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent")(1), 0);
    capture.stop();
    // getClientID reaches the client and logs "65535 0". Before registration both id-dependent
    // calls return 1541 without a client call; the handler's call after registration returns 0.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"65535 0", "1541", "1541", "0"}));
    // Only getClientID and the later sendPluginCommand reach the client. The latter carries the
    // registered id "id-9", and the script's {7} arrives as the recorded list[7,0].
    EXPECT_EQ(StandinClient::get().calls,
              (std::vector<std::string>{"182 getPluginPath(buffer, size:128)", "73 getClientID(u64:4294967298, out)",
                                        "187 sendPluginCommand(u64:1, text:'id-9', text:'hello', u64:0, "
                                        "list[7,0], null)"}));
    EXPECT_EQ(capture.out(), "SCRIPTLING: init\nInitializing Lua interpreter\n"
                             "No plugin ID registered yet in sendPluginCommand\n"
                             "No plugin ID registered yet in setPluginMenuEnabled\n"
                             "SCRIPTLING: registerPluginID: id-9\n");
}

TEST_F(Lifecycle, SecondInitReplacesTheInterpreter)
{
    // `generation` counts starts within one interpreter, and the sentinel's finalizer logs
    // "closed" when that interpreter is closed.
    writeRecordingScript({"onServerUpdatedEvent"},
                         "generation = (generation or 0) + 1\n"
                         "logLine('generation ' .. generation)\n"
                         "sentinel = setmetatable({}, {__gc = function() logLine('closed') end})\n");
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    // The second init closes the first interpreter itself; no shutdown call comes between them.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(updated(4), 0);
    capture.stop();
    // The shutdown message follows the second init message, yet in the log the old interpreter's
    // "closed" comes before the new "generation 1".
    EXPECT_EQ(capture.out(), "SCRIPTLING: init\nInitializing Lua interpreter\n"
                             "SCRIPTLING: init\nInitializing Lua interpreter\nShutting down Lua interpreter\n");
    // The first interpreter was closed (its finalizer ran) before the second
    // one started, and the event reached the second one only.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"generation 1", "closed", "generation 1",
                                                    "onServerUpdatedEvent\t1\tn:4"}));
}

TEST_F(Lifecycle, StartAskedForByAFinalizerDuringShutdownFollowsIt)
{
    // Closing the interpreter runs finalizers; one of them calls the client,
    // which starts the plug-in again from inside that call.
    writeRecordingScript({"onServerUpdatedEvent"},
                         "logLine('started')\n"
                         "sentinel = setmetatable({}, {__gc = function()\n"
                         "  logLine('finalizer') vx3.printMessageToCurrentTab('closing')\n"
                         "end})\n");
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    // The action erases itself, so the finalizer's call runs it only once.
    StandinClient::get().actions[185] = [this] {
        StandinClient::get().actions.erase(185);
        // init returns 0 here, but the start it asks for takes effect after the shutdown in
        // progress.
        EXPECT_EQ(init(), 0);
        // Meanwhile the plug-in has no interpreter.
        EXPECT_EQ(exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent")(8), 1);
    };
    shutdown();
    // After shutdown returns, a new interpreter has been started from the request made during it,
    // and it handles the event.
    EXPECT_EQ(updated(9), 0); // the new interpreter serves events
    capture.stop();
    EXPECT_EQ(logLines(), (std::vector<std::string>{"started", "finalizer", "started", "onServerUpdatedEvent\t1\tn:9"}));
    EXPECT_EQ(capture.out(), "SCRIPTLING: init\nInitializing Lua interpreter\n"
                             "SCRIPTLING: shutdown\nShutting down Lua interpreter\n"
                             "SCRIPTLING: init\nInitializing Lua interpreter\n");
    EXPECT_EQ(capture.err(), "");
}

TEST_F(Lifecycle, FailingStartupScriptKeepsEarlierHandlers)
{
    // error() stops the script after the recorder for onServerUpdatedEvent has been set, so the
    // handler defined later is never assigned.
    writeRecordingScript({"onServerUpdatedEvent"}, "error('script broke')\nonServerStopEvent = function() end\n");
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    OutputCapture capture;
    // init reports 1, but the interpreter stays up with what the script defined before the error.
    EXPECT_EQ(init(), 1);
    EXPECT_EQ(updated(12), 0);
    // The handler defined after the error does not exist, so the stop event gives 1 and reports
    // the missing function.
    EXPECT_EQ(stopped(12, "bye"), 1);
    capture.stop();
    EXPECT_NE(capture.out().find("Failed to load lua script: " + m_scriptFolder + "vx3events.lua\n"),
              std::string::npos)
        << capture.out();
    EXPECT_NE(capture.out().find("script broke"), std::string::npos);
    EXPECT_EQ(capture.err(), "Error running Lua function: Function 'onServerStopEvent' not found\n");
    EXPECT_EQ(logLines(), std::vector<std::string>{"onServerUpdatedEvent\t1\tn:12"});
}

// In the first start the script writes a precompiled chunk and tries four ways to run it, then
// checks that a text chunk still loads. Last, it replaces vx3events.lua with a precompiled chunk
// for the second start.
TEST_F(Lifecycle, PrecompiledChunksAreRefused)
{
    // The start-up script tries to bring in precompiled chunks, then replaces
    // itself with one for the next start.
    writeRecordingScript(
        {"onServerUpdatedEvent"},
        "local scripts = " + luaQuoted(m_scriptFolder) + "\n"
                                                         "local function dump(path, f)\n"
                                                         "  local out = assert(io.open(path, 'wb')) out:write(string.dump(f)) out:close()\n"
                                                         "end\n"
                                                         "dump(scripts .. 'dumped.lua', function() logLine('dumped chunk ran') end)\n"
                                                         "logLine('require ' .. tostring((pcall(require, 'dumped'))))\n"
                                                         "logLine('dofile ' .. tostring((pcall(dofile, scripts .. 'dumped.lua'))))\n"
                                                         "logLine('loadfile ' .. tostring((loadfile(scripts .. 'dumped.lua', 'b'))))\n"
                                                         "logLine('load ' .. tostring((load(string.dump(function() logLine('dumped chunk ran') end)))))\n"
                                                         "logLine('text ' .. load('return ...', 'text', 'bt')('still loads'))\n"
                                                         "dump(scripts .. 'vx3events.lua', function()\n"
                                                         "  logLine('dumped start-up script ran') onServerUpdatedEvent = function() end\n"
                                                         "end)\n");
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    // The second start refuses the precompiled start-up script and returns 1; the message names
    // the text-only mode.
    EXPECT_EQ(init(), 1);
    // The first interpreter was replaced, and the new one defined nothing, so its handler is gone.
    EXPECT_EQ(updated(5), 1); // the client lives on without handlers
    capture.stop();
    EXPECT_NE(capture.out().find("Failed to load lua script: " + m_scriptFolder + "vx3events.lua\nattempt to load a binary chunk (mode is 't')\n"),
              std::string::npos)
        << capture.out();
    EXPECT_EQ(capture.err(), "Error running Lua function: Function 'onServerUpdatedEvent' not found\n");
    // Each attempt failed: pcall gives false for require and dofile, loadfile and load give nil.
    // Even loadfile with mode 'b' is refused, and no "dumped ... ran" line was written.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"require false", "dofile false", "loadfile nil", "load nil",
                                                    "text still loads"}));
}

TEST_F(Lifecycle, MissingStartupScript)
{
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    OutputCapture capture;
    // Without vx3events.lua init gives 1, and events then report their missing handlers.
    EXPECT_EQ(init(), 1);
    EXPECT_EQ(updated(1), 1);
    capture.stop();
    EXPECT_EQ(capture.err(), "Error running Lua function: Function 'onServerUpdatedEvent' not found\n");
}

TEST_F(Lifecycle, ModuleFoldersComeFromThePluginFolder)
{
    // Module folders beside the start-up script; a decoy folder named by the
    // user's LUA_PATH_5_2 must not be searched.
    const std::string decoy = m_root + "decoy/";
    mkdir(decoy.c_str(), 0755);
    mkdir((decoy + "greeter").c_str(), 0755);
    {
        std::ofstream out(decoy + "greeter/init.lua");
        out << "return { origin = 'decoy' }";
    }
    // Both variables name the decoy folder, so if the plug-in took its module path from the
    // environment, 'greeter.init' would resolve to the decoy.
    setenv("LUA_PATH_5_2", (decoy + "?.lua").c_str(), 1);
    setenv("LUA_PATH", (decoy + "?.lua").c_str(), 1);
    mkdir((m_scriptFolder + "greeter").c_str(), 0755);
    writeScript("greeter/init.lua", "return { origin = 'plugin' }");
    mkdir((m_scriptFolder + "tools").c_str(), 0755);
    // tools requires greeter, so the lookup is tested from inside a module as well as from the
    // start-up script.
    writeScript("tools/init.lua",
                "local tools = {}\nfunction tools.greet() return require('greeter.init').origin end\nreturn tools\n");
    writeRecordingScript({}, "local tools = require 'tools.init'\n"
                             "function onServerStopEvent(conn, text) logLine(text .. ' from ' .. tools.greet()) end\n");
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    OutputCapture capture;
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(stopped(1, "hello"), 0);
    capture.stop();
    unsetenv("LUA_PATH_5_2");
    // "plugin" shows that both requires were resolved in the script folder.
    EXPECT_EQ(logLines(), std::vector<std::string>{"hello from plugin"}) << capture.out() << capture.err();
}

TEST_F(Lifecycle, ErroringGlobalLookupIsReportedNotFatal)
{
    // Every read of an undefined global raises an error, so looking up a missing handler fails
    // with a Lua error instead of giving nil.
    writeRecordingScript({"onServerUpdatedEvent"},
                         "setmetatable(_G, {__index = function(t, k) error('undeclared global ' .. k, 0) end})\n");
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    auto poke = exported<int (*)(uint64_t, ClientId, const char*, const char*, const char*, int)>(
        "vx3plugin_onClientPokeEvent");
    OutputCapture capture;
    EXPECT_EQ(init(), 0);
    // The failed lookup is reported with the handler's name and the error text; the results follow
    // each rule's failure value, 1 for the stop event and 0 for the poke.
    EXPECT_EQ(stopped(1, "x"), 1);
    EXPECT_EQ(poke(1, 2, "a", "b", "c", 0), 0);
    EXPECT_EQ(updated(3), 0); // defined handlers still run
    capture.stop();
    EXPECT_EQ(capture.err(), "Error running Lua function 'onServerStopEvent': undeclared global onServerStopEvent\n"
                             "Error running Lua function 'onClientPokeEvent': undeclared global onClientPokeEvent\n");
    EXPECT_EQ(logLines(), std::vector<std::string>{"onServerUpdatedEvent\t1\tn:3"});
}

// --- events -------------------------------------------------------------------

class Events : public ClientFixture {
protected:
    // Starts the plug-in quietly, then calls every event's export once with arguments of its
    // own and hands `check` the event, its arguments, the result and what the call printed.
    // Stops at the first fatal failure.
    template <typename Check>
    void callEveryEvent(Check check)
    {
        // The interpreter is started once for all events, so their log lines accumulate in table
        // order.
        OutputCapture quiet;
        ASSERT_EQ(init(), 0);
        quiet.stop();
        for (size_t i = 0; i < kEventCount; ++i) {
            const EventCase& event = kEvents[i];
            // The index into kEvents is the event number, which makes the arguments match
            // argumentsFor() and expectedLine().
            const EventArguments args = argumentsFor(static_cast<int>(i), event);
            OutputCapture capture;
            const int result = event.call(StandinClient::get().symbol(event.exportName), args);
            capture.stop();
            check(event, args, result, capture);
            // An ASSERT failing in `check` only leaves the lambda, so the loop stops here instead
            // of going on with a broken state.
            if (HasFatalFailure())
                return;
        }
    }
};

TEST_F(Events, EveryEventReachesItsHandlerWithItsArguments)
{
    // Only the HandlerInt events get a result; every other recorder returns nil.
    writeRecordingScript(allHandlers(), "RESULTS.onTextMessageEvent = 5\nRESULTS.onClientPokeEvent = -9\n");
    size_t seen = 0;
    const auto check = [&](const EventCase& event, const EventArguments& args, int result,
                           const OutputCapture& capture) {
        // A ZeroOne handler that ran returns 0 even when it returns nil; AlwaysZero events give 0
        // anyway.
        int expectedResult = 0;
        if (event.rule == Rule::HandlerInt)
            expectedResult = std::string(event.handler) == "onTextMessageEvent" ? 5 : -9;
        EXPECT_EQ(result, expectedResult) << event.exportName;
        EXPECT_EQ(capture.err(), "") << event.exportName;
        const std::vector<std::string> lines = logLines();
        // Each event must add exactly one line, so an event that reached no handler, or two, shows
        // at once.
        ASSERT_EQ(lines.size(), seen + 1) << event.exportName;
        seen = lines.size();
        EXPECT_EQ(lines.back(), expectedLine(event, args)) << event.exportName;
    };
    ASSERT_NO_FATAL_FAILURE(callEveryEvent(check));
    EXPECT_TRUE(StandinClient::get().unexpected.empty());
}

TEST_F(Events, LargeIdsAndNullTextsArriveUnchanged)
{
    writeRecordingScript({"onServerStopEvent", "onServerLogFinishedEvent"});
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    auto logFinished = exported<int (*)(uint64_t, uint64_t, uint64_t)>("vx3plugin_onServerLogFinishedEvent");
    OutputCapture quiet;
    ASSERT_EQ(init(), 0);
    // 0x80000003 is 2147483651, and the null text arrives as nil: two arguments, "nil" as the
    // second.
    EXPECT_EQ(stopped(0x80000003ull, nullptr), 0);
    // 0x100000005 is 4294967301, and 2^53 is 9007199254740992, the largest integer a double
    // reaches with no integer gap below it; each prints unchanged.
    EXPECT_EQ(logFinished(3, 0x100000005ull, uint64_t(1) << 53), 0);
    quiet.stop();
    EXPECT_EQ(logLines(), (std::vector<std::string>{"onServerStopEvent\t2\tn:2147483651\tnil",
                                                    "onServerLogFinishedEvent\t3\tn:3\tn:4294967301\tn:9007199254740992"}));
}

TEST_F(Events, MissingHandlersAreReportedOncePerEvent)
{
    // The global is named onChannelMoveEvent, but the handler the plug-in looks up is
    // onChannelMove, so it is never called.
    writeRecordingScript({}, "onChannelMoveEvent = function() logLine('wrong handler name') end\n");
    const auto check = [](const EventCase& event, const EventArguments&, int result, const OutputCapture& capture) {
        // No handler is defined, so every event gives its "nothing handled" result and names its
        // own handler on standard error.
        EXPECT_EQ(result, noInterpreterResult(event.rule)) << event.exportName;
        EXPECT_EQ(capture.err(), std::string("Error running Lua function: Function '") + event.handler + "' not found\n")
            << event.exportName;
        EXPECT_EQ(capture.out(), "") << event.exportName;
    };
    ASSERT_NO_FATAL_FAILURE(callEveryEvent(check));
    EXPECT_TRUE(logLines().empty()); // onChannelMoveEvent is not the handler's name
}

TEST_F(Events, FailingHandlersAreReportedAndContained)
{
    std::string body;
    for (const EventCase& event : kEvents)
        body += std::string(event.handler) + " = function() error('failure in " + event.handler + "', 0) end\n";
    writeRecordingScript({}, body);
    // error(..., 0) adds no position, so the reported text is the message alone, prefixed with the
    // handler's name.
    const auto check = [](const EventCase& event, const EventArguments&, int result, const OutputCapture& capture) {
        EXPECT_EQ(result, noInterpreterResult(event.rule)) << event.exportName;
        EXPECT_EQ(capture.err(), std::string("Error running Lua function '") + event.handler + "': failure in " + event.handler + "\n")
            << event.exportName;
    };
    ASSERT_NO_FATAL_FAILURE(callEveryEvent(check));
}

// `expected` is the result both int events must give; `wrongType` says whether each must also
// report a wrong result type.
struct IntResultCase {
    const char* value; // Lua expression the handler returns
    int expected;
    bool wrongType;
};

TEST_F(Events, IntResultsOfPokeAndTextMessage)
{
    // Numbers are truncated toward zero (3.9 gives 3, -3.9 gives -3), and a numeric string
    // converts ('7' gives 7). Values outside the int range, NaN, and non-numbers give 0 with the
    // type message; 2147483647, the int maximum, passes.
    const IntResultCase cases[] = {
        {"1", 1, false},
        {"3.9", 3, false},
        {"-3.9", -3, false},
        {"'7'", 7, false},
        {"nil", 0, true},
        {"'text'", 0, true},
        {"{}", 0, true},
        {"1e10", 0, true},
        {"-1e10", 0, true},
        {"math.huge", 0, true},
        {"0/0", 0, true},
        {"2147483647", 2147483647, false},
    };
    auto poke = exported<int (*)(uint64_t, ClientId, const char*, const char*, const char*, int)>(
        "vx3plugin_onClientPokeEvent");
    auto text = exported<int (*)(uint64_t, ClientId, ClientId, ClientId, const char*, const char*, const char*, int)>(
        "vx3plugin_onTextMessageEvent");
    // Every case restarts the interpreter with new RESULTS values, and the log keeps growing
    // across cases.
    for (const IntResultCase& c : cases) {
        writeRecordingScript({"onClientPokeEvent", "onTextMessageEvent"},
                             std::string("RESULTS.onClientPokeEvent = ") + c.value + "\nRESULTS.onTextMessageEvent = " + c.value + "\n");
        OutputCapture capture;
        ASSERT_EQ(init(), 0);
        const int pokeResult = poke(1, 2, "poker", "unique id", "hello", 0);
        const int textResult = text(1, 2, 3, 4, "from", "uid", "message", 1);
        // The shutdown closes this case's interpreter, so the next case starts from its rewritten
        // script.
        shutdown();
        capture.stop();
        EXPECT_EQ(pokeResult, c.expected) << c.value;
        EXPECT_EQ(textResult, c.expected) << c.value;
        // The poke and the text message each report once, so a wrong type gives two reports.
        EXPECT_EQ(countOf(capture.err(), "Error running Lua function: Wrong result type\n"), c.wrongType ? 2 : 0)
            << c.value;
    }
    // The handlers received the forwarded arguments only (the poker's unique id is dropped).
    const std::vector<std::string> lines = logLines();
    ASSERT_FALSE(lines.empty());
    // These are the first case's lines. The poke handler gets five arguments: the unique id
    // between the poker's name and the message is not forwarded.
    EXPECT_EQ(lines[0], "onClientPokeEvent\t5\tn:1\tn:2\ts:poker\ts:hello\tn:0");
    EXPECT_EQ(lines[1], "onTextMessageEvent\t8\tn:1\tn:2\tn:3\tn:4\ts:from\ts:uid\ts:message\tn:1");
}

TEST_F(Events, HandlersMayChangeAtRunTime)
{
    writeRecordingScript({"onServerUpdatedEvent"},
                         "function onServerStopEvent() onServerUpdatedEvent = nil end\n");
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(updated(1), 0);
    EXPECT_EQ(stopped(1, "remove the handler"), 0);
    // Handlers are looked up per event, so the stop handler's removal makes the next update report
    // a missing function and give 1.
    EXPECT_EQ(updated(2), 1);
    capture.stop();
    EXPECT_EQ(logLines(), std::vector<std::string>{"onServerUpdatedEvent\t1\tn:1"});
    EXPECT_EQ(capture.err(), "Error running Lua function: Function 'onServerUpdatedEvent' not found\n");
}

// --- console command ----------------------------------------------------------

using Console = ClientFixture;

class ConsoleFixture : public ClientFixture {
protected:
    // Each console test starts with a running interpreter that has two recorders and a `tools`
    // table, and with no recorded client calls.
    void SetUp() override
    {
        ClientFixture::SetUp();
        writeRecordingScript({"greet", "nothingElse"},
                             "tools = { hello = function(conn, who) logLine('tools.hello ' .. who) end }\n");
        OutputCapture quiet;
        ASSERT_EQ(init(), 0);
        quiet.stop();
        StandinClient::get().calls.clear();
    }

    // Runs one console line; returns what the client's current tab received.
    std::vector<std::string> command(const std::string& line, uint64_t connection = 0x100000002ull)
    {
        // The plug-in writes console answers to the current tab, slot 185 in the call records, so
        // only those records are returned.
        StandinClient::get().calls.clear();
        OutputCapture capture;
        const int result = exported<int (*)(uint64_t, const char*)>("vx3plugin_processCommand")(connection,
                                                                                                line.c_str());
        capture.stop();
        m_out = capture.out();
        m_err = capture.err();
        // processCommand gives 0 for every line tried here, including help and failures.
        EXPECT_EQ(result, 0) << line;
        std::vector<std::string> tab;
        for (const std::string& call : StandinClient::get().calls)
            if (call.rfind("185 ", 0) == 0)
                tab.push_back(call);
        return tab;
    }

    static std::string tabLine(const std::string& text)
    {
        return "185 printMessageToCurrentTab(text:'" + text + "')";
    }

    std::string m_out;
    std::string m_err;
};

const char kHelpText[] = "[b]Lua console commands:[/b]\n/lua load <filename> - Load lua script from scipts folder.\n"
                         "/lua run <function> [args]- Run lua function. The script must have been previously loaded. "
                         "(Currently no arguments supported)\n/lua help - Show this help";

using ConsoleCommand = ConsoleFixture;

// Keywords are matched with their case, so "LOAD" and "Run" get help. So do a blank line, an
// unknown word, and "load" without a file.
TEST_F(ConsoleCommand, HelpForEmptyUnknownAndCapitalisedCommands)
{
    for (const char* line : {"", "   ", "help", "bogus run greet", "LOAD x.lua", "Run greet", "load"}) {
        EXPECT_EQ(command(line), std::vector<std::string>{tabLine(kHelpText)}) << "'" << line << "'";
        EXPECT_EQ(m_out, std::string("SCRIPTLING: process command: '") + line + "'\n");
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(ConsoleCommand, RunPassesNumbersAndTexts)
{
    // Repeated spaces are skipped. "12" becomes a number, while "ab" and "-3" stay texts: a
    // leading minus does not count as a digit.
    EXPECT_TRUE(command("  run   greet 12 ab  -3").empty());
    EXPECT_TRUE(command("run tools.hello world").empty());
    // Digits that do not fit an int stay text instead of overflowing.
    EXPECT_TRUE(command("run greet 2147483647 2147483648 007").empty());
    // The first argument is always the connection, 0x100000002 = 4294967298. The dotted name
    // "tools.hello" calls a function in the global table `tools`.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"greet\t4\tn:4294967298\tn:12\ts:ab\ts:-3",
                                                    "tools.hello world",
                                                    "greet\t4\tn:4294967298\tn:2147483647\ts:2147483648\tn:7"}));
    EXPECT_EQ(m_err, "");
}

TEST_F(ConsoleCommand, RunTakesAtMostFiveArguments)
{
    // Seven arguments are given; only the first five are passed, after the connection. The rest
    // are dropped with a message.
    EXPECT_TRUE(command("run greet 1 2 3 4 5 6 7", 9).empty());
    EXPECT_EQ(m_out, "SCRIPTLING: process command: 'run greet 1 2 3 4 5 6 7'\nToo many args: 5\n");
    EXPECT_EQ(logLines(), std::vector<std::string>{"greet\t6\tn:9\tn:1\tn:2\tn:3\tn:4\tn:5"});
}

TEST_F(ConsoleCommand, RunFailuresGoToTheCurrentTab)
{
    // Each failure goes to the current tab as text; a missing function is also printed on standard
    // error.
    EXPECT_EQ(command("run"),
              std::vector<std::string>{tabLine("Error: Function parameter missing. Usage is: /lua run <function> [args]")});
    EXPECT_EQ(command("run missing 1"),
              std::vector<std::string>{tabLine("Error running Lua function: Function 'missing' not found\n")});
    EXPECT_EQ(m_err, "Error running Lua function: Function 'missing' not found\n");
    EXPECT_EQ(command("run tools.absent"),
              std::vector<std::string>{
                  tabLine("Error running Lua function: Function 'absent' not found in module 'tools'\n")});
    EXPECT_TRUE(logLines().empty());
}

TEST_F(ConsoleCommand, LongCommandIsCutBeforeSplitting)
{
    // 10 characters of "run greet " plus 200 of 'a' are cut to 127 characters in all, leaving 117
    // a's for the argument.
    const std::string line = "run greet " + std::string(200, 'a');
    EXPECT_TRUE(command(line).empty());
    EXPECT_EQ(logLines(), std::vector<std::string>{"greet\t2\tn:4294967298\ts:" + std::string(117, 'a')});
}

TEST_F(ConsoleCommand, LoadReadsFromTheResourcesScriptFolder)
{
    const std::string folder = m_root + "resources/plugins/scriptling/";
    mkdir((m_root + "resources").c_str(), 0755);
    mkdir((m_root + "resources/plugins").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    {
        std::ofstream out(folder + "extra.lua");
        out << "function extra(conn, n) logLine('extra ' .. n) end";
    }
    // load reads from the resources path (slot 180) plus "plugins/scriptling/", not from the
    // plug-in's script folder.
    EXPECT_EQ(command("load extra.lua"), std::vector<std::string>{tabLine("Lua script loaded")});
    EXPECT_NE(m_out.find("scriptPath: " + folder + "extra.lua\n"), std::string::npos) << m_out;
    EXPECT_EQ(StandinClient::get().calls.front(), "180 getResourcesPath(buffer, size:128)");
    // The loaded file runs in the same interpreter, so its function can be run afterwards and can
    // use logLine.
    EXPECT_TRUE(command("run extra 3").empty());
    EXPECT_EQ(logLines(), std::vector<std::string>{"extra 3"});

    EXPECT_EQ(command("load absent.lua"),
              std::vector<std::string>{tabLine("Error loading lua script: " + folder + "absent.lua")});
    EXPECT_NE(m_out.find("Failed to load lua script: " + folder + "absent.lua\n"), std::string::npos) << m_out;
}

TEST_F(ConsoleCommand, WithoutInterpreterRunFailsQuietly)
{
    OutputCapture quiet;
    shutdown();
    quiet.stop();
    // No interpreter: the dispatcher gives 1 without a message, so the tab
    // gets the empty error text.
    EXPECT_EQ(command("run greet"), std::vector<std::string>{tabLine("")});
    // "load" writes one line to the tab and prints the missing-state message.
    EXPECT_EQ(command("load x.lua").size(), 1u);
    EXPECT_NE(m_out.find("No Lua state when trying to load lua script.\n"), std::string::npos);
}

// --- menus --------------------------------------------------------------------

// The client's menu record (264 bytes).
struct MenuRecord {
    // The client's layout: two 32-bit ints, then two 128-byte NUL-terminated texts. The asserts
    // below pin size and offsets.
    int32_t type;
    int32_t menuID;
    char text[128];
    char icon[128];
};
static_assert(sizeof(MenuRecord) == 264, "menu record");
static_assert(offsetof(MenuRecord, text) == 8 && offsetof(MenuRecord, icon) == 136, "menu record fields");

class Menus : public ClientFixture {
protected:
    // Starts the interpreter with `script`, asks for the menus and copies them.
    void build(const std::string& script, bool start = true)
    {
        writeScript("vx3events.lua", script);
        OutputCapture capture;
        if (start)
            init();
        // Both out-pointers first point at m_untouched, so the test can tell whether initMenus
        // wrote them.
        m_items = reinterpret_cast<MenuRecord**>(&m_untouched);
        m_icon = reinterpret_cast<char*>(&m_untouched);
        // The plug-in gets the addresses of both pointers and may replace them with blocks it
        // allocated.
        exported<void (*)(MenuRecord***, char**)>("vx3plugin_initMenus")(&m_items, &m_icon);
        capture.stop();
        m_out = capture.out();
    }

    // Unchanged pointers mean the plug-in built no menu array or icon.
    bool itemsUntouched() const { return m_items == reinterpret_cast<MenuRecord* const*>(&m_untouched); }
    bool iconUntouched() const { return m_icon == reinterpret_cast<const char*>(&m_untouched); }

    // Entries up to the first null; every block goes back to the plug-in.
    std::vector<MenuRecord> takeItems()
    {
        // Every block handed out, whether entry, array or icon, goes back through the plug-in's
        // freeMemory, which the fixture's badReleases check then covers.
        std::vector<MenuRecord> records;
        auto freeMemory = exported<void (*)(void*)>("vx3plugin_freeMemory");
        if (!itemsUntouched()) {
            // The array ends at the first null entry; each record is copied before its block is
            // released.
            for (MenuRecord** item = m_items; *item; ++item) {
                records.push_back(**item);
                freeMemory(*item);
            }
            freeMemory(m_items);
        }
        if (!iconUntouched()) {
            m_iconText = m_icon;
            freeMemory(m_icon);
        }
        return records;
    }

    long m_untouched = 0;
    MenuRecord** m_items = nullptr;
    char* m_icon = nullptr;
    std::string m_iconText;
    std::string m_out;
};

TEST_F(Menus, EntriesBecomeRecords)
{
    // The first two values are a value the plug-in does not use and the menu icon. Each later
    // table is one entry: type, id, text, icon.
    build("function createMenus() return { 'unused', 'menu.png',\n"
          "  {1, 10, 'First', 'first.png'},\n"
          "  {2, 11.7, 12345, 'second.png'},\n"
          "  {3, 'x', {}, 7},\n"
          "  {'4', -5, string.rep('t', 200), string.rep('i', 300)},\n"
          "  {{}, 1e10, 'e', {}} } end");
    const std::vector<MenuRecord> items = takeItems();
    ASSERT_EQ(items.size(), 5u) << m_out;
    EXPECT_EQ(m_iconText, "menu.png");
    EXPECT_EQ(items[0].type, 1);
    EXPECT_EQ(items[0].menuID, 10);
    EXPECT_STREQ(items[0].text, "First");
    EXPECT_STREQ(items[0].icon, "first.png");
    // 11.7 is cut to 11.
    EXPECT_EQ(items[1].menuID, 11);
    // A number in the text position becomes its string form.
    EXPECT_STREQ(items[1].text, "12345");
    EXPECT_EQ(items[2].type, 3);
    // The id 'x' is not a number, so it becomes 0 with a message; the table in the text position
    // gives an empty text, and the number 7 as icon gives "7".
    EXPECT_EQ(items[2].menuID, 0);
    EXPECT_STREQ(items[2].text, "");
    EXPECT_STREQ(items[2].icon, "7");
    // The string '4' converts to the type 4.
    EXPECT_EQ(items[3].type, 4);
    EXPECT_EQ(items[3].menuID, -5);
    // 200 and 300 characters are cut to 127, which leaves room for the terminator in the 128-byte
    // fields.
    EXPECT_EQ(std::string(items[3].text), std::string(127, 't'));
    EXPECT_EQ(std::string(items[3].icon), std::string(127, 'i'));
    EXPECT_EQ(items[4].type, 0);
    EXPECT_EQ(items[4].menuID, 0); // outside the int range
    EXPECT_STREQ(items[4].text, "e");
    EXPECT_STREQ(items[4].icon, "");
    // One message per bad field, in entry order: two for the third entry, three for the fifth.
    EXPECT_EQ(m_out, "SCRIPTLING: init\nInitializing Lua interpreter\n"
                     "Invalid return value. Expecting integer for menuID.\n"
                     "Invalid return value. Expecting string for menu text.\n"
                     "Invalid return value. Expecting integer for type.\n"
                     "Invalid return value. Expecting integer for menuID.\n"
                     "Invalid return value. Expecting string for menu icon.\n");
}

TEST_F(Menus, InvalidEntryEndsTheList)
{
    // The second entry has three values, so the list ends there; only the first entry becomes a
    // record.
    build("function createMenus() return { 0, 'icon', {1, 1, 'a', 'a'}, {2, 2, 'b'}, {3, 3, 'c', 'c'} } end");
    // The array has room for three entries and the terminator. The client
    // stops at the first null, so nothing may be built behind it (it would
    // never be released).
    ASSERT_FALSE(itemsUntouched());
    // The array was sized for three entries plus the terminator. The slots after the bad entry are
    // null, so no record is built that the client would never release.
    EXPECT_EQ(m_items[1], nullptr);
    EXPECT_EQ(m_items[2], nullptr);
    const std::vector<MenuRecord> items = takeItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_STREQ(items[0].text, "a");
    EXPECT_EQ(m_out, "SCRIPTLING: init\nInitializing Lua interpreter\n"
                     "Invalid return value. Expecting 4 items for menu.\n");
}

TEST_F(Menus, IconWithoutEntries)
{
    build("function createMenus() return { 0, 'only-icon.png' } end");
    ASSERT_FALSE(itemsUntouched());
    // An icon alone still yields an array, holding just the terminator.
    EXPECT_EQ(m_items[0], nullptr);
    EXPECT_TRUE(takeItems().empty());
    EXPECT_EQ(m_iconText, "only-icon.png");
}

TEST_F(Menus, NoMenusLeaveThePointersAlone)
{
    struct Case {
        const char* script;
        const char* output;
    };
    // A missing or non-function createMenus, an empty table, a failing call and a non-table result
    // all leave both pointers as they were. Only the last three print a message.
    const Case cases[] = {
        {"-- no createMenus", ""},
        {"createMenus = 5", ""},
        {"function createMenus() return {} end", ""},
        {"function createMenus() error('menu failure') end", "Failed to call createMenus.\n"},
        {"function createMenus() return 'menus' end", "Invalid return value for createMenus, not a table.\n"},
        {"function createMenus() end", "Invalid return value for createMenus, not a table.\n"},
    };
    for (const Case& c : cases) {
        build(c.script);
        EXPECT_TRUE(itemsUntouched()) << c.script;
        EXPECT_TRUE(iconUntouched()) << c.script;
        EXPECT_EQ(m_out, std::string("SCRIPTLING: init\nInitializing Lua interpreter\n") + c.output) << c.script;
        OutputCapture quiet;
        // Each case stops its interpreter, so the next build starts a new one from the new script.
        shutdown();
    }
    // Without init there is no interpreter, and initMenus prints only the missing-state message.
    build("function createMenus() return {0, 'x', {1, 2, 'a', 'b'}} end", false);
    EXPECT_TRUE(itemsUntouched());
    EXPECT_EQ(m_out, "No Lua state when trying to create menus.\n");
}

// --- untrusted scripts ----------------------------------------------------------

// The plug-in's own Lua C functions (the dispatcher, the menu builder, the
// script runner and the copies of client texts and lists) are on the Lua
// stack while they work, where debug.getinfo and hooks reach them. Called by
// a script, with any argument, while their call is under way or after it,
// each must refuse with a Lua error and touch nothing.
const char kRefusal[] = "internal function of the plug-in; it cannot be called from a script";

// Script part: probe(helper, label) calls `helper` with no argument, a number,
// a file and a table, and reports each outcome to the current tab;
// helperOf(binding, ...) returns the first function that the binding calls.
const char kProbes[] = R"(
local hostile = { {'none'}, {'number', 42}, {'file', io.stdout}, {'table', {}} }
function probe(helper, label)
  for _, h in ipairs(hostile) do
    local ok, message
    if #h == 1 then ok, message = pcall(helper) else ok, message = pcall(helper, h[2]) end
    vx3.printMessageToCurrentTab(label .. ' ' .. h[1] .. ': ' .. tostring(ok) .. ' ' .. tostring(message))
  end
end
function helperOf(binding, ...)
  local found
  debug.sethook(function()
    local caller = debug.getinfo(3, 'f')
    if not found and caller and caller.func == binding then found = debug.getinfo(2, 'f').func end
  end, 'c')
  binding(...)
  debug.sethook()
  return found
end
HELD = {}
)";

class UntrustedScripts : public ClientFixture {
protected:
    // stdin is switched to /dev/null, so a helper that treated its argument as a file name and
    // read standard input gets end of file at once.
    void SetUp() override
    {
        ClientFixture::SetUp();
        // A helper that took its argument for a file name would read the
        // client's standard input.
        ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    }

    // The probe reports for `label`, as the tab received them.
    std::vector<std::string> reports(const std::string& label) const
    {
        std::vector<std::string> lines;
        // The record text starts with the prefix; substr keeps the label and what follows it, for
        // example "live none: false ...')".
        const std::string prefix = "185 printMessageToCurrentTab(text:'" + label + " ";
        for (const std::string& call : StandinClient::get().calls)
            if (call.rfind(prefix, 0) == 0)
                lines.push_back(call.substr(prefix.size() - label.size() - 1));
        return lines;
    }

    // The four outcomes expected from probe for one label, in the order the `hostile` table lists
    // them, each closed by the record's "')".
    static std::vector<std::string> refusals(const std::string& label)
    {
        std::vector<std::string> lines;
        for (const char* arg : {"none", "number", "file", "table"})
            lines.push_back(label + " " + arg + ": false " + kRefusal + "')");
        return lines;
    }

    void expectClientUnharmed()
    {
        const StandinClient& client = StandinClient::get();
        EXPECT_EQ(client.unexpected, std::vector<std::string>());
        EXPECT_EQ(client.badReleases, std::vector<std::string>());
        EXPECT_EQ(client.outstanding(), 0u);
    }
};

TEST_F(UntrustedScripts, DispatcherRefusesScripts)
{
    // Inside a handler, level 2 of the Lua stack is the function that called it, the plug-in's
    // dispatcher. The dispatcher is probed during that call ("live") and again from a later event
    // ("held").
    writeRecordingScript({"onServerUpdatedEvent"},
                         std::string(kProbes) + "function onServerStopEvent()\n"
                                                "  HELD.dispatch = debug.getinfo(2, 'f').func\n"
                                                "  probe(HELD.dispatch, 'live')\n"
                                                "end\n"
                                                "function onPluginCommandEvent() probe(HELD.dispatch, 'held') end\n");
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    auto command = exported<int (*)(uint64_t, const char*, const char*)>("vx3plugin_onPluginCommandEvent");
    auto updated = exported<int (*)(uint64_t)>("vx3plugin_onServerUpdatedEvent");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(stopped(1, "bye"), 0);
    EXPECT_EQ(command(1, "other", "go"), 0);
    // After both probes the dispatcher still delivers a normal event.
    EXPECT_EQ(updated(6), 0); // the dispatcher still serves the client
    capture.stop();
    EXPECT_EQ(reports("live"), refusals("live")) << capture.err();
    EXPECT_EQ(reports("held"), refusals("held")) << capture.err();
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(logLines(), std::vector<std::string>{"onServerUpdatedEvent\t1\tn:6"});
    expectClientUnharmed();
}

TEST_F(UntrustedScripts, MenuBuilderRefusesScripts)
{
    // createMenus is called by the plug-in's menu builder, so level 2 is the builder. It is stored
    // and probed only on the first call; the stop event probes it again afterwards.
    writeRecordingScript({}, std::string(kProbes) + "function createMenus()\n"
                                                    "  if not HELD.menus then\n"
                                                    "    HELD.menus = debug.getinfo(2, 'f').func\n"
                                                    "    probe(HELD.menus, 'live')\n"
                                                    "  end\n"
                                                    "  return {0, 'icon.png', {1, 7, 'Entry', 'entry.png'}}\n"
                                                    "end\n"
                                                    "function onServerStopEvent() probe(HELD.menus, 'held') end\n");
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    auto freeMemory = exported<void (*)(void*)>("vx3plugin_freeMemory");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    long untouched = 0;
    MenuRecord** items = reinterpret_cast<MenuRecord**>(&untouched);
    char* icon = reinterpret_cast<char*>(&untouched);
    // Both out-pointers start at a local sentinel, as in Menus::build.
    exported<void (*)(MenuRecord***, char**)>("vx3plugin_initMenus")(&items, &icon);
    EXPECT_EQ(stopped(1, "bye"), 0);
    capture.stop();
    EXPECT_EQ(reports("live"), refusals("live")) << capture.out();
    EXPECT_EQ(reports("held"), refusals("held")) << capture.out();
    // The client's own request was served as usual.
    ASSERT_NE(items, reinterpret_cast<MenuRecord**>(&untouched));
    ASSERT_NE(items[0], nullptr);
    EXPECT_STREQ(items[0]->text, "Entry");
    EXPECT_EQ(items[1], nullptr);
    ASSERT_NE(icon, reinterpret_cast<char*>(&untouched));
    EXPECT_STREQ(icon, "icon.png");
    // All three blocks go back through the plug-in's freeMemory.
    freeMemory(items[0]);
    freeMemory(items);
    freeMemory(icon);
    expectClientUnharmed();
}

TEST_F(UntrustedScripts, ScriptRunnerRefusesScripts)
{
    // At the top of a script file, the function below the chunk is the
    // plug-in's script runner: the start-up script's and a loaded one's.
    writeRecordingScript({}, std::string(kProbes) + "HELD.load = debug.getinfo(2, 'f').func\n"
                                                    "probe(HELD.load, 'live')\n"
                                                    "function onServerStopEvent() probe(HELD.load, 'held') end\n");
    mkdir((m_root + "resources").c_str(), 0755);
    mkdir((m_root + "resources/plugins").c_str(), 0755);
    mkdir((m_root + "resources/plugins/scriptling").c_str(), 0755);
    {
        std::ofstream out(m_root + "resources/plugins/scriptling/console.lua");
        out << "probe(debug.getinfo(2, 'f').func, 'console')\n";
    }
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    auto processCommand = exported<int (*)(uint64_t, const char*)>("vx3plugin_processCommand");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(stopped(1, "bye"), 0);
    EXPECT_EQ(processCommand(1, "load console.lua"), 0);
    capture.stop();
    EXPECT_EQ(reports("live"), refusals("live")) << capture.out();
    EXPECT_EQ(reports("held"), refusals("held")) << capture.out();
    EXPECT_EQ(reports("console"), refusals("console")) << capture.out();
    // The refused probes did not stop the console load; it reports success as usual.
    EXPECT_EQ(StandinClient::get().calls.back(), "185 printMessageToCurrentTab(text:'Lua script loaded')");
    expectClientUnharmed();
}

TEST_F(UntrustedScripts, CopiesOfClientTextsAndListsRefuseScripts)
{
    // A call hook catches the copy helpers as the bindings enter them.
    writeRecordingScript({}, std::string(kProbes) + "function onServerStopEvent()\n"
                                                    "  HELD.text = helperOf(vx3.getClientLibVersion)\n"
                                                    "  HELD.clients = helperOf(vx3.getClientList, 1)\n"
                                                    "  HELD.channels = helperOf(vx3.getChannelList, 1)\n"
                                                    "  HELD.buffer = helperOf(vx3.urlsToBB, 'www.example.com')\n"
                                                    "  for _, name in ipairs({'text', 'clients', 'channels', 'buffer'}) do\n"
                                                    "    if HELD[name] then probe(HELD[name], name) end\n"
                                                    "  end\n"
                                                    "  local version = vx3.getClientLibVersion()\n"
                                                    "  local clients = vx3.getClientList(1)\n"
                                                    "  logLine(version .. ' ' .. table.concat(clients, ','))\n"
                                                    "end\n");
    // The log line "3.1 4,5" shows that slot 0's text and slot 82's list are what
    // getClientLibVersion and getClientList return.
    StandinClient& client = StandinClient::get();
    client.answers[0].text = "3.1";
    client.answers[82].list = {4, 5};
    client.answers[93].list = {9};
    client.answers[186].text = "[url]www.example.com[/url]";
    auto stopped = exported<int (*)(uint64_t, const char*)>("vx3plugin_onServerStopEvent");
    OutputCapture capture;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(stopped(1, "bye"), 0);
    capture.stop();
    // A binding whose helper was not caught leaves HELD[name] nil, which gives no reports and so
    // fails this comparison.
    for (const char* name : {"text", "clients", "channels", "buffer"})
        EXPECT_EQ(reports(name), refusals(name)) << name << "\n"
                                                 << capture.err();
    // After the probes the bindings still copy the client's answers correctly.
    EXPECT_EQ(logLines(), std::vector<std::string>{"3.1 4,5"});
    expectClientUnharmed();
}

// --- the language inside the plug-in -----------------------------------------

// Scripts that exercise the language (language/*.lua: coroutines, closures,
// metatables, the string library, the collector and weak tables, errors,
// debug hooks) print what they find. Inside the plug-in, loaded by the
// console command and required by a handler, they print what the stand-alone
// lua5.2 prints.
class LanguageScripts : public ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        // Files for the console "load" command go into the resources folder; files for require go
        // into the plug-in's script folder.
        m_loadFolder = m_root + "resources/plugins/scriptling/";
        for (const std::string& folder : {m_root + "resources", m_root + "resources/plugins", m_loadFolder})
            mkdir(folder.c_str(), 0755);
        // The start-up script only defines requireModule, so "run requireModule name" requires a
        // module by name from a handler call.
        writeScript("vx3events.lua", "function requireModule(connection, name) require(name) end\n");
        OutputCapture quiet;
        ASSERT_EQ(init(), 0);
    }

    // Runs one console line; returns what the plug-in wrote to standard output.
    std::string console(const std::string& line)
    {
        // Only the calls and output of this one line are kept, so each check sees just its own
        // command.
        StandinClient::get().calls.clear();
        OutputCapture capture;
        exported<int (*)(uint64_t, const char*)>("vx3plugin_processCommand")(1, line.c_str());
        capture.stop();
        m_err = capture.err();
        return capture.out();
    }

    std::string m_loadFolder;
    std::string m_err;
};

TEST_F(LanguageScripts, PrintWhatLua52Prints)
{
    // Each script runs three ways: in the stand-alone interpreter, by the console's load, and by
    // require from a handler. Each time it must print the same text.
    for (const char* name : {"closures", "coroutines", "errors", "gc", "hooks", "metatables", "strings"}) {
        const std::string source = std::string(LANGUAGE_SCRIPTS) + "/" + name + ".lua";
        const std::string text = readFile(source);
        ASSERT_FALSE(text.empty()) << source;
        int status = -1;
        std::string errors;
        // StockLua::run runs the file outside the plug-in; its output is the expected text.
        const std::string expected = StockLua::run({source}, &status, &errors);
        ASSERT_EQ(status, 0) << name << ": " << errors;
        ASSERT_GE(expected.size(), 5u) << name;
        // Every language script ends by printing "done", so a script that stopped early is caught
        // before the comparison.
        ASSERT_EQ(expected.substr(expected.size() - 5), "done\n") << name;

        const std::string file = std::string(name) + ".lua";
        {
            std::ofstream out(m_loadFolder + file, std::ios::binary | std::ios::trunc);
            out << text;
        }
        const std::string load = "load " + file;
        // The plug-in's output is the echo of the command, the resolved script path, and then
        // exactly what the script printed.
        EXPECT_EQ(console(load),
                  "SCRIPTLING: process command: '" + load + "'\nscriptPath: " + m_loadFolder + file + "\n" + expected)
            << name;
        // Loading asks the client for the resources path, then reports success to the current tab.
        EXPECT_EQ(StandinClient::get().calls,
                  std::vector<std::string>({"180 getResourcesPath(buffer, size:128)",
                                            "185 printMessageToCurrentTab(text:'Lua script loaded')"}))
            << name;

        // The same text goes into the script folder, so require(name) finds it as a module.
        writeScript(file, text);
        const std::string run = std::string("run requireModule ") + name;
        // Through require the output is the echo followed by the script's own output, with nothing
        // on standard error.
        EXPECT_EQ(console(run), "SCRIPTLING: process command: '" + run + "'\n" + expected) << name;
        EXPECT_EQ(m_err, "") << name;
    }
}

} // namespace
