#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class LuaTargetConf;

// Reads target configurations written in Lua: runs the configuration files ("targets_*.lua") of the target
// directories, and scripts and module functions that callers hand in, through the embedded configuration
// module, and returns chip and target definitions as JSON texts by name. One thread at a time; separate
// readers are independent.
class TargetConfReader
{
public:
    // `targetDirectories` are searched in order (the user's own directory first); Lua C modules such as
    // cjson are found as <moduleDirectory>/libKx<name>.so.
    TargetConfReader(std::vector<boost::filesystem::path> targetDirectories, boost::filesystem::path moduleDirectory);
    TargetConfReader(const TargetConfReader&) = delete;
    TargetConfReader& operator=(const TargetConfReader&) = delete;
    virtual ~TargetConfReader();

    // Runs the module, then every configuration file; a failing file is reported on standard error and
    // the others still load. False only when the module itself does not run.
    bool loadDefinitions();

    bool addDefinitions(const std::string& script);
    bool addDefinitions(const std::string& functionName, const std::map<std::string, std::string>& arguments);

    bool getChipDefList(std::vector<std::string>& names);
    bool getChipDefList(std::list<std::string>& names);
    bool getTargetDefList(std::vector<std::string>& names);
    bool getTargetDefList(std::list<std::string>& names);
    bool getChipDef(const std::string& name, std::string& json);
    bool getTargetDef(const std::string& name, std::string& json);

    // Byte order and addressable unit of the chip that the target programs.
    bool getTargetArch(const std::string& name, bool& isLittleEndian, bool& lauIsByte);

    std::string getLastError() const { return mLastError; }

    // Depth of the interpreter's value stack; lets tests check that operations leave it balanced.
    int luaStackDepth() const;

    // Bounds the interpreter's memory in bytes and the instructions of each later operation; 0 leaves a
    // bound off, as it is by default.
    void setInterpreterLimits(std::size_t maxMemoryBytes, std::size_t maxInstructions);

private:
    bool fail(std::string message);
    bool wrapFailure(bool result, const std::string& prefix);
    std::vector<std::string> collectConfigModules() const;

    std::unique_ptr<LuaTargetConf> mLuaConf;
    std::vector<boost::filesystem::path> mTargetDirectories;
    std::string mLastError;
};
