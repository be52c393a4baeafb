#pragma once

#include "emu/EmuPort.h"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

struct lua_State;

// One Lua 5.4 state running a chip's target script. The script runs in a sandbox that sees only a few
// helpers and the `emu` probe table, bound to this object's adapter; the table the script returns holds
// its hooks, which callers invoke by name. Script errors never escape as exceptions: every call into the
// script is protected and reports through a false result and lastError().
// No locks: the owner serialises its calls.
class EmuScript
{
public:
    // A new runtime: no Lua state yet, a NullEmuAdapter, no error.
    static boost::shared_ptr<EmuScript> instance();
    // Process-wide: where every later load() looks for Lua modules and for Lua C modules (libKx?.so).
    static void setLuaDirs(const boost::filesystem::path& moduleDir, const boost::filesystem::path& cModuleDir);

    ~EmuScript();
    EmuScript(const EmuScript&) = delete;
    EmuScript& operator=(const EmuScript&) = delete;

    // The probe functions act on this adapter from now on.
    void setAdapter(boost::shared_ptr<EmuAdapter> adapter);
    const boost::shared_ptr<EmuAdapter>& getAdapter() const { return adapter; }

    // Builds a fresh Lua state and runs the script (text only) in the sandbox; its result becomes S.
    bool load(std::string source);
    // Calls the hook setParameter(name, value); a missing hook fails.
    bool setParameter(std::string name, std::string value);
    // Calls a hook without arguments of its own; a missing hook succeeds.
    bool attemptCall(std::string hook);
    // Calls a hook with numbers; a missing hook fails with exists false.
    bool attemptCallWithNumbers(std::string hook, std::vector<unsigned int> numbers, bool& exists);
    bool attemptCallWithNumber(std::string hook, unsigned int number, bool& exists);
    // Calls a hook that answers a text; a missing hook succeeds and leaves result untouched.
    bool attemptCallForString(std::string hook, std::string argument, std::string& result);

    // The description of the last failure of load, setParameter or a hook call.
    const std::string& getLastError() const { return lastError; }

    static std::string mLuaIncDir;
    static std::string mLuaDllDir;

private:
    friend class EmuScriptAccess;
    friend class EmuScriptTestAccess;

    EmuScript();

    void closeState();
    // Pushes S.hook when it is a function; false (stack unchanged) otherwise.
    bool pushHook(const std::string& hook);
    // Runs the hook pushed with its arguments; fills lastError and answers false on an error or a text.
    bool finishCall(const std::string& hook, int argumentCount);

    lua_State* luaState = nullptr;
    boost::shared_ptr<EmuAdapter> adapter;
    std::string lastError;
    long long handle = 0;
};
