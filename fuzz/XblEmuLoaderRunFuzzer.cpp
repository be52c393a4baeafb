// What the XBL loader through a debug probe reads from outside: its job parameters from packages and every
// reply unit of a whole run. The run goes over the pass-through network layer and a scripted packet
// adapter, the probe a do-nothing adapter; the input decides the parameter text, how each request is
// confirmed and which units answer it. Whatever comes, a run ends with at most one final report and
// nothing after it. "emu_adapter_ptr" is left out: it is an address inside the process.
#include "FuzzScriptedDevice.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kXblEmuChip =
    R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2},"memory":{"flash":{"alignment":16,)"
    R"("block_size":8,"banks":[{"tag":"B0","sectors":[{"tag":"S0","range":[524288,528383]},)"
    R"({"tag":"S1","range":[528384,532479]}]}]}}}})";
const char* const kXblEmuParameterNames[] = {"global", "chip", "settings", "runmode"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzInput input(data, size);
    const std::uint8_t setup = input.byte();
    const std::uint8_t textLength = input.byte();
    std::string text;
    for (unsigned i = 0; i < textLength && !input.empty(); ++i)
        text.push_back(static_cast<char>(input.byte()));

    boost::asio::io_context io;
    auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, false);
    ScriptedPacketAdapter& packets = *scripted;
    std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(std::move(scripted));

    auto loader = std::make_unique<XblEmuLoader>();
    loader->setParameter("chip", kXblEmuChip);
    loader->setParameter("settings", std::string(R"({"settings":{"emubuf":[38912,39936],"mode":")") +
                                         ((setup & 1) ? "legacy" : "dcsm") + R"("}})");
    loader->setParameter("global", R"({"global":{"sector_mask":[[true,false,true]]}})");
    if (setup & 2)
        loader->setParameter(kXblEmuParameterNames[(setup >> 2) & 3], text);
    auto image = boost::make_shared<ProgData>(false, 2);
    image->addSegment(0x80000, std::vector<std::uint8_t>(200, 0x5A));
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
    for (int turn = 0; turn < 20000 && finals == 0; ++turn)
    {
        io.restart();
        const bool ran = io.poll() > 0;
        if (!device.serve() && !ran)
            break;
    }
    loader->cancel();
    io.restart();
    io.poll();
    if (finals > 1 || afterFinal)
        std::abort();
    loader.reset();
    return 0;
}
