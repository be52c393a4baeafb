#pragma once

#include "utils/LuaBudget.h"

#include <cstddef>
#include <string>

struct lua_State;

// Runs a configuration's form logic: a Lua script that turns the values a user entered (a JSON text, seen by
// the script as the global `input`) into derived settings (the JSON text of what it returns).
//
// Form scripts arrive inside packages, so they run in a sandbox: their environment holds only assert,
// error, ipairs, next, pairs, pcall, select, tonumber, tostring, type, xpcall, string (without dump),
// table, math, utf8 and cjson; they load as text only; each call may run about ten million instructions and
// the state may hold a bounded number of bytes (a LuaBudget, whose exhaustion no pcall of the script can
// catch). No lock: one caller at a time.
class FormLogicRunner
{
public:
    static constexpr std::size_t kMaxInstructions = 10'000'000;
    static constexpr std::size_t kMaxMemoryBytes = 64u << 20;
    // Base64 of "return {}" padded with blanks: the logic of a form that brings none.
    static constexpr const char* kDefaultScript64 = "CiAgICAgICAgICAgIHJldHVybiB7fQogICAgICAgIA==";

    // `programDirectory` holds libKxcjson.so, the JSON module the logic uses.
    explicit FormLogicRunner(std::string programDirectory);
    FormLogicRunner(const FormLogicRunner&) = delete;
    FormLogicRunner& operator=(const FormLogicRunner&) = delete;
    ~FormLogicRunner();

    // Replaces the loaded logic by the Base64 script; false, with the reason in lastError(), when it cannot
    // be decoded, compiled or set up (then no logic is loaded).
    bool loadScript(const std::string& script64);
    bool isLoaded() const { return loaded; }
    // Runs the loaded logic on a JSON text; the JSON text of its result, or "" on any failure (the reason in
    // lastError()).
    std::string run(const std::string& input);

    const std::string& lastError() const { return lastErrorText; }

private:
    bool extendCPath();
    bool buildSandbox();
    void closeState();
    bool fail(std::string reason);
    // lua_pcall within the budget; true when the call returned without error.
    bool protectedCall(int arguments, int results);

    std::string programDirectory;
    std::string lastErrorText;
    lua_State* luaState = nullptr;
    int functionRef = -2;
    bool loaded = false;
    LuaBudget budget;
};
