// What the XBL-C29 loader reads from the device: every reply unit of a whole run. The run goes over the
// pass-through network layer and a scripted packet adapter; the input decides how each request is
// confirmed and which units answer it. Whatever comes, a run ends with at most one final report and
// nothing after it.
#include "FuzzScriptedDevice.h"
#include "XblC29Fuzzing.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>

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

    auto loader = std::make_unique<XblC29Loader>();
    xblc29fuzz::setRunParameters(*loader, setup, R"("baudrate":[115200,921600],"ping_spacing_ms":2500)");
    loader->setParameter("runmode", (setup & 0x20) ? "1" : "0");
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
        // The activation run pings on a 100 ms timer: once the input is spent, it is left to run.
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
