// XML load configuration files (`XmlTargetConfigReader::parseXml`), then the Lua scripts made from their
// chips and target variants, run in the sandbox of LuaSandbox.h that turns any reach for `os`, `io` or
// `load` into a fault. A file that does not parse must name its error.
#include "FuzzScratchFolder.h"
#include "LuaSandbox.h"

#include "torvex/targets/XmlTargetConfigReader.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <fstream>
#include <list>
#include <map>
#include <unistd.h>

namespace {

// A folder of this process's own, removed when the process ends.
const boost::filesystem::path& configDirectory()
{
    static const FuzzScratchFolder folder("xml");
    return folder.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32768)
        return 0;
    const auto file = configDirectory() / "config.xml";
    {
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    XmlTargetConfigReader xml({configDirectory()});
    if (!xml.parseXml(file))
    {
        if (xml.mLastError.empty())
            abort();
        return 0;
    }

    auto reader = fuzzlua::sandboxedReader();
    int scripts = 0;
    std::list<std::string> chips;
    xml.getChipNames(chips);
    for (const auto& chip : chips)
    {
        std::string script;
        if (++scripts <= 8 && xml.getChipDefScript(chip, script))
            fuzzlua::runSandboxed(*reader, script);
    }
    std::map<std::string, std::list<std::string>> targets;
    xml.getTargetNames(targets, true);
    for (const auto& [target, variants] : targets)
        for (const auto& variant : variants)
        {
            std::string script;
            if (++scripts <= 16 && xml.getTargetDefScript(target, variant, script))
                fuzzlua::runSandboxed(*reader, script);
        }
    return 0;
}
