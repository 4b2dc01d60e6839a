#ifndef SCRIPTHOOKS_H
#define SCRIPTHOOKS_H

// Scripts' own hooks beside the plug-in's clock hook (the call time limit).
//
// Lua keeps one hook per thread. The plug-in's clock hook stays on every
// thread and, once it has let the script go on, runs the hook that a script
// set on that thread with debug.sethook, as the debug library would: the
// same events, the same count, the same arguments. debug.sethook and
// debug.gethook see the scripts' hooks alone, so a script reads back what it
// set (nil when it set nothing), and setting, replacing or clearing its hook
// never removes the clock hook.
//
// Whatever reaches past debug.sethook (a second copy of the debug library
// that package.loadlib opens, native code) can still take the clock hook off
// a thread. So the outermost call into Lua puts it back on the main thread,
// and coroutine.resume and the functions of coroutine.wrap put it back on
// the coroutine they resume.

extern "C" {
#include <lua.h>
}

class ScriptHooks {
public:
    // Replaces debug.sethook, debug.gethook, coroutine.resume and
    // coroutine.wrap. `clockHook` looks at the clock every `interval`
    // instructions and calls runScriptHook when the script may go on. Call
    // after the standard libraries are open; raises a Lua error when out of
    // memory.
    static void install(lua_State* state, lua_Hook clockHook, int interval);

    // Puts the clock hook on `thread`, with the events and the count that the
    // thread's script hook asks for, unless it is there already. Uses the
    // stack of `state` (which may be `thread`); never raises an error.
    static void arm(lua_State* state, lua_State* thread);

    // Part of the clock hook: keeps the thread's count in step with its
    // script hook and runs that hook for this event.
    static void runScriptHook(lua_State* state, lua_Debug* event);

    // The thread that runs Lua code now as far as the plug-in knows (a
    // coroutine resumed through the coroutine library, or the main thread of
    // a call from the plug-in); null outside every call.
    static lua_State* runningThread();

    // Scope in which `thread` runs Lua code.
    class Running {
    public:
        explicit Running(lua_State* thread);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        lua_State* m_outer;
    };
};

#endif // SCRIPTHOOKS_H
