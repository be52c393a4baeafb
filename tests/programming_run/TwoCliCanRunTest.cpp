// Programming over CAN through two tvx-cli processes: one runs the UDS target simulator's package as the
// server of a shared-memory CAN channel, the other programs the board's package through the UDS loader as
// its client. Both use the real engine and plug-ins of bin/.
#include "ChildProcess.h"
#include "TwoCliSides.h"

#include <boost/interprocess/managed_shared_memory.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace can_run
{
namespace
{

namespace fs = boost::filesystem;
namespace bip = boost::interprocess;
using namespace two_cli;

std::string uniqueCanChannel()
{
    static std::atomic<int> counter{0};
    return "tvx-two-cli-can-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

fs::path canSegment(const std::string& channel)
{
    return fs::path("/dev/shm") / ("ipc_can" + channel);
}

// True once the server's keep-alive counter has moved on from a value seen: its bus is on.
bool heartBeatRuns(const std::string& channel)
{
    try
    {
        bip::managed_shared_memory segment(bip::open_only, ("/ipc_can" + channel).c_str());
        const auto* counter = segment.find<std::int32_t>("HeartBeat").first;
        if (!counter)
            return false;
        const auto first = *static_cast<const volatile std::int32_t*>(counter);
        const auto end = Clock::now() + 2s;
        while (Clock::now() < end)
        {
            const auto now = *static_cast<const volatile std::int32_t*>(counter);
            if (now >= 0 && now != first)
                return true;
            std::this_thread::sleep_for(5ms);
        }
    }
    catch (const std::exception&)
    {
    }
    return false;
}

std::string readAll(const fs::path& file)
{
    std::ifstream stream(file.string());
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// "address length" of each segment srec_info lists for the image, in hex, lower case, no leading zeros.
std::vector<std::string> srecInfoSegments(const fs::path& image)
{
    ChildProcess info({"/usr/bin/srec_info", image.string(), "-intel"});
    std::vector<std::string> segments;
    static const std::regex range(R"(([0-9A-Fa-f]+) - ([0-9A-Fa-f]+))");
    while (const auto line = info.readLine(Clock::now() + kRunLimit))
    {
        std::smatch match;
        if (!std::regex_search(*line, match, range))
            continue;
        const auto first = std::stoul(match[1].str(), nullptr, 16);
        const auto last = std::stoul(match[2].str(), nullptr, 16);
        std::ostringstream text;
        text << std::hex << first << " " << (last - first + 1);
        segments.push_back(text.str());
    }
    info.wait(Clock::now() + kRunLimit);
    return segments;
}

// "address length" of each "Transfer started at address: 0x… of length: 0x…" line, in hex.
std::vector<std::string> transfersOf(const std::string& errors)
{
    std::vector<std::string> transfers;
    static const std::regex line(R"(Transfer started at address: 0x([0-9A-Fa-f]+) of length: 0x([0-9A-Fa-f]+))");
    for (auto it = std::sregex_iterator(errors.begin(), errors.end(), line); it != std::sregex_iterator(); ++it)
    {
        std::ostringstream text;
        text << std::hex << std::stoul((*it)[1].str(), nullptr, 16) << " " << std::stoul((*it)[2].str(), nullptr, 16);
        transfers.push_back(text.str());
    }
    return transfers;
}

// The simulator on the server end of a fresh channel, with its standard error in a file; started() once
// its bus is on.
class SimulatorSide
{
public:
    SimulatorSide(const fs::path& home, const std::string& package)
        : mChannel(uniqueCanChannel()), mErrors(home / ("simulator-" + mChannel + ".err")),
          mSide(home, kFixtures / package, "ipc:server:" + mChannel, {}, {}, mErrors)
    {
    }
    ~SimulatorSide()
    {
        // A killed server leaves its segment behind.
        bip::shared_memory_object::remove(("/ipc_can" + mChannel).c_str());
    }

    bool onTheBus()
    {
        const pid_t pid = mSide.process().pid();
        return mSide.started() &&
               waitUntil([&] { return pathExists(canSegment(mChannel)); }, [&] { return running(pid); }) &&
               waitUntil([&] { return heartBeatRuns(mChannel); }, [&] { return running(pid); });
    }
    const std::string& channel() const { return mChannel; }
    CliSide& side() { return mSide; }
    std::string errors() const { return readAll(mErrors); }

private:
    std::string mChannel;
    fs::path mErrors;
    CliSide mSide;
};

void expectProgrammedThenInterrupted(const std::string& simulatorPackage, const std::string& boardPackage)
{
    TempHome home;
    SimulatorSide simulator(home.path(), simulatorPackage);
    ASSERT_TRUE(simulator.onTheBus()) << "the simulator's keep-alive counter does not run";
    const pid_t simulatorPid = simulator.side().process().pid();
    CliSide loader(home.path(), kFixtures / boardPackage, "ipc:" + simulator.channel());
    ASSERT_TRUE(loader.started());
    const SideResult loaderResult = loader.finish();

    EXPECT_EQ(loaderResult.status, 0) << loaderResult.text() << simulator.errors();
    ASSERT_FALSE(loaderResult.lines.empty());
    EXPECT_EQ(loaderResult.lines.back(), "$Done$ @1@") << loaderResult.text();
    EXPECT_THAT(stagesOf(progressLines(loaderResult)),
                ::testing::ElementsAre("AccessingTarget", "ErasingFlash", "Programming", "Finalizing", "Done"))
        << loaderResult.text();
    expectWholePercents(loaderResult, "loader side");

    // The simulator serves on until it is interrupted.
    EXPECT_TRUE(running(simulatorPid));
    simulator.side().process().signal(SIGINT);
    const SideResult simulatorResult = simulator.side().finish();
    EXPECT_EQ(simulatorResult.status, 130) << simulatorResult.text();
    const auto segments = srecInfoSegments(kFixtures / "uds-image.hex");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(transfersOf(simulator.errors()), segments) << simulator.errors();
    EXPECT_FALSE(pathExists(canSegment(simulator.channel()))) << "the server's segment is gone with it";
    EXPECT_TRUE(gone(simulatorPid));
}

TEST(TwoCliCanRun, CurrentFormJobsProgramTheSimulator)
{
    expectProgrammedThenInterrupted("uds-target.raz", "uds-board.raz");
}

// The board's job in the older generation's form: the engine's conversion gives the loader the Default
// target-access module with the key of its "keys", which the simulator holds too.
TEST(TwoCliCanRun, AnOlderGenerationBoardJobProgramsTheSimulator)
{
    expectProgrammedThenInterrupted("uds-target.raz", "uds-board-legacy.raz");
}

TEST(TwoCliCanRun, AnotherKeyIsDenied)
{
    TempHome home;
    SimulatorSide simulator(home.path(), "uds-target.raz");
    ASSERT_TRUE(simulator.onTheBus());
    CliSide loader(home.path(), kFixtures / "uds-board-other-key.raz", "ipc:" + simulator.channel());
    const SideResult result = loader.finish();
    EXPECT_EQ(result.status, 6) << result.text();
    ASSERT_FALSE(result.lines.empty());
    EXPECT_THAT(result.lines.back(), ::testing::HasSubstr("Security access denied.")) << result.text();
    expectInterruptEnds(simulator.side());
}

TEST(TwoCliCanRun, SimulatorKilledMidRunIsALinkFailure)
{
    TempHome home;
    SimulatorSide simulator(home.path(), "uds-target.raz");
    ASSERT_TRUE(simulator.onTheBus());
    const pid_t simulatorPid = simulator.side().process().pid();
    CliSide loader(home.path(), kFixtures / "uds-board.raz", "ipc:" + simulator.channel());
    const pid_t loaderPid = loader.process().pid();
    // Held as soon as the loader programs, so that the run cannot end before the kill.
    const auto programming = loader.process().readUntil(
        Clock::now() + kRunLimit, [](const std::string& line) { return line.rfind("$Programming$", 0) == 0; });
    simulator.side().process().signal(SIGSTOP);
    ASSERT_TRUE(programming.has_value()) << "the loader never programmed";
    simulator.side().process().signal(SIGKILL);
    EXPECT_EQ(simulator.side().finish().status, 128 + SIGKILL);

    const SideResult result = loader.finish();
    EXPECT_EQ(result.status, 5) << result.text();
    EXPECT_TRUE(gone(simulatorPid));
    EXPECT_TRUE(gone(loaderPid));
}

} // namespace
} // namespace can_run
