// What the UDS loader reads from the device: every answer of a whole run. The run goes over the
// pass-through network layer and a scripted packet adapter; the input decides how each request is
// confirmed and which units answer it. Whatever comes, a run ends with at most one final report, nothing
// after it, and progress values between 0 and 1.
#include "FuzzScriptedDevice.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/xcbl_loader/XcblLoader.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kXcblChip = R"({"chip":{"architecture":{"type":"c29","data_width_bytes":1},"memory":{"flash":{)"
                          R"("alignment":16,"block_size":8,"banks":[{"tag":"B0","sectors":[)"
                          R"({"tag":"S0","range":[32768,36863]},{"tag":"S1","range":[36864,40959]}]}]}}}})";
const char* const kMasks[] = {"[[]]", "[[true]]", "[[false,true]]",
                              "[[true,false,false,false,false,false,false,false,false,true]]"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FuzzInput input(data, size);
    // Byte 0: bit 0 run mode 1, bit 1 no bit rate, bit 2 a second segment, bits 3-4 the erase mask.
    const std::uint8_t setup = input.byte();
    boost::asio::io_context io;
    auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, false);
    ScriptedPacketAdapter& packets = *scripted;
    std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(std::move(scripted));

    auto loader = std::make_unique<XcblLoader>();
    XcblLoader::Timing timing;
    timing.now = [] { return loader::Clock::time_point(); };
    timing.busyRepeatGap = std::chrono::milliseconds(0);
    timing.activationGap = std::chrono::milliseconds(1);
    loader->setTiming(timing);
    loader->setParameter("chip", kXcblChip);
    loader->setParameter("global", std::string(R"({"global":{"sector_mask":)") + kMasks[(setup >> 3) & 3] + "}}");
    loader->setParameter("settings", (setup & 2) ? R"({"settings":{"rxid":{"id":2,"isext":false}}})"
                                                 : R"({"settings":{"baudrate":[500000]}})");
    loader->setParameter("runmode", (setup & 1) ? "1" : "0");
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0x8000, std::vector<std::uint8_t>(40, 0x5A));
    if (setup & 4)
        image->addSegment(0x9000, std::vector<std::uint8_t>(7, 0xA5));
    loader->setProgData(image);
    loader->setAdapter(net);

    int finals = 0;
    bool afterFinal = false;
    bool badProgress = false;
    loader->start(
        [&](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent>)
        {
            if (finals > 0)
                afterFinal = true;
            finals += state != Loader::Running;
            badProgress |= !(progress >= 0.0 && progress <= 1.0);
        });

    FuzzScriptedDevice device(packets, input);
    for (int turn = 0; turn < 20000 && finals == 0; ++turn)
    {
        io.restart();
        const bool ran = io.poll() > 0;
        const bool busy = device.serve() || ran;
        // The activation run sends on a timer: once the input is spent, it is left to run.
        if (!busy && input.empty())
            break;
    }
    loader->cancel();
    io.restart();
    io.poll();
    if (finals > 1 || afterFinal || badProgress)
        std::abort();
    loader.reset();
    return 0;
}
