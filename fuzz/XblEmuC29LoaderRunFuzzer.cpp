// What the XBL-C29 loader through a debug probe reads from the device: every reply unit of a whole run, and
// the confirmations of its adapter parameter messages. The run goes over the pass-through network layer and
// a scripted packet adapter; the input decides how each request is confirmed and which units answer it, and
// whether the probe's buffer writes succeed. Whatever comes, a run ends with at most one final report and
// nothing after it.
#include "FuzzScriptedDevice.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "emu/NullEmuAdapter.h"
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bank 0: OTP, S0 (CPU1), S1 (CPU1_SECCFG, 2 KiB), S2 (CPU2_SECCFG, 2 KiB); bank mode 2.
const char* const kChip =
    R"({"chip":{"architecture":{"type":"c29","data_width_bytes":1},"memory":{"flash":{"alignment":16,)"
    R"("block_size":16,"bank_mode":2,"banks":[{"tag":"B0","sectors":[)"
    R"({"tag":"OTP0","range":[268435456,268437503],"domain":"CPU1","otp":true},)"
    R"({"tag":"S0","range":[268439552,268443647],"domain":"CPU1"},)"
    R"({"tag":"S1","range":[268443648,268445695],"domain":"CPU1_SECCFG"},)"
    R"({"tag":"S2","range":[268447744,268449791],"domain":"CPU2_SECCFG"}]}]}}}})";
const char* const kModes[] = {"app", "hsmrt", "kp", "cp"};

// A probe whose memory writes succeed or fail as told.
class WritableEmu : public NullEmuAdapter
{
public:
    explicit WritableEmu(bool writes) : mWrites(writes) {}
    bool writeMemory(unsigned int, unsigned short*, unsigned short) override { return mWrites; }

private:
    bool mWrites;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FuzzInput input(data, size);
    const std::uint8_t setup = input.byte();
    boost::asio::io_context io;
    auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, false);
    ScriptedPacketAdapter& packets = *scripted;
    std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(std::move(scripted));

    auto loader = std::make_unique<XblEmuC29Loader>();
    const std::string mode = kModes[setup & 3];
    const std::string topMode = kModes[(setup >> 2) & 3];
    loader->setParameter("chip", kChip);
    loader->setParameter("global", R"({"global":{"sector_mask":[[true,false,true]],"top_mode":")" + topMode +
                                       R"(","active_domains":["CPU1_SECCFG","CPU2_SECCFG"]}})");
    loader->setParameter("settings", R"({"settings":{"emubuf":[536870912,256],"hsm_rt_buf_addr":537788416,"mode":")" +
                                         mode + R"(","certified_blocks":{"HSM":[268439552,40,268439600,100]}}})");
    loader->setParameter("final-stage", (setup & 0x10) ? "1" : "0");
    const EmuAdapterHandle emulator(new WritableEmu((setup & 0x20) == 0));
    if ((setup & 0x80) == 0)
        loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&emulator));
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0x10001000, std::vector<std::uint8_t>(200, 0x5A));
    if (setup & 0x40)
        image->addSegment(0x10002000, std::vector<std::uint8_t>(0x800, 0xA5));
    loader->setProgData(image);
    loader->setAdapter(net);

    int finals = 0;
    bool afterFinal = false;
    loader->start([&](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent>) {
        if (finals > 0)
            afterFinal = true;
        finals += state != Loader::Running;
    });

    FuzzScriptedDevice device(packets, input);
    int idleTurns = 0;
    for (int turn = 0; turn < 20000 && finals == 0 && idleTurns < 3; ++turn)
    {
        io.restart();
        const bool ran = io.poll() > 0;
        const bool busy = device.serve() || ran;
        // The reset's 100 ms wait runs on a timer: once the input is spent, it is left to run.
        if (!busy)
        {
            io.restart();
            if (io.run_one_for(std::chrono::milliseconds(150)) > 0)
                continue;
        }
        idleTurns = busy ? 0 : idleTurns + 1;
        if (!busy && input.empty())
            break;
    }
    if (afterFinal || finals > 1)
        std::abort();
    loader->cancel();
    io.restart();
    io.poll();
    if (finals > 1 || afterFinal)
        std::abort();
    loader.reset();
    return 0;
}
