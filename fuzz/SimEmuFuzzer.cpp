// The simulated target's outside texts: the channel text it is built from (chip JSON, nested chip texts,
// flash ranges, pc register), the "sim-" parameters and the information keys. None may throw or crash,
// and what they leave must still be a consistent target.
#include "kxemu/emu/sim_emu/SimEmuAdapter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Runs the target once to a stop and checks what every target must keep.
void exercise(SimEmuAdapter& adapter)
{
    unsigned short unit = 0;
    // An unwritten unit reads the unit mask (unless "sim-fail" names reading).
    if (adapter.readMemory(0x7FFFFFF0, &unit, 1) && unit != 0xFF && unit != 0xFFFF)
        abort();
    std::vector<unsigned short> block(64, 0xA5A5);
    for (const unsigned address : {0u, 0x4000u, 0xFFFFFFE0u})
    {
        adapter.writeMemory(address, block.data(), static_cast<unsigned short>(block.size()));
        adapter.readMemory(address, block.data(), static_cast<unsigned short>(block.size()));
    }
    adapter.setBreakpoint(0x8000, EmuPort::HardwareBreakpoint);
    adapter.setWatchpoint(0x100, 4, EmuPort::AccessWatch);
    adapter.run();
    const int state = adapter.getState();
    if (state < EmuPort::StateDisconnected || state > EmuPort::StateFreeRunning)
        abort();
    EmuPort::WatchpointType_t kind = EmuPort::WriteWatch;
    unsigned address = 0, pc = 0;
    bool pcValid = false;
    adapter.getWatchpointHit(kind, address, pc, pcValid);
    adapter.step();
    std::string text;
    adapter.getInfo("sim-state", text);
    adapter.getInfo("sim-watch-on-step", text);
    adapter.halt();
    adapter.reset();
}

} // namespace

// Byte 0 % 3: 0 the rest is the channel text; 1 the rest is key and value texts separated by zero bytes,
// each pair given to setParameter; 2 the rest is a key for getInfo.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try
    {
        switch (data[0] % 3)
        {
        case 0:
        {
            SimEmuAdapter adapter(text);
            if (adapter.channel() != text)
                abort();
            exercise(adapter);
            break;
        }
        case 1:
        {
            SimEmuAdapter adapter(R"(sim:{"pc_register":4})");
            std::vector<std::string> pieces;
            size_t start = 0;
            for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
                pieces.push_back(text.substr(start, end - start));
            pieces.push_back(text.substr(start));
            for (size_t i = 0; i + 1 < pieces.size(); i += 2)
            {
                std::string reply = "unchanged";
                const bool taken = adapter.setParameter(pieces[i], pieces[i + 1], reply);
                if (taken && reply.rfind(pieces[i] + " ", 0) != 0)
                    abort(); // a taken value is answered with its key
            }
            exercise(adapter);
            break;
        }
        default:
        {
            SimEmuAdapter adapter("sim:");
            unsigned short unit = 0x1234;
            adapter.writeMemory(0x100, &unit, 1);
            std::string value;
            adapter.getInfo(text, value);
            break;
        }
        }
    }
    catch (...)
    {
        abort(); // nothing may leave the plug-in as an exception
    }
    return 0;
}
