#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace probes {

namespace fs = boost::filesystem;

enum class Tool
{
    Xdsdfu,
    Xds100serial,
    Xds2xxPortchk,
    Xds2xxConf,
};

// One run of a stand-in, as it logged itself.
struct ToolRun
{
    std::string name;
    std::string directory;
    std::string parentPid;
    std::vector<std::string> args;
};

// A temporary ccs_base tree with common/uscif, into which copies of the probe-tool stand-in are placed
// under TI's file names. Runs are logged to a file named by TVX_PROBE_TOOL_LOG, which the object sets for
// this process (and so for every child) while it lives.
class StandInTree
{
public:
    // `baseName` is the name of the ccs_base directory inside a new temporary directory.
    explicit StandInTree(const std::string& baseName = "ccs_base");
    ~StandInTree();
    StandInTree(const StandInTree&) = delete;
    StandInTree& operator=(const StandInTree&) = delete;

    const fs::path& base() const { return mBase; }
    fs::path uscif() const { return mBase / "common" / "uscif"; }
    fs::path path(Tool tool) const;

    // Places the stand-in under the tool's name; `executable` false leaves it without execute permission.
    void install(Tool tool, bool executable = true);
    void installAll();
    // What the tool prints; with `args` only when run with exactly those arguments.
    void setOutput(Tool tool, const std::string& text);
    void setOutput(Tool tool, const std::vector<std::string>& args, const std::string& text);
    void setSleep(Tool tool, int milliseconds);
    void setExitStatus(Tool tool, int status);

    std::vector<ToolRun> runs() const;

private:
    fs::path mRoot;
    fs::path mBase;
    fs::path mLog;
};

} // namespace probes
