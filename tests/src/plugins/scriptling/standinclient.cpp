/*
 * Stands in for the host client's function table when testing the library named by
 * SCRIPTLING_LIBRARY, and records every call the library makes through it. Every slot first gets a
 * trap, and the slots with a known signature are then overwritten by a recording function. Each
 * recording function describes its arguments into one text line, fills out-parameters from the
 * slot's answer, runs an optional action and returns the answer's error or number. Blocks handed
 * out are tracked, so each block the library frees through freeMemory can be checked against what
 * was given. The expected order is load, then installTable, and then calls into the library.
 */
#include "standinclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sstream>
#include <type_traits>
#include <utility>

namespace {

// Indexed by slot number, matching the N in each install call below; an empty entry marks a slot
// that only traps.
const char* const kSlotNames[kClientSlotCount] = {
    "getClientLibVersion",
    "getClientLibVersionNumber",
    "",
    "",
    "getErrorMessage",
    "freeMemory",
    "logMessage",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "playWaveFile",
    "",
    "",
    "",
    "",
    "getPreProcessorInfoValueFloat",
    "getPreProcessorConfigValue",
    "setPreProcessorConfigValue",
    "getEncodeConfigValue",
    "getPlaybackConfigValueAsFloat",
    "setPlaybackConfigValue",
    "setClientVolumeModifier",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "requestClientMove",
    "requestClientVariables",
    "requestClientKickFromChannel",
    "requestClientKickFromServer",
    "requestChannelDelete",
    "requestChannelMove",
    "requestSendPrivateTextMsg",
    "requestSendChannelTextMsg",
    "requestSendServerTextMsg",
    "requestConnectionInfo",
    "",
    "requestChannelSubscribe",
    "requestChannelSubscribeAll",
    "requestChannelUnsubscribe",
    "requestChannelUnsubscribeAll",
    "requestChannelDescription",
    "requestMuteClients",
    "requestUnmuteClients",
    "requestClientPoke",
    "",
    "",
    "",
    "requestServerTemporaryPasswordAdd",
    "requestServerTemporaryPasswordDel",
    "requestServerTemporaryPasswordList",
    "getClientID",
    "getClientSelfVariableAsInt",
    "getClientSelfVariableAsString",
    "setClientSelfVariableAsInt",
    "setClientSelfVariableAsString",
    "flushClientSelfUpdates",
    "getClientVariableAsInt",
    "getClientVariableAsUInt64",
    "getClientVariableAsString",
    "getClientList",
    "getChannelOfClient",
    "getChannelVariableAsInt",
    "",
    "getChannelVariableAsString",
    "getChannelIDFromChannelNames",
    "setChannelVariableAsInt",
    "",
    "setChannelVariableAsString",
    "flushChannelUpdates",
    "flushChannelCreation",
    "getChannelList",
    "getChannelClientList",
    "getParentChannelOfChannel",
    "getServerConnectionHandlerList",
    "getServerVariableAsInt",
    "getServerVariableAsUInt64",
    "getServerVariableAsString",
    "requestServerVariables",
    "getConnectionStatus",
    "getConnectionVariableAsUInt64",
    "getConnectionVariableAsDouble",
    "getConnectionVariableAsString",
    "cleanUpConnectionInfo",
    "",
    "",
    "",
    "requestClientEditDescription",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "banclient",
    "banadd",
    "banclientdbid",
    "bandel",
    "bandelall",
    "requestBanList",
    "requestComplainAdd",
    "requestComplainDel",
    "requestComplainDelAll",
    "requestComplainList",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "getAppPath",
    "getResourcesPath",
    "getConfigPath",
    "getPluginPath",
    "getCurrentServerConnectionHandlerID",
    "printMessage",
    "printMessageToCurrentTab",
    "urlsToBB",
    "sendPluginCommand",
    "getDirectories",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "setPluginMenuEnabled",
    "",
    "",
    "",
    "getClientDisplayName",
    "",
    "",
    "guiConnect",
    "",
    "createBookmark",
    "getPermissionIDByName",
    "getClientNeededPermission",
};

// Walks the arguments of one recorded call, describing each at its declared
// width and serving out-parameters from the slot's answer.
class ArgumentWalker {
public:
    // The answer reference is bound once here, so every argument of one call reads the same answer
    // entry.
    ArgumentWalker(StandinClient& client, int slot)
        : m_client(client)
        , m_answer(client.answers[slot])
    {
    }

    // Each argument type maps to a short tag, for example "u64:7" or "out", and pointer arguments
    // may also be written through.
    template <typename T>
    void visit(T value)
    {
        std::ostringstream out;
        if constexpr (std::is_same_v<T, uint64_t>) {
            // A char* argument stores m_buffer and the uint64_t that follows it is taken as that
            // buffer's size; without a preceding buffer it is just a number.
            if (m_buffer) {
                // A buffer followed by its size: fill it like the client does.
                std::snprintf(m_buffer, value, "%s", m_answer.text.c_str());
                m_buffer = nullptr;
                out << "size:" << value;
            } else {
                out << "u64:" << value;
            }
        } else if constexpr (std::is_same_v<T, int>) {
            out << "i32:" << value;
        } else if constexpr (std::is_same_v<T, unsigned>) {
            out << "u32:" << value;
        } else if constexpr (std::is_same_v<T, ClientId>) {
            out << "u16:" << value;
        } else if constexpr (std::is_same_v<T, float>) {
            out << "f32:" << value;
        } else if constexpr (std::is_same_v<T, const char*>) {
            if (value)
                out << "text:'" << value << "'";
            else
                out << "null";
        } else if constexpr (std::is_same_v<T, char*>) {
            m_buffer = value;
            out << "buffer";
        } else if constexpr (std::is_same_v<T, char**>) {
            // Out-parameters are written only for a non-null pointer and a zero answer error, so a
            // failing answer leaves the caller's variable untouched; the text copy is a tracked
            // block the library must free.
            if (value && m_answer.err == 0)
                *value = m_client.allocateText(m_answer.text);
            out << "out-text";
        } else if constexpr (std::is_same_v<T, const char* const*>) {
            out << "names[";
            // A null array prints as "names[]"; otherwise names are printed up to and including
            // the first empty one, for example {"a", ""} gives names['a',''].
            for (const char* const* name = value; name && *name; ++name) {
                out << "'" << *name << "'";
                if (**name == '\0')
                    break; // the empty text ends the list
                out << ",";
            }
            out << "]";
        } else if constexpr (std::is_same_v<T, const uint64_t*> || std::is_same_v<T, const ClientId*>) {
            // This branch must come before the integral-pointer branch, which would otherwise
            // accept these const pointers and try to write through them.
            if (!value) {
                out << "null";
            } else {
                out << "list[";
                // Reads until the first zero element and prints that zero too, for example {3, 7,
                // 0} gives list[3,7,0]; the caller's array must contain a zero.
                for (auto* element = value;; ++element) {
                    out << static_cast<uint64_t>(*element);
                    if (*element == 0)
                        break;
                    out << ",";
                }
                out << "]";
            }
        } else if constexpr (std::is_same_v<T, uint64_t**> || std::is_same_v<T, ClientId**>) {
            using Element = std::remove_pointer_t<std::remove_pointer_t<T>>;
            // The list is built from the answer's list and, like text, becomes a tracked block.
            if (value && m_answer.err == 0)
                *value = m_client.allocateList<Element>(m_answer.list);
            out << "out-list";
        } else if constexpr (std::is_same_v<T, float*> || std::is_same_v<T, double*>) {
            // The answer's real value is converted to float or double to suit the pointer.
            if (value && m_answer.err == 0)
                *value = static_cast<std::remove_pointer_t<T>>(m_answer.real);
            out << "out";
        } else if constexpr (std::is_pointer_v<T> && std::is_integral_v<std::remove_pointer_t<T>>) {
            // Covers every remaining pointer to an integer, such as int*, unsigned* and uint64_t*,
            // all served from the answer's number.
            if (value && m_answer.err == 0)
                *value = static_cast<std::remove_pointer_t<T>>(m_answer.number);
            out << "out";
        } else if constexpr (std::is_same_v<T, void*>) {
            // Only freeMemory takes a void*, so its argument is handed to release, which frees it
            // or records it as a bad release.
            m_client.release(value);
            out << "block";
        } else {
            // Any installed signature with an argument type not handled above fails to compile
            // here.
            static_assert(sizeof(T) == 0, "argument type without a description");
        }
        m_parts.push_back(out.str());
    }

    // Builds the recorded line from the slot number, its name and the parts in visiting order, for
    // example "73 getClientID(u64:1, out)".
    std::string text(int slot) const
    {
        std::string line = std::to_string(slot) + " " + kSlotNames[slot] + "(";
        for (size_t i = 0; i < m_parts.size(); ++i)
            line += (i ? ", " : "") + m_parts[i];
        return line + ")";
    }

private:
    StandinClient& m_client;
    SlotAnswer& m_answer;
    // Set by a char* argument and cleared once the following size fills it.
    char* m_buffer = nullptr;
    // One described part per argument, in call order.
    std::vector<std::string> m_parts;
};

// Declared only; the specialization below splits a function type into its return and argument
// types.
template <int N, typename Signature>
struct RecordingSlot;

template <int N, typename R, typename... A>
struct RecordingSlot<N, R(A...)> {
    // The table's entries are plain function pointers with no context argument, so the call
    // reaches the shared state through StandinClient::get().
    static R call(A... args)
    {
        StandinClient& client = StandinClient::get();
        ArgumentWalker walker(client, N);
        (walker.visit(args), ...);
        // The comma fold above visits the arguments left to right; the line is recorded before the
        // action runs, so the action already sees this call in calls.
        client.calls.push_back(walker.text(N));
        // An action runs after out-parameters are filled, so an action that changes the answer
        // affects only the value returned below.
        auto action = client.actions.find(N);
        if (action != client.actions.end() && action->second) {
            // A copy: the action may replace the client's actions.
            const std::function<void()> run = action->second;
            run();
        }
        // Every unsigned return is taken as an error code from answers[N].err; other non-void
        // returns, such as the uint64_t of getCurrentServerConnectionHandlerID, take the answer's
        // number.
        if constexpr (std::is_same_v<R, unsigned>)
            return client.answers[N].err;
        else if constexpr (!std::is_void_v<R>)
            return static_cast<R>(client.answers[N].number);
    }
};

template <int N, typename Signature>
void install(ClientFunctionTable& table)
{
    // The table stores every entry as void(*)(); Signature must match how the library calls slot
    // N, or the walker reads arguments of the wrong types.
    table.slot[N] = reinterpret_cast<void (*)()>(&RecordingSlot<N, Signature>::call);
}

template <int N>
void trap()
{
    // Traps take no arguments and return nothing, so only the slot number reaches the unexpected
    // list.
    StandinClient::get().unexpected.push_back("unexpected slot " + std::to_string(N));
}

// Fills every slot from 0 to kClientSlotCount - 1, so no slot is left empty before the known ones
// are overwritten.
template <size_t... N>
void installTraps(ClientFunctionTable& table, std::index_sequence<N...>)
{
    ((table.slot[N] = &trap<static_cast<int>(N)>), ...);
}

} // namespace

// Out-of-range slots give an empty name instead of reading past the array.
const char* clientSlotName(int slot)
{
    return slot >= 0 && slot < kClientSlotCount ? kSlotNames[slot] : "";
}

StandinClient& StandinClient::get()
{
    // A function-local static, built on the first call and shared by every recording slot and
    // trap.
    static StandinClient client;
    return client;
}

StandinClient::StandinClient()
{
    ClientFunctionTable& table = m_table;
    // Traps go in first, and the install calls that follow replace them, so reversing the order
    // would leave only traps.
    installTraps(table, std::make_index_sequence<kClientSlotCount>());
    // Each install below fixes slot N to the signature the walker uses to describe and serve that
    // slot's arguments.
    install<0, unsigned(char**)>(table); // getClientLibVersion
    install<1, unsigned(uint64_t*)>(table); // getClientLibVersionNumber
    install<4, unsigned(unsigned, char**)>(table); // getErrorMessage
    install<5, unsigned(void*)>(table); // freeMemory
    install<6, unsigned(const char*, int, const char*, uint64_t)>(table); // logMessage
    install<28, unsigned(uint64_t, const char*)>(table); // playWaveFile
    install<33, unsigned(uint64_t, const char*, float*)>(table); // getPreProcessorInfoValueFloat
    install<34, unsigned(uint64_t, const char*, char**)>(table); // getPreProcessorConfigValue
    install<35, unsigned(uint64_t, const char*, const char*)>(table); // setPreProcessorConfigValue
    install<36, unsigned(uint64_t, const char*, char**)>(table); // getEncodeConfigValue
    install<37, unsigned(uint64_t, const char*, float*)>(table); // getPlaybackConfigValueAsFloat
    install<38, unsigned(uint64_t, const char*, const char*)>(table); // setPlaybackConfigValue
    install<39, unsigned(uint64_t, ClientId, float)>(table); // setClientVolumeModifier
    install<48, unsigned(uint64_t, ClientId, uint64_t, const char*, const char*)>(table); // requestClientMove
    install<49, unsigned(uint64_t, ClientId, const char*)>(table); // requestClientVariables
    install<50, unsigned(uint64_t, ClientId, const char*, const char*)>(table); // requestClientKickFromChannel
    install<51, unsigned(uint64_t, ClientId, const char*, const char*)>(table); // requestClientKickFromServer
    install<52, unsigned(uint64_t, uint64_t, uint16_t, const char*)>(table); // requestChannelDelete
    install<53, unsigned(uint64_t, uint64_t, uint64_t, uint64_t, const char*)>(table); // requestChannelMove
    install<54, unsigned(uint64_t, const char*, ClientId, const char*)>(table); // requestSendPrivateTextMsg
    install<55, unsigned(uint64_t, const char*, uint16_t, const char*)>(table); // requestSendChannelTextMsg
    install<56, unsigned(uint64_t, const char*, const char*)>(table); // requestSendServerTextMsg
    install<57, unsigned(uint64_t, ClientId, const char*)>(table); // requestConnectionInfo
    install<59, unsigned(uint64_t, const uint64_t*, const char*)>(table); // requestChannelSubscribe
    install<60, unsigned(uint64_t, const char*)>(table); // requestChannelSubscribeAll
    install<61, unsigned(uint64_t, const uint64_t*, const char*)>(table); // requestChannelUnsubscribe
    install<62, unsigned(uint64_t, const char*)>(table); // requestChannelUnsubscribeAll
    install<63, unsigned(uint64_t, uint64_t, const char*)>(table); // requestChannelDescription
    install<64, unsigned(uint64_t, const ClientId*, const char*)>(table); // requestMuteClients
    install<65, unsigned(uint64_t, const ClientId*, const char*)>(table); // requestUnmuteClients
    install<66, unsigned(uint64_t, ClientId, const char*, const char*)>(table); // requestClientPoke
    install<70, unsigned(uint64_t, const char*, const char*, uint64_t, uint64_t, const char*, const char*)>(table); // requestServerTemporaryPasswordAdd
    install<71, unsigned(uint64_t, const char*, const char*)>(table); // requestServerTemporaryPasswordDel
    install<72, unsigned(uint64_t, const char*)>(table); // requestServerTemporaryPasswordList
    install<73, unsigned(uint64_t, ClientId*)>(table); // getClientID
    install<74, unsigned(uint64_t, uint64_t, int*)>(table); // getClientSelfVariableAsInt
    install<75, unsigned(uint64_t, uint64_t, char**)>(table); // getClientSelfVariableAsString
    install<76, unsigned(uint64_t, uint64_t, int)>(table); // setClientSelfVariableAsInt
    install<77, unsigned(uint64_t, uint64_t, const char*)>(table); // setClientSelfVariableAsString
    install<78, unsigned(uint64_t, const char*)>(table); // flushClientSelfUpdates
    install<79, unsigned(uint64_t, ClientId, uint64_t, int*)>(table); // getClientVariableAsInt
    install<80, unsigned(uint64_t, ClientId, uint64_t, uint64_t*)>(table); // getClientVariableAsUInt64
    install<81, unsigned(uint64_t, ClientId, uint64_t, char**)>(table); // getClientVariableAsString
    install<82, unsigned(uint64_t, ClientId**)>(table); // getClientList
    install<83, unsigned(uint64_t, ClientId, uint64_t*)>(table); // getChannelOfClient
    install<84, unsigned(uint64_t, uint64_t, uint64_t, int*)>(table); // getChannelVariableAsInt
    install<86, unsigned(uint64_t, uint64_t, uint64_t, char**)>(table); // getChannelVariableAsString
    install<87, unsigned(uint64_t, const char* const*, uint64_t*)>(table); // getChannelIDFromChannelNames
    install<88, unsigned(uint64_t, uint64_t, uint64_t, int)>(table); // setChannelVariableAsInt
    install<90, unsigned(uint64_t, uint64_t, uint64_t, const char*)>(table); // setChannelVariableAsString
    install<91, unsigned(uint64_t, uint64_t, const char*)>(table); // flushChannelUpdates
    install<92, unsigned(uint64_t, uint64_t, const char*)>(table); // flushChannelCreation
    install<93, unsigned(uint64_t, uint64_t**)>(table); // getChannelList
    install<94, unsigned(uint64_t, uint64_t, ClientId**)>(table); // getChannelClientList
    install<95, unsigned(uint64_t, uint64_t, uint64_t*)>(table); // getParentChannelOfChannel
    install<96, unsigned(uint64_t**)>(table); // getServerConnectionHandlerList
    install<97, unsigned(uint64_t, uint64_t, int*)>(table); // getServerVariableAsInt
    install<98, unsigned(uint64_t, uint64_t, uint64_t*)>(table); // getServerVariableAsUInt64
    install<99, unsigned(uint64_t, uint64_t, char**)>(table); // getServerVariableAsString
    install<100, unsigned(uint64_t)>(table); // requestServerVariables
    install<101, unsigned(uint64_t, int*)>(table); // getConnectionStatus
    install<102, unsigned(uint64_t, ClientId, uint64_t, uint64_t*)>(table); // getConnectionVariableAsUInt64
    install<103, unsigned(uint64_t, ClientId, uint64_t, double*)>(table); // getConnectionVariableAsDouble
    install<104, unsigned(uint64_t, ClientId, uint64_t, char**)>(table); // getConnectionVariableAsString
    install<105, unsigned(uint64_t, ClientId)>(table); // cleanUpConnectionInfo
    install<109, unsigned(uint64_t, ClientId, const char*, const char*)>(table); // requestClientEditDescription
    install<137, unsigned(uint64_t, ClientId, uint64_t, const char*, const char*)>(table); // banclient
    install<138, unsigned(uint64_t, const char*, const char*, const char*, uint64_t, const char*, const char*)>(table); // banadd
    install<139, unsigned(uint64_t, uint64_t, uint64_t, const char*, const char*)>(table); // banclientdbid
    install<140, unsigned(uint64_t, uint64_t, const char*)>(table); // bandel
    install<141, unsigned(uint64_t, const char*)>(table); // bandelall
    install<142, unsigned(uint64_t, const char*)>(table); // requestBanList
    install<143, unsigned(uint64_t, uint64_t, const char*, const char*)>(table); // requestComplainAdd
    install<144, unsigned(uint64_t, uint64_t, uint64_t, const char*)>(table); // requestComplainDel
    install<145, unsigned(uint64_t, uint64_t, const char*)>(table); // requestComplainDelAll
    install<146, unsigned(uint64_t, uint64_t, const char*)>(table); // requestComplainList
    install<179, void(char*, size_t)>(table); // getAppPath
    install<180, void(char*, size_t)>(table); // getResourcesPath
    install<181, void(char*, size_t)>(table); // getConfigPath
    install<182, void(char*, size_t)>(table); // getPluginPath
    install<183, uint64_t()>(table); // getCurrentServerConnectionHandlerID
    install<184, void(uint64_t, const char*, int)>(table); // printMessage
    install<185, void(const char*)>(table); // printMessageToCurrentTab
    install<186, void(const char*, char*, size_t)>(table); // urlsToBB
    install<187, unsigned(uint64_t, const char*, const char*, uint64_t, const ClientId*, const char*)>(table); // sendPluginCommand
    install<188, void(const char*, char*, size_t)>(table); // getDirectories
    install<197, void(const char*, int, int)>(table); // setPluginMenuEnabled
    install<201, unsigned(uint64_t, ClientId, char*, size_t)>(table); // getClientDisplayName
    install<204, unsigned(uint64_t, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, uint64_t*)>(table); // guiConnect
    install<206, unsigned(const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*)>(table); // createBookmark
    install<207, unsigned(uint64_t, const char*, unsigned*)>(table); // getPermissionIDByName
    install<208, unsigned(uint64_t, const char*, int*)>(table); // getClientNeededPermission
}

// Opens the library once and keeps the handle; the exports are checked on every call, and error
// must point to a string.
bool StandinClient::load(const std::vector<std::string>& exports, std::string* error)
{
    if (!m_library) {
        // RTLD_NOW makes unresolved references fail here instead of at a later call.
        m_library = dlopen(SCRIPTLING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!m_library) {
            *error = dlerror();
            return false;
        }
    }
    std::string missing;
    // Every name is looked up even after one fails, so the error lists all the missing exports.
    for (const std::string& name : exports) {
        void* address = dlsym(m_library, name.c_str());
        if (!address)
            missing += name + " ";
        // Missing names are stored as null as well, so symbol() gives null both for missing and
        // for never-requested names.
        m_symbols[name] = address;
    }
    // Names are joined with a trailing space, for example exports {a, b} with b missing gives
    // "missing exports: b ".
    if (!missing.empty()) {
        *error = "missing exports: " + missing;
        return false;
    }
    return true;
}

// Only names passed to load are found here; anything else yields null.
void* StandinClient::symbol(const std::string& name) const
{
    auto found = m_symbols.find(name);
    return found == m_symbols.end() ? nullptr : found->second;
}

void StandinClient::installTable()
{
    // The exported setter takes the table by value, so the library keeps the pointers as they are
    // at this call.
    function<void (*)(ClientFunctionTable)>("vx3plugin_setFunctionPointers")(m_table);
}

// Resets what tests inspect and configure, but keeps live blocks, loaded symbols and the table, so
// blocks handed out earlier can still be released.
void StandinClient::clearRecords()
{
    calls.clear();
    unexpected.clear();
    answers.clear();
    actions.clear();
    badReleases.clear();
    releases = 0;
}

void* StandinClient::allocate(size_t size)
{
    // A size of 0 is raised to 1 so each allocation gets its own block to track.
    void* block = std::malloc(size ? size : 1);
    m_live.insert(block);
    return block;
}

char* StandinClient::allocateText(const std::string& text)
{
    // One extra byte for the terminator, which memcpy copies along with the text.
    char* copy = static_cast<char*>(allocate(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Frees only blocks this client handed out; any other pointer, including a second release of the
// same block, is recorded instead of freed.
void StandinClient::release(void* block)
{
    auto found = m_live.find(block);
    if (found == m_live.end()) {
        std::ostringstream text;
        text << "release of a block the client does not own: " << block;
        badReleases.push_back(text.str());
        return;
    }
    // Erasing before free means a repeated release of this address is reported as bad rather than
    // freed twice.
    m_live.erase(found);
    std::free(block);
    ++releases;
}
