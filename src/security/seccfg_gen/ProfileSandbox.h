#pragma once

struct lua_State;

// The environment a profile runs in. Profiles may come from outside, so they get what a data script needs
// and nothing that reaches files, processes, native code or other chunks: the base functions without
// load, loadfile, dofile, require, collectgarbage, print, metatable access or the raw functions; copies of
// table (without move), math and utf8; and a string subset without dump and the pattern functions (those,
// like table.move, can run for as long as they like in C, out of the instruction hook's reach). Everything is a fresh copy, so a profile cannot change what the engine's
// own modules call.

// lua_CFunction: pushes a new profile environment. Call it in protected mode.
int pushProfileEnvironment(lua_State* state);

// While a profile chunk runs, the string methods ("x"):find and the like must come from the profile's
// string subset too. Swaps the __index of the string metatable for the subset in `environment` (an
// absolute stack index) and back; neither step allocates.
class StringMethodsSwap
{
public:
    StringMethodsSwap(lua_State* state, int environment);
    StringMethodsSwap(const StringMethodsSwap&) = delete;
    StringMethodsSwap& operator=(const StringMethodsSwap&) = delete;
    ~StringMethodsSwap();

private:
    lua_State* mState;
    int mOriginalRef;
};
