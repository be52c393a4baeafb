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
    SimulatorSide(const fs::path& home, const fs::path& package)
        : mChannel(uniqueCanChannel()), mErrors(home / ("simulator-" + mChannel + ".err")),
          mSide(home, package, "ipc:server:" + mChannel, {}, {}, mErrors)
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

void expectProgrammedThenInterrupted(const fs::path& home, const fs::path& simulatorPackage,
                                     const fs::path& boardPackage)
{
    SimulatorSide simulator(home, simulatorPackage);
    ASSERT_TRUE(simulator.onTheBus()) << "the simulator's keep-alive counter does not run";
    const pid_t simulatorPid = simulator.side().process().pid();
    CliSide loader(home, boardPackage, "ipc:" + simulator.channel());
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
    TempHome home;
    expectProgrammedThenInterrupted(home.path(), kFixtures / "uds-target.raz", kFixtures / "uds-board.raz");
}

// The board's job in the older generation's form: the engine's conversion gives the loader the Default
// target-access module with the key of its "keys", which the simulator holds too.
TEST(TwoCliCanRun, AnOlderGenerationBoardJobProgramsTheSimulator)
{
    TempHome home;
    expectProgrammedThenInterrupted(home.path(), kFixtures / "uds-target.raz", kFixtures / "uds-board-legacy.raz");
}

// The board of targets_uds.lua in the older generation's form, whose CAN ids dared writes from --ta and --sa,
// and the simulator in the current form, its 29-bit ids given without their flag.
const char* const kTwentyNineBitTargets = R"lua(
local RAZ = {}
local key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F}
local legacyKeys = {0x1021, 0x3243, 0x5465, 0x7687, 0x98A9, 0xBACB, 0xDCED, 0xFE0F}

function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:setCsm(2, 4)
    local bank = chip:addFlash(16, 8, 0):addBank("B0")
    bank:addSector("S0", {0x80000, 0x80FFF}, false)
    bank:addSector("S1", {0x81000, 0x81FFF}, false)
    bank:addSector("S2", {0x82000, 0x82FFF}, false)
    bank:addSector("S3", {0x83000, 0x83FFF}, false)
    db:addChip("F28UDS29", chip)
end

function RAZ.registerTargets(db)
    local board = db:newTarget("F28UDS29")
    board:addGlobalData("com_if", "can")
    board:addGlobalData("smart_sector", true)
    board:addGlobalData("baudrate", "500000")
    board:addGlobalData("target_address", "0x7E0")
    board:addGlobalData("source_address", "0x7E8")
    board:addGlobalData("keys", legacyKeys)
    board:addTopLevelLoader(db:newLoader("JAVA.UDSEncryptedProgramLoader", 0))
    db:addTarget("Uds29Board_can", board)

    local simulator = db:newTarget("F28UDS29")
    simulator:addGlobalData("com_if", "can")
    simulator:addGlobalData("target_access", {module = "DefaultTargetAccess", params = {key = key}})
    local tester = db:newLoader("XcblTester", 0)
    tester["settings"] = {baudrate = {500000}, rxid = {id = 0x18DA10F1, isext = false},
                          txid = {id = 0x18DAF110, isext = false}}
    simulator:addTopLevelLoader(tester)
    db:addTarget("Uds29Target_can", simulator)
end

return RAZ
)lua";

// A 29-bit id without its final "x" is one frame format both ways: the frames sent with it are extended, and
// so are the frames received for it.
TEST(TwoCliCanRun, TwentyNineBitIdsWithoutTheirMarkerProgramTheSimulator)
{
    TempHome home;
    const fs::path tmpdir = home.path() / "tmp";
    fs::create_directories(home.path() / "tvx");
    fs::create_directories(tmpdir);
    std::ofstream(home.path() / "tvx" / "targets_uds29.lua") << kTwentyNineBitTargets;
    const fs::path errors = home.path() / "dared.err";
    for (const char* target : {"Uds29Board_can", "Uds29Target_can"})
    {
        const SideResult built = runTool(home.path(), tmpdir,
                                         {"dared", std::string("--target=") + target, "--ta=0x18DA10F1",
                                          "--sa=0x18DAF110", (kFixtures / "uds-image.hex").string(),
                                          (home.path() / (std::string(target) + ".raz")).string()},
                                         errors);
        ASSERT_EQ(built.status, 0) << readAll(errors);
    }
    expectProgrammedThenInterrupted(home.path(), home.path() / "Uds29Target_can.raz",
                                    home.path() / "Uds29Board_can.raz");
}

TEST(TwoCliCanRun, AnotherKeyIsDenied)
{
    TempHome home;
    SimulatorSide simulator(home.path(), kFixtures / "uds-target.raz");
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
    SimulatorSide simulator(home.path(), kFixtures / "uds-target.raz");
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
