// The server action: preparation failures with their classes, and the run with its log relay, on the
// simulated target in this process.
#include "gdb/action/GdbServerAction.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace gdb_server_action_cases
{

// Byte-wide and little-endian, and good in itself, so a row that uses it fails for its probe text.
// The run tests below start with it too.
const std::string kSimChip = R"({"chip":{"architecture":{"type":"29h850","data_width_bytes":1,)"
                             R"("is_little_endian":true}}})";

struct PrepareCase
{
    const char* name;
    std::string emuPort;
    std::string options;
    // The table expects 1 where the server options, the settings or the chip definition cannot be
    // parsed, and 5 where the probe argument is refused. CoreBeyond32Bits sits between them: its
    // bad number stands in the probe argument, but it fails with the settings and so gives 1.
    int kind;
    std::string error;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of a dump of the struct's bytes.
void PrintTo(const PrepareCase& each, std::ostream* out)
{
    *out << each.name;
}

class ActionPrepare : public ::testing::TestWithParam<PrepareCase>
{
};

TEST_P(ActionPrepare, FailsWithItsClassAndText)
{
    const auto& each = GetParam();
    GdbServerAction action;
    EXPECT_FALSE(action.prepareToRun(each.emuPort, 0, false, each.options));
    EXPECT_EQ(action.errorKind, each.kind);
    EXPECT_EQ(action.errorString, each.error);
    EXPECT_FALSE(action.isTargetHalted()) << "no adapter is held after a failure";
}

// Expected where a bracket or brace stands outside a closing options object: in the name itself,
// or before the colon that starts the options.
const std::string kOneObject =
    "Port options must be one JSON object at the end of the probe argument, such as xds110:{\"core\":3}.";

// Rows that look alike differ in one point. An unfinished object and a complete array give the
// same text, because the options must be an object. 3.0 is refused although its value is whole,
// since JSON reads it as a real, while 4294967296 is an integer but one more than 32 bits can
// hold. The lambda turns the row names into test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionPrepare,
    ::testing::Values(
        PrepareCase{"OptionsNotJson", "sim", "{", 1, "Server options parse error."},
        PrepareCase{"OptionsAnArray", "sim", "[]", 1, "Server options parse error."},
        PrepareCase{"BracketInName", "xds[110", kSimChip, 5, kOneObject},
        PrepareCase{"BraceBeforeOptions", "x}ds:{\"core\":1}", kSimChip, 5, kOneObject},
        PrepareCase{"UnclosedOptions", "xds110:{\"core\":3", kSimChip, 5, "Port options parse error."},
        PrepareCase{"CoreAndAp", "xds110:{\"core\":3,\"ap\":1}", kSimChip, 5,
                    "The port options take 'core' or 'ap', not both: 'core' names a CPU and lets the target script "
                    "choose its access port, 'ap' names the port directly."},
        PrepareCase{"Cpu", "xds110:{\"cpu\":3}", kSimChip, 5,
                    "Unknown port option 'cpu'; the probe takes 'ap' or 'core'."},
        PrepareCase{"CoreAsText", "xds110:{\"core\":\"3\"}", kSimChip, 5, "The port option 'core' takes an integer."},
        PrepareCase{"CoreAsReal", "xds110:{\"core\":3.0}", kSimChip, 5, "The port option 'core' takes an integer."},
        PrepareCase{"CoreBeyond32Bits", "xds110:{\"core\":4294967296}", kSimChip, 1, "Unable to parse settings."},
        PrepareCase{"BaseDirNotText", "sim", R"({"ccs_base_dir":3,"chip":{}})", 1, "Unable to parse settings."},
        PrepareCase{"NoChip", "sim", "{}", 1, "Unable to parse chip definition."},
        PrepareCase{"CoreWithoutScript", "sim:{\"core\":1}", kSimChip, 5,
                    "This target has no target script, so it offers no core or access-port selection; omit 'core' "
                    "and 'ap'."}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

// Collects the relayed lines.
class Lines
{
public:
    // The function returned keeps a pointer to this object, so the object has to outlive the last
    // line relayed to it. The lock is there because lines arrive on another thread than the one
    // that reads them.
    boost::function<void(std::string)> callback()
    {
        return [this](std::string line)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(std::move(line));
            mArrived.notify_all();
        };
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is checked before the first wait, so lines that came earlier count, and
        // again after each wake-up. The result is false if fewer than count lines are there after
        // 60 seconds.
        return mArrived.wait_for(lock, std::chrono::seconds(60), [&] { return mLines.size() >= count; });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The copy is made under the lock, so the caller can walk through it while more lines
        // arrive.
        return mLines;
    }

private:
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<std::string> mLines;
};

unsigned short freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and the bind lets the system choose an unused port; getsockname
    // then reads the choice back. The socket is closed before the return, which leaves the port
    // for the server to bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Opens and closes one connection: the server logs its arrival and its end.
void touch(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // ASSERT_EQ needs a function that returns void, and a failure leaves touch() but not the test
    // that called it.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

class ActionRun : public ::testing::Test
{
protected:
    void prepare()
    {
        port = freePort();
        ASSERT_TRUE(action.prepareToRun("sim", port, false, kSimChip)) << action.errorString;
        // Matches data_width_bytes in kSimChip.
        EXPECT_EQ(action.lauSize, 1u);
        EXPECT_TRUE(action.isTargetHalted()) << "the intrusive attach halts the target";
    }

    unsigned short port = 0;
    GdbServerAction action;
    Lines lines;
};

// No prepare() here: join() must not wait for a thread that was never started, and cancel() must
// bear being called twice with no target attached.
TEST_F(ActionRun, JoinWithoutRunReturnsAtOnce)
{
    action.join();
    action.cancel();
    action.cancel();
}

TEST_F(ActionRun, InterruptBeforeRunStillEndsTheThread)
{
    prepare();
    // The request comes before there is a thread to stop. If run() dropped it, join() below would
    // never return.
    action.interrupt();
    action.run(lines.callback());
    action.join();
    action.cancel();
    // The ready line is relayed even though the stop was already requested. No wait is needed, as
    // join() has ended the relay.
    EXPECT_EQ(lines.lines().front(), "Server ready on 127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(action.targetHaltedAtRelease);
    action.cancel();
}

// A burst of log lines beyond the log's 1024 arrives whole and in order, well within the time a relay of
// one line per tick would take for it.
TEST_F(ActionRun, BurstOfLogLinesArrivesWholeAndInOrder)
{
    prepare();
    action.run(lines.callback());
    // Two lines for each connection make 1400, which is above the 1024 the log holds.
    constexpr int kConnections = 700;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i)
    {
        touch(port);
        // The server holds 1024 lines for the relay: each 200 reach it before the next come, however
        // long a busy machine keeps the relay from its tick.
        if (i % 100 == 99)
        {
            // One ready line plus two for each connection so far: at i = 99 that is 1 + 2 * 100 =
            // 201.
            ASSERT_TRUE(lines.waitFor(1 + 2 * static_cast<std::size_t>(i + 1))) << lines.lines().size();
        }
    }
    ASSERT_TRUE(lines.waitFor(1 + 2 * kConnections)) << lines.lines().size();
    // 1400 lines in 140 s is one line each 100 ms; the limit of 60 s lies well below that, so it
    // tells a relay that takes many lines per tick from one that takes a single line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "one line per tick takes 140 s";
    action.interrupt();
    action.join();
    action.cancel();
    const auto all = lines.lines();
    EXPECT_EQ(all.front(), "Server ready on 127.0.0.1:" + std::to_string(port));
    int arrivals = 0;
    int ends = 0;
    for (const auto& line : all)
    {
        // rfind with position 0 tests for a prefix, and the comparison adds 1 or 0. Both counts
        // are kept while walking, so the check below holds at each line and not just for the
        // totals.
        arrivals += line.rfind("New connection (id=", 0) == 0;
        ends += line.rfind("Disconnect (id=", 0) == 0;
        EXPECT_LE(ends, arrivals) << "every end after its arrival";
    }
    EXPECT_EQ(arrivals, kConnections);
    EXPECT_EQ(ends, kConnections);
}

TEST_F(ActionRun, StopAfterSessionCloseEndsOnceTheClientLeaves)
{
    prepare();
    action.run(lines.callback());
    // Asked for before any client has come, so the server must still wait for one and not stop at
    // once.
    action.stopAfterSessionClose();
    // The client has a thread of its own, so it can come and leave while this thread is inside
    // cancelAfterSessionClose().
    std::thread client([&] { touch(port); });
    action.cancelAfterSessionClose();
    client.join();
    action.join();
    EXPECT_TRUE(action.targetHaltedAtRelease);
    const auto all = lines.lines();
    ASSERT_FALSE(all.empty());
    // The last line relayed is the end of the session, so the log was drained before the thread
    // ended.
    EXPECT_EQ(all.back().rfind("Disconnect (id=", 0), 0u) << all.back();
}

} // namespace gdb_server_action_cases
