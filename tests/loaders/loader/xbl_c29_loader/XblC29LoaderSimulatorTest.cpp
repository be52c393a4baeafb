// The XBL-C29 loader against the XBL target simulator, which speaks the C2000 kernel's commands only:
// the shared ping, packet-length and chip-ID exchanges pass, and the first C29 command finds no answer.
// The simulator runs in its host process on a loopback server port; the loader runs in a LoaderEngine.
#include "ChildProcess.h"
#include "loaders/loader/EngineRecorder.h"
#include "loaders/loader/JobImages.h"
#include "XblC29TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST(XblC29LoaderSimulator, SharedExchangesPassAndTheFirstC29CommandGoesUnanswered)
{
    PortReservation reservation;
    const std::string port = std::to_string(reservation.port());
    ChildProcess simulator({std::string(TVX_TOOLS_BIN_DIR) + "/tvx-xbl-target",
                            std::string(TVX_PROGRAMMING_FIXTURES) + "/xbl-target.raz", "socket:SERVER:" + port,
                            "120"});
    ASSERT_TRUE(simulator.started()) << simulator.startError();
    const auto ready = simulator.readUntil(Clock::now() + 60s, [](const std::string& line) {
        return line.rfind("{\"ready\"", 0) == 0 || line.rfind("{\"result\"", 0) == 0;
    });
    ASSERT_TRUE(ready && ready->rfind("{\"ready\"", 0) == 0) << (ready ? *ready : "no line from the simulator");

    LoaderEngine engine;
    const auto job = jobImage({{c29test::chipParameter(c29test::Regions::None),
                                globalNote(R"("com_if":"serial")"),
                                loaderNote(R"("id":"XblC29Loader","settings":{"baudrate":[115200]})")}});
    ASSERT_TRUE(engine.prepareJob(job, "socket:127.0.0.1:" + port, 0, "{}")) << engine.errorText;
    EngineRecorder recorder;
    engine.run(recorder.callback());
    ASSERT_TRUE(recorder.waitFor(0, Loader::Failed));
    engine.join();

    const auto reports = recorder.reports();
    const auto finals = std::count_if(reports.begin(), reports.end(),
                                      [](const auto& report) { return report.state != Loader::Running; });
    EXPECT_EQ(finals, 1);
    EXPECT_NE(reports.back().event.find("No response to get chip config."), std::string::npos)
        << reports.back().event;

    // The simulator served the shared requests, then met a command it does not know.
    const auto unknown = simulator.readUntil(Clock::now() + 60s, [](const std::string& line) {
        return line.find("Unknown command: 0x3d") != std::string::npos;
    });
    EXPECT_TRUE(unknown) << "the simulator's lines end without the unknown C29 command";
}

} // namespace
