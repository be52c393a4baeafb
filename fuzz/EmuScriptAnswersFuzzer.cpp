// Target-script answers read by the scripted emulator adapter ("watch-hit", "watchpoints" and the counts):
// the input is what the script's getInfo hook answers for every key, over an adapter that leaves all of
// them to the script.
#include "emu/EmuAdapterWithScript.h"
#include "emu/EmuScript.h"
#include "emu/NullEmuAdapter.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    static const boost::shared_ptr<EmuScript> script = [] {
        auto made = EmuScript::instance();
        made->load(R"(
            local answer = ""
            return {
                setParameter = function(_, _, value) answer = value end,
                getInfo = function() return answer end,
            }
        )");
        return made;
    }();
    script->setParameter("answer", std::string(reinterpret_cast<const char*>(data), size));

    EmuAdapterWithScript adapter(boost::shared_ptr<EmuAdapter>(new NullEmuAdapter()), script);
    auto kind = EmuPort::WriteWatch;
    unsigned int address = 0, pc = 0;
    bool pcValid = false;
    adapter.getWatchpointHit(kind, address, pc, pcValid);
    for (auto cost : {EmuPort::WriteWatch, EmuPort::ReadWatch, EmuPort::AccessWatch})
        adapter.getWatchpointCost(cost);
    bool shared = false;
    adapter.getWatchpointComparators(shared);
    adapter.getNumHardwareBreakpoints();
    adapter.setBreakpoint(address, EmuPort::HardwareBreakpoint);
    return 0;
}
