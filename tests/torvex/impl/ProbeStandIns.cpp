#include "ProbeStandIns.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace probes {

namespace {

const char* relativePath(Tool tool)
{
    switch (tool)
    {
    case Tool::Xdsdfu:
        return "xds110/xdsdfu";
    case Tool::Xds100serial:
        return "xds100serial";
    case Tool::Xds2xxPortchk:
        return "xds2xx/xds2xx_portchk";
    case Tool::Xds2xxConf:
        return "xds2xx/xds2xx_conf";
    }
    return "";
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
}

} // namespace

StandInTree::StandInTree(const std::string& baseName)
    : mRoot(fs::temp_directory_path() / fs::unique_path("tvx-probes-%%%%-%%%%-%%%%")), mBase(mRoot / baseName),
      mLog(mRoot / "runs.log")
{
    fs::create_directories(uscif());
    setenv("TVX_PROBE_TOOL_LOG", mLog.c_str(), 1);
}

StandInTree::~StandInTree()
{
    unsetenv("TVX_PROBE_TOOL_LOG");
    boost::system::error_code ignored;
    fs::remove_all(mRoot, ignored);
}

fs::path StandInTree::path(Tool tool) const
{
    return uscif() / relativePath(tool);
}

void StandInTree::install(Tool tool, bool executable)
{
    const fs::path target = path(tool);
    fs::create_directories(target.parent_path());
    fs::copy_file(TVX_PROBE_TOOL_STAND_IN, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, executable ? fs::owner_all : fs::owner_read | fs::owner_write);
}

void StandInTree::installAll()
{
    for (Tool tool : {Tool::Xdsdfu, Tool::Xds100serial, Tool::Xds2xxPortchk, Tool::Xds2xxConf})
        install(tool);
}

void StandInTree::setOutput(Tool tool, const std::string& text)
{
    writeText(path(tool).string() + ".out", text);
}

void StandInTree::setOutput(Tool tool, const std::vector<std::string>& args, const std::string& text)
{
    std::string joined;
    for (const auto& arg : args)
        joined += (joined.empty() ? "" : "_") + arg;
    writeText(path(tool).string() + "." + joined + ".out", text);
}

void StandInTree::setSleep(Tool tool, int milliseconds)
{
    writeText(path(tool).string() + ".sleep", std::to_string(milliseconds));
}

void StandInTree::setExitStatus(Tool tool, int status)
{
    writeText(path(tool).string() + ".status", std::to_string(status));
}

std::vector<ToolRun> StandInTree::runs() const
{
    std::vector<ToolRun> runs;
    std::ifstream in(mLog.string());
    std::string line;
    while (std::getline(in, line))
    {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t'))
            fields.push_back(field);
        if (fields.size() == 2)
            fields.push_back(""); // no TORVEX_PARENT_PID and no arguments
        if (fields.size() < 3)
            continue;
        runs.push_back({fields[0], fields[1], fields[2], std::vector<std::string>(fields.begin() + 3, fields.end())});
    }
    return runs;
}

} // namespace probes
