// Whole programming runs: the engine library, loaded as the tools load it, programs the package of
// tests/data/programming into the XBL target simulator, which runs in a host process of its own on the
// other end of a loopback TCP port or a shared-memory channel.
#include "../torvex/impl/EngineTestSupport.h"
#include "ChildProcess.h"
#include "ProgramRequests.h"
#include "RecordingRelay.h"
#include "comm/ra_packet/RaPacketCodec.h"
#include "core/RazBuilder.h"
#include "image/JsonParse.h"

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gmock/gmock.h>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine
{
namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = ChildProcess::Clock;

const fs::path kFixtures = fs::path(TVX_TEST_DATA_DIR) / "programming";
const fs::path kTools = fs::path(TVX_TOOLS_BIN_DIR);
constexpr int32_t kToolMode = 16;
// Generous bounds for a loaded machine; a healthy run takes well under a second.
constexpr auto kRunLimit = 120s;

// Runs a shell command and returns what it wrote to standard output. Standard error is captured
// only when the command redirects it, as the srec_cat call does.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t count = 0;
    // Appends by count, since the output may hold zero bytes and the buffer has no terminator.
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
    // pclose waits for the command and returns its wait status, so 0 means a normal exit with
    // status 0. A failure is recorded but the output so far still goes back.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

// One action_feedback record in plain types. `link` stays empty when the record has no such
// member, which keeps "not reported" apart from false.
struct Feedback
{
    std::string text;
    double progress = 0;
    std::string error;
    std::optional<bool> link;
    // A record ends the job when its progress is exactly 1.0 or it carries an error text; 0.99
    // without an error does not.
    bool final() const { return progress == 1.0 || !error.empty(); }
};

// Flattens the record lists into one sequence, keeping their order: a list of two records followed
// by a list of one gives three entries.
std::vector<Feedback> feedbackOf(const std::vector<std::string>& lists)
{
    std::vector<Feedback> out;
    for (const auto& list : lists)
    {
        rapidjson::Document document;
        EXPECT_TRUE(parseJson(document, list) && document.IsArray()) << list;
        // EXPECT_TRUE above does not leave the function, and GetArray may only be called on an
        // array, so a bad list is skipped here after its failure was recorded.
        if (!document.IsArray())
            continue;
        for (const auto& record : document.GetArray())
        {
            EXPECT_EQ(std::string(record["key"].GetString()), "action_feedback") << list;
            const auto& val = record["val"];
            // The explicit lengths keep a text whole even when it holds a zero character.
            Feedback feedback{std::string(val["text"].GetString(), val["text"].GetStringLength()),
                              val["progress"].GetDouble(),
                              std::string(val["error"].GetString(), val["error"].GetStringLength()), std::nullopt};
            if (val.HasMember("link"))
                feedback.link = val["link"].GetBool();
            out.push_back(feedback);
        }
    }
    return out;
}

// Every record list is JSON to python3's reader as well.
void expectValidJson(const std::vector<std::string>& lists, const fs::path& directory)
{
    // Each list takes one line of the file, because the Python program parses line by line.
    const fs::path file = directory / "records.jsonl";
    std::string lines;
    for (const auto& list : lists)
        lines += list + "\n";
    writeFile(file, lines);
    // The \n in this literal reaches Python as a real line break inside the shell's single quotes.
    // It is needed because a for statement cannot follow an import on the same line.
    run("/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"): json.loads(l)' '" +
        file.string() + "'");
}

// Waits for the job's final record (with a watchdog), then a while for anything that would follow it.
std::vector<std::string> waitForFinal(const RecordCollector& job)
{
    // `seen` counts the lists already examined, so each one is parsed here once. The one-second
    // waits let the loop look at the deadline again even when no record comes.
    const auto deadline = Clock::now() + kRunLimit;
    size_t seen = 0;
    bool ended = false;
    while (!ended && Clock::now() < deadline)
    {
        job.waitFor(seen + 1, 1s);
        const auto lists = job.records();
        for (; seen < lists.size(); ++seen)
            for (const auto& feedback : feedbackOf({lists[seen]}))
                ended = ended || feedback.final();
    }
    EXPECT_TRUE(ended) << "no final record within the watchdog's limit";
    // A record sent after the final one has this long to arrive. It is then part of the returned
    // lists, where the callers' checks on the number of final records can see it.
    std::this_thread::sleep_for(300ms);
    return job.records();
}

// The stage texts in order, each once.
std::vector<std::string> stagesOf(const std::vector<Feedback>& records)
{
    // Feedback texts outside this set are other messages and do not count as stages.
    static const std::set<std::string> names = {"Idle", "Pinging", "DownloadingKernel", "AccessingTarget",
        "ErasingFlash", "Programming", "Finalizing", "Done", "Error"};
    std::vector<std::string> stages;
    // Only repeats in a row are dropped: Programming, Programming, Finalizing gives two stages,
    // while a stage that came back later would be listed again and break the expected order.
    for (const auto& record : records)
        if (names.count(record.text) && (stages.empty() || stages.back() != record.text))
            stages.push_back(record.text);
    return stages;
}

// One final record, the last, with progress 1.0 and no error; the stages of an erasing XBL job.
void expectCompleted(const std::vector<std::string>& lists, const fs::path& directory)
{
    expectValidJson(lists, directory);
    const auto records = feedbackOf(lists);
    // Stops here on an empty list, because back() below needs at least one record.
    ASSERT_FALSE(records.empty());
    int finals = 0;
    for (const auto& record : records)
        finals += record.final() ? 1 : 0;
    // Exactly one final record, together with the last one being final, means that nothing
    // followed the end of the job.
    EXPECT_EQ(finals, 1);
    EXPECT_TRUE(records.back().final());
    EXPECT_EQ(records.back().progress, 1.0);
    EXPECT_EQ(records.back().error, "");
    EXPECT_THAT(stagesOf(records), ElementsAre("AccessingTarget", "ErasingFlash", "Programming", "Finalizing", "Done"));
}

// The simulator's host process on a server port.
class Simulator
{
public:
    // Starts the host with the package it simulates and the port it serves. A failed start shows
    // up in ready(), so call that before anything connects to the port.
    explicit Simulator(const std::string& serverPort, const fs::path& package = kFixtures / "xbl-target.raz")
        : mProcess({(kTools / "tvx-xbl-target").string(), package.string(), serverPort, "120"})
    {
    }

    // True once the host opened its port.
    bool ready()
    {
        if (!mProcess.started())
        {
            ADD_FAILURE() << mProcess.startError();
            return false;
        }
        // A result line also ends the wait: the host then finished without becoming ready, and the
        // test fails at once with that line instead of sitting out the minute.
        const auto line = mProcess.readUntil(Clock::now() + 60s, [](const std::string& text) {
            return text.rfind("{\"ready\"", 0) == 0 || text.rfind("{\"result\"", 0) == 0;
        });
        EXPECT_TRUE(line && line->rfind("{\"ready\"", 0) == 0) << (line ? *line : "no line from the simulator");
        return line && line->rfind("{\"ready\"", 0) == 0;
    }

    // Reads the rest of the output and waits for the end; the exit status (-1 when it ended otherwise or
    // not at all).
    int finish()
    {
        // Reads on until no further line comes, with a fresh 60 seconds for each. The tests look
        // at reports() and output() after this, when the host's last lines are in.
        while (mProcess.readLine(Clock::now() + 60s))
        {
        }
        const auto status = mProcess.wait(Clock::now() + 60s);
        EXPECT_TRUE(status) << "the simulator's host did not end";
        if (status)
        {
            // An ended process keeps its /proc entry until its parent has collected it, so a
            // missing entry shows that the wait did so.
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(mProcess.pid()))) << "the host was reaped";
        }
        // Death by a signal has no exit status and returns -1 below, so the signal's number is
        // kept for output().
        if (status && WIFSIGNALED(*status))
            mEndedBy = "(ended by signal " + std::to_string(WTERMSIG(*status)) + ")\n";
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // The reports the host wrote, as JSON objects' texts.
    std::vector<std::string> reports() const
    {
        // Keeps the lines that start with a state member; the ready and result lines are left out.
        std::vector<std::string> out;
        for (const auto& line : mProcess.lines())
            if (line.rfind("{\"state\"", 0) == 0)
                out.push_back(line);
        return out;
    }

    // Everything read from the host so far, plus the signal note that finish() may have added.
    // Tests print it when an exit status is not the expected one.
    std::string output() const
    {
        std::string text;
        for (const auto& line : mProcess.lines())
            text += line + "\n";
        return text + mEndedBy;
    }

    // For tests that signal the host themselves or need its process id.
    ChildProcess& process() { return mProcess; }

private:
    ChildProcess mProcess;
    std::string mEndedBy; // a failure's message names the signal that ended the host
};

// Opens the package, selects its one configuration, sets the port, prepares and performs "program".
void startProgram(Torvex& engine, const fs::path& package, const std::string& port, const RecordCollector& job)
{
    // A failed ASSERT only returns from this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(engine.openFile(package.string(), ""), 0) << engine.getLastError();
    std::map<std::string, std::vector<std::string>> configurations;
    ASSERT_EQ(engine.getConfigurations(configurations), 0) << engine.getLastError();
    // The package must offer exactly one interface with exactly one configuration, which makes
    // begin() and front() below the only choice.
    ASSERT_EQ(configurations.size(), 1u);
    ASSERT_EQ(configurations.begin()->second.size(), 1u);
    ASSERT_EQ(engine.setComInterface(configurations.begin()->first, configurations.begin()->second.front()), 0)
        << engine.getLastError();
    engine.setPort(port);
    std::string output;
    ASSERT_EQ(engine.prepareAction("program", output), 0) << engine.getLastError();
    // The job goes on after this returns. Its records arrive through the callback of `job`, and
    // the tests then wait on those records or on the relay.
    ASSERT_EQ(engine.performAction(job.callback()), 0);
}

// Loads the engine, enables it with `host` as the receiver of its own records, and activates it.
// Job records go to a separate collector. Returns null when the library did not load, so callers
// check that before use; each test calls disable() when it is done.
Torvex* enabledEngine(const RecordCollector& host)
{
    Torvex* engine = loadEngine();
    if (engine == nullptr)
        return nullptr;
    EXPECT_EQ(engine->enable(kToolMode, host.callback()), 0);
    std::string catalogue;
    EXPECT_EQ(engine->activate(0, catalogue), 0);
    return engine;
}

// The requests in the relayed bytes, each as its payload bytes.
std::vector<std::vector<std::uint8_t>> decodeRequests(const RecordingRelay::Bytes& bytes)
{
    std::vector<std::vector<std::uint8_t>> requests;
    // decode() takes one byte at a time and returns true when that byte completes a frame. Bytes
    // of a frame cut off at the end therefore add no request.
    auto decoder = std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
    for (const auto byte : bytes)
    {
        boost::shared_ptr<PacketDataUnit> unit;
        unsigned short rawRemaining = 0;
        int errors = 0;
        if (!decoder->decode(byte, unit, rawRemaining, errors))
            continue;
        requests.push_back(unit->mData);
        // A fresh decoder for each frame, so that nothing of the finished one carries over into
        // the next.
        decoder = std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
    }
    return requests;
}

// Reads the image straight from the package, as the expected side of the comparisons. Callers
// check the pointer before they use it.
boost::shared_ptr<ProgData> packageImage(const fs::path& package)
{
    boost::shared_ptr<ProgData> image;
    EXPECT_TRUE(RazBuilder::getProgDataFromRaz(package, "", "", image)) << RazBuilder::mStaticErrorString;
    return image;
}

// The process id keeps test processes running side by side apart, and the counter does so for
// calls within one process: process 4321 gets tvx-run-4321-0, then tvx-run-4321-1.
std::string uniqueChannelName()
{
    static std::atomic<int> counter{0};
    return "tvx-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Linux shows POSIX shared memory objects as files under /dev/shm. The channel name follows the
// prefix directly, as in ipc_serialtvx-run-4321-0.
bool sharedMemoryObjectExists(const std::string& channel)
{
    struct stat status;
    return ::stat(("/dev/shm/ipc_serial" + channel).c_str(), &status) == 0;
}

// The names of this process's threads that belong to a loader engine's run.
std::vector<std::string> jobThreads()
{
    // Linux has one directory per thread under /proc/self/task, with the thread's name in its comm
    // file. Names are cut to 15 characters there, which is why the prefixes below end in
    // "IoServic".
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return names;
    while (const dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        // A thread may end between the directory read and this open. The name then stays empty and
        // matches neither prefix.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("Engine IoServic", 0) == 0 || name.rfind("Loader IoServic", 0) == 0)
            names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

// After a job ended, its threads end on their own; the watchdog bounds the wait.
void expectJobThreadsEnd()
{
    const auto deadline = Clock::now() + 60s;
    while (!jobThreads().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Looks once more after the loop, so a timeout fails with the names of the threads still
    // running.
    EXPECT_THAT(jobThreads(), ::testing::IsEmpty());
}

// Puts a recording relay between engine and simulator, then checks the recorded requests twice:
// against the image that the builder makes of the package, and against the source hex file as
// srec_cat reads it.
TEST(ProgrammingRun, TcpRouteProgramsThePackageImage)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        PortReservation reservation;
        ASSERT_NE(reservation.port(), 0);
        Simulator simulator("socket:SERVER:" + std::to_string(reservation.port()));
        ASSERT_TRUE(simulator.ready());
        // The relay listens on a port of its own and passes data on to the simulator's. The engine
        // is given the relay's port below; with the reserved one it would bypass the recording.
        RecordingRelay relay(reservation.port());
        ASSERT_NE(relay.port(), 0);

        RecordCollector host;
        Torvex* engine = enabledEngine(host);
        ASSERT_NE(engine, nullptr);
        RecordCollector job;
        ASSERT_NO_FATAL_FAILURE(startProgram(*engine, kFixtures / "xbl-board.raz",
                                             "socket:127.0.0.1:" + std::to_string(relay.port()), job));
        const auto lists = waitForFinal(job);
        expectCompleted(lists, work.path());
        EXPECT_EQ(simulator.finish(), 0) << simulator.output();
        EXPECT_THAT(simulator.output(), HasSubstr("{\"result\":\"Completed\"}"));
        engine->disable();
        expectJobThreadsEnd();
        EXPECT_EQ(relay.error(), "");

        // The program requests, put back together, are the package's image.
        ProgData::SegmentMap programmed;
        // `requests`, `longest` and `lastAddress` gather facts about the blocks while `programmed`
        // joins their data into segments.
        std::size_t requests = 0;
        std::size_t longest = 0;
        unsigned lastAddress = 0;
        for (const auto& payload : decodeRequests(relay.towardsTarget()))
        {
            if (!isProgramRequest(payload))
                continue;
            // The address is big-endian: the bytes 00 01 02 00 give 0x00010200. Data starts right
            // after it, at offset 6.
            const unsigned address = unsigned(payload[2]) << 24 | unsigned(payload[3]) << 16 |
                                     unsigned(payload[4]) << 8 | unsigned(payload[5]);
            EXPECT_TRUE(requests == 0 || address > lastAddress) << "blocks go out in ascending order";
            lastAddress = address;
            ++requests;
            const std::vector<std::uint8_t> data(payload.begin() + 6, payload.end());
            longest = std::max(longest, data.size());
            // A block that starts where the last segment ends extends it: 256 bytes at 0x1000
            // followed by a block at 0x1100 become one segment, while a block at 0x1300 would open
            // a new one. Looking at the last segment is enough because the addresses ascend.
            auto previous = programmed.empty() ? programmed.end() : std::prev(programmed.end());
            if (previous != programmed.end() && previous->first + previous->second.size() == address)
                previous->second.insert(previous->second.end(), data.begin(), data.end());
            else
                programmed[address] = data;
        }
        EXPECT_GT(requests, 2u);
        EXPECT_EQ(longest, 256u) << "the kernel's long program blocks";
        const auto image = packageImage(kFixtures / "xbl-board.raz");
        ASSERT_TRUE(image);
        // Map equality compares start addresses as well as bytes, so this holds only because
        // adjoining blocks were joined above.
        EXPECT_TRUE(programmed == image->mSegments) << "the programmed bytes are the package's image";

        // Each byte of the source hex sits at its address; the rest is the builder's 0xFF padding. A byte
        // is the hex's own where srec_cat's two fills of the holes agree.
        ASSERT_FALSE(programmed.empty());
        // `bottom` is the first programmed address and `top` is one past the last, so top - bottom
        // counts gaps between segments too.
        const unsigned bottom = programmed.begin()->first;
        const unsigned top =
            std::prev(programmed.end())->first + unsigned(std::prev(programmed.end())->second.size());
        // Writes the hex file as a flat binary with its holes filled by the given byte. The range
        // limits the fill to the programmed span and the offset moves `bottom` to 0, so the byte
        // at index i belongs to address bottom + i. For 0x8000 to 0x8200 the text is "0x8000
        // 0x8200 -offset -0x8000".
        const auto binary = [&](const char* fill) {
            const fs::path file = work.path() / (std::string("image-") + fill + ".bin");
            char range[64];
            std::snprintf(range, sizeof(range), "0x%X 0x%X -offset -0x%X", bottom, top, bottom);
            run("srec_cat '" + (kFixtures / "image.hex").string() + "' -intel -fill " + fill + " " + range +
                " -o '" + file.string() + "' -binary 2>&1");
            return readFile(file);
        };
        const std::string zeros = binary("0x00");
        const std::string ones = binary("0xFF");
        // Both files must cover the whole span, since the loop below indexes them by address -
        // bottom.
        ASSERT_EQ(zeros.size(), top - bottom);
        ASSERT_EQ(ones.size(), top - bottom);
        std::size_t hexBytes = 0;
        std::size_t padding = 0;
        for (unsigned address = bottom; address < top; ++address)
        {
            const std::size_t at = address - bottom;
            // A hole reads 0x00 in one file and 0xFF in the other, while a byte from the hex reads
            // the same in both, even when its value is 0x00 or 0xFF.
            const bool fromHex = zeros[at] == ones[at];
            // upper_bound finds the first segment that starts after the address, so the one before
            // it is the only one that can hold the address. It exists because the loop starts at
            // the first segment's own address.
            const auto segment = std::prev(programmed.upper_bound(address));
            const bool isProgrammed = address - segment->first < segment->second.size();
            if (fromHex)
            {
                ++hexBytes;
                ASSERT_TRUE(isProgrammed)
                    << std::hex << "0x" << address << " of the hex was not programmed";
                // The cast matters where char is signed: 0xFF would otherwise compare as -1.
                ASSERT_EQ(segment->second[address - segment->first], std::uint8_t(zeros[at]))
                    << std::hex << address;
            }
            else if (isProgrammed)
            {
                ++padding;
                ASSERT_EQ(segment->second[address - segment->first], 0xFF) << std::hex << address;
            }
        }
        // The two counts keep the loop from passing without having compared anything: it must have
        // met 4096 hex bytes and at least one byte of padding.
        EXPECT_EQ(hexBytes, 4096u);
        EXPECT_GT(padding, 0u);
    });
}

// Compares the simulator's own reports of programmed blocks with the blocks the package's image
// splits into, and follows the channel's shared memory object from creation to removal.
TEST(ProgrammingRun, SharedMemoryRouteReportsTheBlocksOnBothSides)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        const std::string channel = uniqueChannelName();
        Simulator simulator("ipc:server:" + channel);
        ASSERT_TRUE(simulator.ready());
        EXPECT_TRUE(sharedMemoryObjectExists(channel));

        RecordCollector host;
        Torvex* engine = enabledEngine(host);
        ASSERT_NE(engine, nullptr);
        RecordCollector job;
        ASSERT_NO_FATAL_FAILURE(startProgram(*engine, kFixtures / "xbl-board.raz", "ipc:" + channel, job));
        expectCompleted(waitForFinal(job), work.path());
        EXPECT_EQ(simulator.finish(), 0) << simulator.output();
        engine->disable();
        expectJobThreadsEnd();

        // The simulator saw the image's 256-byte blocks in order; the last one completes the programming.
        const auto image = packageImage(kFixtures / "xbl-board.raz");
        ASSERT_TRUE(image);
        ProgData::SegmentMap blocks;
        // Splits the image into blocks of at most 256 bytes, keyed by address, which gives the
        // order in which the reports are expected.
        ASSERT_TRUE(image->getBinaryDataForProgramming(256, blocks, false));
        ASSERT_GT(blocks.size(), 2u);
        std::vector<std::string> expected;
        // The last block is left out because the completion report stands in its place: three
        // blocks give two address entries and then "completed".
        for (auto block = blocks.begin(); block != std::prev(blocks.end()); ++block)
            expected.push_back("{\"address\":" + std::to_string(block->first) +
                               ",\"len\":" + std::to_string(block->second.size()) + "}");
        expected.push_back("completed");
        std::vector<std::string> seen;
        // Only the two kinds of programming event are kept; other reports from the host are passed
        // over. Both sides use the same text form, so a mismatch prints readably.
        for (const auto& report : simulator.reports())
        {
            rapidjson::Document document;
            ASSERT_TRUE(parseJson(document, report)) << report;
            const std::string event = document["event"].GetString();
            if (event == "SomeMemoryProgrammed")
                seen.push_back("{\"address\":" + std::to_string(document["data"]["address"].GetInt()) +
                               ",\"len\":" + std::to_string(document["data"]["len"].GetInt()) + "}");
            else if (event == "MemoryProgrammingCompleted")
                seen.push_back("completed");
        }
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(sharedMemoryObjectExists(channel)) << "the channel's object is gone with its server";
    });
}

// The engine is enabled once and disabled once, while each round has a new port, simulator and
// record collector. A job that left state behind in the engine would show in the next round.
TEST(ProgrammingRun, OneEngineRunsThreeJobs)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        Torvex* engine = enabledEngine(host);
        ASSERT_NE(engine, nullptr);
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE("run " + std::to_string(round + 1));
            PortReservation reservation;
            Simulator simulator("socket:SERVER:" + std::to_string(reservation.port()));
            ASSERT_TRUE(simulator.ready());
            RecordCollector job;
            ASSERT_NO_FATAL_FAILURE(startProgram(*engine, kFixtures / "xbl-board.raz",
                                                 "socket:127.0.0.1:" + std::to_string(reservation.port()),
                                                 job));
            expectCompleted(waitForFinal(job), work.path());
            EXPECT_EQ(simulator.finish(), 0) << simulator.output();
        }
        engine->disable();
        expectJobThreadsEnd();
    });
}

// The relay's hold fixes the moment of the cancel: one program request has gone through and the
// next gets no answer, so the job cannot finish first.
TEST(ProgrammingRun, CancelInTheMiddleOfProgrammingLeavesNothingBehind)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        PortReservation reservation;
        auto simulator = std::make_unique<Simulator>("socket:SERVER:" + std::to_string(reservation.port()));
        ASSERT_TRUE(simulator->ready());
        // Saved now, because the last check needs the id after the simulator object is gone.
        const pid_t simulatorPid = simulator->process().pid();
        RecordingRelay relay(reservation.port(), afterFirstProgramRequest());

        RecordCollector host;
        Torvex* engine = enabledEngine(host);
        ASSERT_NE(engine, nullptr);
        RecordCollector job;
        ASSERT_NO_FATAL_FAILURE(startProgram(*engine, kFixtures / "xbl-board.raz",
                                             "socket:127.0.0.1:" + std::to_string(relay.port()), job));
        ASSERT_TRUE(relay.waitForHold(60s)) << "no program request reached the simulator";

        engine->cancelAction();
        // Looks once without polling, unlike expectJobThreadsEnd, because the cancel itself has to
        // wait for the threads.
        EXPECT_THAT(jobThreads(), ::testing::IsEmpty())
            << "the job's threads ended before the cancel returned";
        // Taken after the cancel returned and compared again half a second later, so a late record
        // would show as a difference.
        const auto atCancel = job.records();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(job.records(), atCancel) << "no record follows the cancel";
        // A cancelled job reports neither completion nor an error.
        for (const auto& record : feedbackOf(atCancel))
            EXPECT_FALSE(record.final()) << record.text << record.error;
        engine->disable();

        // The simulator waits for requests without a limit; its host ends on a stop signal.
        simulator->process().signal(SIGTERM);
        // The host exits with status 3 after a stop signal, against 0 for a completed run and 1
        // for a failed one in the other tests.
        EXPECT_EQ(simulator->finish(), 3) << simulator->output();
        simulator.reset();
        // Signal 0 delivers nothing and only asks whether the process exists. An ended but
        // uncollected process would still be found.
        EXPECT_NE(::kill(simulatorPid, 0), 0) << "the simulator's host is gone, reaped";
    });
}

// Cancels a job whose peer is stopped, then checks that the channel's object and the host process
// are both gone.
TEST(ProgrammingRun, CancelOverSharedMemoryRemovesTheChannel)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        const std::string channel = uniqueChannelName();
        auto simulator = std::make_unique<Simulator>("ipc:server:" + channel);
        ASSERT_TRUE(simulator->ready());
        const pid_t simulatorPid = simulator->process().pid();
        // A stopped simulator answers nothing: the job waits for its first reply until cancelled.
        simulator->process().signal(SIGSTOP);

        RecordCollector host;
        Torvex* engine = enabledEngine(host);
        ASSERT_NE(engine, nullptr);
        RecordCollector job;
        ASSERT_NO_FATAL_FAILURE(startProgram(*engine, kFixtures / "xbl-board.raz", "ipc:" + channel, job));
        engine->cancelAction();
        EXPECT_THAT(jobThreads(), ::testing::IsEmpty());
        engine->disable();

        // A stopped process does not act on SIGTERM until it is continued. Sending it before
        // SIGCONT means it is already pending when the host wakes.
        simulator->process().signal(SIGTERM);
        simulator->process().signal(SIGCONT);
        EXPECT_EQ(simulator->finish(), 3) << simulator->output();
        simulator.reset();
        EXPECT_FALSE(sharedMemoryObjectExists(channel));
        EXPECT_NE(::kill(simulatorPid, 0), 0);
    });
}

// Kills the host while the relay holds the run after its first program request, so the job has to
// end through the loss of its peer and not through a reply.
TEST(ProgrammingRun, SimulatorKilledMidRunEndsWithALinkError)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        PortReservation reservation;
        Simulator simulator("socket:SERVER:" + std::to_string(reservation.port()));
        ASSERT_TRUE(simulator.ready());
        RecordingRelay relay(reservation.port(), afterFirstProgramRequest());

        RecordCollector host;
        Torvex* engine = enabledEngine(host);
        ASSERT_NE(engine, nullptr);
        RecordCollector job;
        ASSERT_NO_FATAL_FAILURE(startProgram(*engine, kFixtures / "xbl-board.raz",
                                             "socket:127.0.0.1:" + std::to_string(relay.port()), job));
        ASSERT_TRUE(relay.waitForHold(60s));
        simulator.process().signal(SIGKILL);
        // Collects the host and confirms that the signal ended it, before the job's outcome is
        // judged.
        const auto status = simulator.process().wait(Clock::now() + 60s);
        ASSERT_TRUE(status && WIFSIGNALED(*status));

        const auto lists = waitForFinal(job);
        expectValidJson(lists, work.path());
        const auto records = feedbackOf(lists);
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().error, "");
        // The final record must mark the error as one of the link. Comparing with an optional also
        // fails when the member is absent.
        EXPECT_EQ(records.back().link, std::optional<bool>(true)) << records.back().error;
        int finals = 0;
        for (const auto& record : records)
            finals += record.final() ? 1 : 0;
        EXPECT_EQ(finals, 1);
        engine->disable();
        expectJobThreadsEnd();
    });
}

// Uses a package with two rates, whose run the simulator ends with an unknown command error.
// Engine and simulator must each report the failure.
TEST(ProgrammingRun, RateChangeRefusedBySimulatorFailsBothSides)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        PortReservation reservation;
        Simulator simulator("socket:SERVER:" + std::to_string(reservation.port()));
        ASSERT_TRUE(simulator.ready());

        RecordCollector host;
        Torvex* engine = enabledEngine(host);
        ASSERT_NE(engine, nullptr);
        RecordCollector job;
        ASSERT_NO_FATAL_FAILURE(startProgram(*engine, kFixtures / "xbl-board-two-rates.raz",
                                             "socket:127.0.0.1:" + std::to_string(reservation.port()),
                                             job));
        const auto lists = waitForFinal(job);
        expectValidJson(lists, work.path());
        const auto records = feedbackOf(lists);
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().error, "");
        int finals = 0;
        for (const auto& record : records)
            finals += record.final() ? 1 : 0;
        // A failed job also ends with a single final record, here the one that carries the error.
        EXPECT_EQ(finals, 1);
        engine->disable();
        expectJobThreadsEnd();

        // Exit status 1 marks the failed run. It is read before reports() so that the host's last
        // report, which names the refused command, is in.
        EXPECT_EQ(simulator.finish(), 1) << simulator.output();
        const auto reports = simulator.reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_THAT(reports.back(), HasSubstr("\"state\":\"Failed\""));
        EXPECT_THAT(reports.back(), HasSubstr("Unknown command: 0x1"));
    });
}

} // namespace
} // namespace engine
