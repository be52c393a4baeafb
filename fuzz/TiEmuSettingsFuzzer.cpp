// The TI probe plug-in's outside texts: config.xml (its configurations, their boards, settings and root
// directories) and one core's driver settings, checked before any driver is called.
#include "kxemu/emu/ti_emu/GtiWrapper.h"
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
    {
        // No driver is loaded: settings that pass every check stop at the missing entry point.
        GtiWrapper wrapper("", "", "");
        if (wrapper.initDriver("board.ccxml", text, true) || wrapper.lastError().empty() || wrapper.isReady())
            abort();
        return 0;
    }
    TiEmuAdapter::readConfigText(text, "/base");
    if (TiEmuAdapter::mConfigMap.size() != TiEmuAdapter::mDetectedPorts.size())
        abort();
    for (const auto& name : TiEmuAdapter::mDetectedPorts)
        if (TiEmuAdapter::mConfigMap.at(name).name != name)
            abort();
    return 0;
}
