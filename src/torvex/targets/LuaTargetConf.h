#pragma once

#include "utils/LuaBudget.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct lua_State;

// One Lua interpreter running the embedded target configuration module. Every operation is a protected
// call into the module; a failure returns false and leaves the error text in getLastError. The
// interpreter's value stack is left as found by every operation.
class LuaTargetConf
{
public:
    // Opens the interpreter with the standard libraries and sets its search paths: Lua files in the target
    // directories, Lua C modules as <moduleDirectory>/libKx<name>.so. The module itself is run by init.
    // print and io.write write to standard error; only io.stdout, named, reaches standard output.
    LuaTargetConf(const std::vector<boost::filesystem::path>& targetDirectories,
                  const boost::filesystem::path& moduleDirectory);
    LuaTargetConf(const LuaTargetConf&) = delete;
    LuaTargetConf& operator=(const LuaTargetConf&) = delete;
    ~LuaTargetConf();

    bool init();

    bool processConfigFiles(const std::vector<std::string>& moduleNames);
    bool processConfigScript(const std::string& script);
    bool processConfigFunction(const std::string& functionName, const std::map<std::string, std::string>& arguments);

    bool getJsonStringVector(const std::string& getter, std::vector<std::string>& out);
    bool getJsonString(const std::string& getter, const std::string& key, std::string& out);

    bool getChipDefList(std::vector<std::string>& names) { return getJsonStringVector("getChipDefList", names); }
    bool getTargetDefList(std::vector<std::string>& names) { return getJsonStringVector("getTargetDefList", names); }
    bool getChipDef(const std::string& name, std::string& json) { return getJsonString("getChipDef", name, json); }
    bool getTargetDef(const std::string& name, std::string& json) { return getJsonString("getTargetDef", name, json); }

    std::string getLastError() const { return mLastError; }

    // Depth of the interpreter's value stack; lets tests check that operations leave it balanced.
    int stackDepth() const;

    // Bounds the interpreter for untrusted texts: the bytes it may hold in all, and the instructions each
    // later operation may run (counted in steps of 1000). Past either, the operation fails with Lua's own
    // error. 0 leaves that bound off; by default both are off.
    void setLimits(std::size_t maxMemoryBytes, std::size_t maxInstructions);

private:
    bool fail(std::string message);
    // Pushes the module function `name`; false (nothing pushed) with `missingMessage` when there is none.
    bool pushModuleFunction(const char* name, const std::string& missingMessage);
    // Calls the function below `argumentCount` pushed arguments in protected mode.
    bool protectedCall(int argumentCount, int resultCount);

    lua_State* mState;
    int mModuleRef;
    std::string mLastError;
    LuaBudget mBudget;
};
