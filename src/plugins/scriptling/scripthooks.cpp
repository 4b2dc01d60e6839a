#include "scripthooks.h"

extern "C" {
#include <lauxlib.h>
}

#include <climits>
#include <cstring>

namespace {

lua_Hook clockHook = nullptr;
int clockInterval = 1;
lua_State* running = nullptr;

// Registry key of the table of script hooks: weak keys, one record per
// thread. A record is a table {hook, mask, count, left}: the function, the
// events (LUA_MASK* bits, as the debug library makes them), the count as the
// script gave it, and the instructions left until its next count event.
// Scripts reach the registry, so every field is checked where it is read.
char recordsKey;

enum RecordField { HookField = 1,
                   MaskField = 2,
                   CountField = 3,
                   LeftField = 4 };

const int kEventMask = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE;

struct Record {
    int mask = 0; // events of the script's hook
    lua_Integer count = 0; // its count, when mask has LUA_MASKCOUNT
    lua_Integer given = 0; // the count as the script gave it
    lua_Integer left = 0; // instructions left until its next count event
};

// A number field of a record, within the range of an int (0 when it is
// something else).
lua_Integer field(lua_State* state, int record, int index)
{
    lua_rawgeti(state, record, index);
    int isNumber = 0;
    const lua_Number value = lua_tonumberx(state, -1, &isNumber);
    lua_pop(state, 1);
    if (!isNumber || !(value > INT_MIN && value < INT_MAX))
        return 0;
    return static_cast<lua_Integer>(value);
}

// Pushes the record of `thread` onto the stack of `state` and reads it; pushes
// nothing and returns false when the thread has none. The caller makes sure
// that `state` has room for three values and `thread` for one.
bool pushRecord(lua_State* state, lua_State* thread, Record* record)
{
    lua_rawgetp(state, LUA_REGISTRYINDEX, &recordsKey);
    if (!lua_istable(state, -1)) {
        lua_pop(state, 1);
        return false;
    }
    lua_pushthread(thread);
    if (thread != state)
        lua_xmove(thread, state, 1);
    lua_rawget(state, -2);
    lua_remove(state, -2);
    if (!lua_istable(state, -1)) {
        lua_pop(state, 1);
        return false;
    }
    const int at = lua_gettop(state);
    record->mask = static_cast<int>(field(state, at, MaskField)) & (kEventMask | LUA_MASKCOUNT);
    record->count = field(state, at, CountField);
    record->given = record->count;
    record->left = field(state, at, LeftField);
    if (!(record->mask & LUA_MASKCOUNT) || record->count <= 0) {
        record->mask &= ~LUA_MASKCOUNT;
        record->count = 0;
    }
    if (record->left <= 0 || record->left > record->count)
        record->left = record->count;
    return true;
}

// The events and the count that the clock hook runs with on a thread whose
// script hook is `record`: the script's events, and the count at which the
// next of the clock's looks or of the script's count events falls due.
void wanted(const Record& record, int* mask, int* count)
{
    *mask = (record.mask & kEventMask) | LUA_MASKCOUNT;
    const lua_Integer left = record.count > 0 ? record.left : clockInterval;
    *count = static_cast<int>(left < clockInterval ? left : clockInterval);
}

void setIfChanged(lua_State* thread, int mask, int count)
{
    if (lua_gethook(thread) != clockHook || lua_gethookmask(thread) != mask || lua_gethookcount(thread) != count)
        lua_sethook(thread, clockHook, mask, count);
}

// The records of all threads, created when missing; pushed.
void pushRecords(lua_State* state)
{
    lua_rawgetp(state, LUA_REGISTRYINDEX, &recordsKey);
    if (lua_istable(state, -1))
        return;
    lua_pop(state, 1);
    lua_newtable(state);
    lua_createtable(state, 0, 1);
    lua_pushliteral(state, "k");
    lua_setfield(state, -2, "__mode");
    lua_setmetatable(state, -2);
    lua_pushvalue(state, -1);
    lua_rawsetp(state, LUA_REGISTRYINDEX, &recordsKey);
}

// The thread that debug.sethook and debug.gethook work on, and the index of
// the argument before the first one they read.
lua_State* targetThread(lua_State* state, int* arg)
{
    if (lua_isthread(state, 1)) {
        *arg = 1;
        return lua_tothread(state, 1);
    }
    *arg = 0;
    return state;
}

// debug.sethook ([thread,] hook, mask [, count]) and debug.sethook ([thread]),
// with the arguments, checks and results of the debug library.
int setHook(lua_State* state)
{
    int arg = 0;
    lua_State* thread = targetThread(state, &arg);
    int mask = 0;
    int count = 0;
    if (lua_isnoneornil(state, arg + 1)) {
        lua_settop(state, arg + 1);
    } else {
        const char* letters = luaL_checkstring(state, arg + 2);
        luaL_checktype(state, arg + 1, LUA_TFUNCTION);
        count = luaL_optint(state, arg + 3, 0);
        if (std::strchr(letters, 'c'))
            mask |= LUA_MASKCALL;
        if (std::strchr(letters, 'r'))
            mask |= LUA_MASKRET;
        if (std::strchr(letters, 'l'))
            mask |= LUA_MASKLINE;
        if (count > 0)
            mask |= LUA_MASKCOUNT;
    }
    luaL_checkstack(state, 4, "too many nested hooks");
    if (!lua_checkstack(thread, 1))
        return luaL_error(state, "stack overflow");
    pushRecords(state);
    lua_pushthread(thread);
    if (thread != state)
        lua_xmove(thread, state, 1);
    if (lua_isnoneornil(state, arg + 1)) {
        lua_pushnil(state);
    } else {
        lua_createtable(state, 4, 0);
        lua_pushvalue(state, arg + 1);
        lua_rawseti(state, -2, HookField);
        lua_pushinteger(state, mask);
        lua_rawseti(state, -2, MaskField);
        lua_pushinteger(state, count);
        lua_rawseti(state, -2, CountField);
        lua_pushinteger(state, count);
        lua_rawseti(state, -2, LeftField);
    }
    lua_rawset(state, -3);
    lua_pop(state, 1);
    Record record;
    record.mask = mask;
    record.count = (mask & LUA_MASKCOUNT) ? count : 0;
    record.left = record.count;
    int hookMask = 0;
    int hookCount = 0;
    wanted(record, &hookMask, &hookCount);
    lua_sethook(thread, clockHook, hookMask, hookCount);
    return 0;
}

// debug.gethook ([thread]): the script's hook, its events and its count, as
// the debug library gives them (also a hook set without events); nil, "" and
// 0 without one.
int getHook(lua_State* state)
{
    int arg = 0;
    lua_State* thread = targetThread(state, &arg);
    luaL_checkstack(state, 4, "too many nested hooks");
    Record record;
    char letters[4] = "";
    lua_Integer count = 0;
    if (lua_checkstack(thread, 1) && pushRecord(state, thread, &record)) {
        lua_rawgeti(state, -1, HookField);
        lua_remove(state, -2);
        int n = 0;
        if (record.mask & LUA_MASKCALL)
            letters[n++] = 'c';
        if (record.mask & LUA_MASKRET)
            letters[n++] = 'r';
        if (record.mask & LUA_MASKLINE)
            letters[n++] = 'l';
        letters[n] = '\0';
        count = record.given;
    } else {
        lua_pushnil(state);
    }
    lua_pushstring(state, letters);
    lua_pushinteger(state, count);
    return 3;
}

// Resumes `co` with the `narg` values on top of the stack of `state`, as the
// coroutine library does, after putting the clock hook back on it. Returns
// the number of results moved onto the stack of `state`, or -1 with the
// error value on top.
int resume(lua_State* state, lua_State* co, int narg)
{
    if (!lua_checkstack(co, narg)) {
        lua_pushliteral(state, "too many arguments to resume");
        return -1;
    }
    if (lua_status(co) == LUA_OK && lua_gettop(co) == 0) {
        lua_pushliteral(state, "cannot resume dead coroutine");
        return -1;
    }
    if (lua_gethook(co) != clockHook)
        ScriptHooks::arm(state, co);
    lua_xmove(state, co, narg);
    int status;
    {
        ScriptHooks::Running scope(co);
        status = lua_resume(co, state, narg);
    }
    if (status == LUA_OK || status == LUA_YIELD) {
        const int results = lua_gettop(co);
        if (!lua_checkstack(state, results + 1)) {
            lua_pop(co, results);
            lua_pushliteral(state, "too many results to resume");
            return -1;
        }
        lua_xmove(co, state, results);
        return results;
    }
    lua_xmove(co, state, 1);
    return -1;
}

// coroutine.resume (co [, val1, ...])
int coroutineResume(lua_State* state)
{
    lua_State* co = lua_tothread(state, 1);
    luaL_argcheck(state, co, 1, "coroutine expected");
    const int results = resume(state, co, lua_gettop(state) - 1);
    if (results < 0) {
        lua_pushboolean(state, 0);
        lua_insert(state, -2);
        return 2;
    }
    lua_pushboolean(state, 1);
    lua_insert(state, -(results + 1));
    return results + 1;
}

// The function that coroutine.wrap returns; upvalue: the coroutine.
int wrappedCoroutine(lua_State* state)
{
    lua_State* co = lua_tothread(state, lua_upvalueindex(1));
    const int results = resume(state, co, lua_gettop(state));
    if (results < 0) {
        if (lua_isstring(state, -1)) {
            luaL_where(state, 1);
            lua_insert(state, -2);
            lua_concat(state, 2);
        }
        return lua_error(state);
    }
    return results;
}

// coroutine.wrap (f)
int coroutineWrap(lua_State* state)
{
    luaL_checktype(state, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(state);
    lua_pushvalue(state, 1);
    lua_xmove(state, co, 1);
    lua_pushcclosure(state, wrappedCoroutine, 1);
    return 1;
}

void replaceField(lua_State* state, const char* table, const char* name, lua_CFunction function)
{
    lua_getglobal(state, table);
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, function);
        lua_setfield(state, -2, name);
    }
    lua_pop(state, 1);
}

} // namespace

void ScriptHooks::install(lua_State* state, lua_Hook hook, int interval)
{
    clockHook = hook;
    clockInterval = interval > 0 ? interval : 1;
    replaceField(state, "debug", "sethook", setHook);
    replaceField(state, "debug", "gethook", getHook);
    replaceField(state, "coroutine", "resume", coroutineResume);
    replaceField(state, "coroutine", "wrap", coroutineWrap);
}

void ScriptHooks::arm(lua_State* state, lua_State* thread)
{
    Record record;
    if (lua_checkstack(state, 3) && lua_checkstack(thread, 1) && pushRecord(state, thread, &record))
        lua_pop(state, 1);
    else
        record = Record();
    int mask = 0;
    int count = 0;
    wanted(record, &mask, &count);
    setIfChanged(thread, mask, count);
}

void ScriptHooks::runScriptHook(lua_State* state, lua_Debug* event)
{
    // Lua leaves a hook at least LUA_MINSTACK free slots.
    const int top = lua_gettop(state);
    Record record;
    const bool hasRecord = pushRecord(state, state, &record);
    bool due;
    if (event->event == LUA_HOOKCOUNT) {
        // The count that has just run out: a look of the clock, a count event
        // of the script, or both.
        due = false;
        if (record.count > 0) {
            lua_Integer left = record.left - lua_gethookcount(state);
            if (left <= 0) {
                due = true;
                left = record.count;
            }
            if (left != record.left) {
                record.left = left;
                lua_pushinteger(state, left);
                lua_rawseti(state, -2, LeftField);
            }
        }
    } else {
        const int bit = event->event == LUA_HOOKTAILCALL ? LUA_MASKCALL : 1 << event->event;
        // A coroutine takes over the hook of the thread that made it, but not
        // the script's hook (as with the debug library, nothing runs on it).
        due = (record.mask & bit) != 0;
    }
    int mask = 0;
    int count = 0;
    wanted(record, &mask, &count);
    setIfChanged(state, mask, count);
    if (due && hasRecord) {
        static const char* const kEvents[] = {"call", "return", "line", "count", "tail call"};
        lua_rawgeti(state, -1, HookField);
        if (lua_isfunction(state, -1)) {
            lua_pushstring(state, kEvents[event->event]);
            if (event->currentline >= 0)
                lua_pushinteger(state, event->currentline);
            else
                lua_pushnil(state);
            lua_call(state, 2, 0);
        }
    }
    lua_settop(state, top);
}

lua_State* ScriptHooks::runningThread()
{
    return running;
}

ScriptHooks::Running::Running(lua_State* thread)
    : m_outer(running)
{
    running = thread;
}

ScriptHooks::Running::~Running()
{
    running = m_outer;
}
