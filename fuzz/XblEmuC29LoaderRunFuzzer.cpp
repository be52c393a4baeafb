// What the XBL-C29 loader through a debug probe reads from the device: every reply unit of a whole run, and
// the confirmations of its adapter parameter messages. The run goes over the pass-through network layer and
// a scripted packet adapter; the input decides how each request is confirmed and which units answer it, and
// whether the probe's buffer writes succeed. Whatever comes, a run ends with at most one final report and
// nothing after it.
#include "FuzzScriptedDevice.h"
#include "XblC29Fuzzing.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "emu/NullEmuAdapter.h"
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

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
    xblc29fuzz::setRunParameters(*loader, setup, R"("emubuf":[536870912,256],"hsm_rt_buf_addr":537788416)");
    const EmuAdapterHandle emulator(new WritableEmu((setup & 0x20) == 0));
    if ((setup & 0x80) == 0)
        loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&emulator));
    loader->setProgData(xblc29fuzz::runImage(setup));
    loader->setAdapter(net);

    xblc29fuzz::FinalReports reports;
    loader->start(reports.callback());

    FuzzScriptedDevice device(packets, input);
    int idleTurns = 0;
    for (int turn = 0; turn < 20000 && reports.finals == 0 && idleTurns < 3; ++turn)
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
    if (reports.broken())
        std::abort();
    loader->cancel();
    io.restart();
    io.poll();
    if (reports.broken())
        std::abort();
    loader.reset();
    return 0;
}
