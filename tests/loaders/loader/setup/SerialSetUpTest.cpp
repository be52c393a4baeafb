#include "SetUpFixture.h"

#include "comm/adapters/SerialAdapterFactory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <sched.h>

using namespace setup_test;

namespace {

// The chip, global and settings parameters come first and in this order; `tail` holds whatever the
// test expects after them. The same list fits any stage, because later stages are given the chip
// and global notes too, although jobOf puts these into stage 0 alone.
std::vector<std::string> expectedCalls(const std::string& loaderId, const std::vector<std::string>& tail)
{
    std::vector<std::string> calls = {"param chip=" + kChipNote, "param global=" + globalNote(R"("com_if":"serial")"),
                                      "param settings=" + std::string(R"({"id":")") + loaderId + "\"}"};
    calls.insert(calls.end(), tail.begin(), tail.end());
    return calls;
}

// The client end of a channel whose server end the engine opens from "ipc:server:" plus the same
// name. The caller has to open it after prepareJob, since a client without a server is refused.
boost::shared_ptr<SerialAdapter> ipcClient(const std::string& name)
{
    auto client = SerialAdapterFactory::getInstance(SerialAdapter::IpcSerial, "ipc_serial" + name);
    client->setParameter("poll_period_ms", "1");
    return client;
}

std::string receiveFrom(SerialAdapter& adapter, std::size_t count)
{
    // Each call asks just for the bytes still missing, so the loop counts on getReceived adding to
    // `data` instead of replacing it. When the time runs out the partial text is returned, and the
    // caller's comparison fails and shows it.
    std::vector<char> data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (data.size() < count && std::chrono::steady_clock::now() < end)
        adapter.getReceived(data, static_cast<unsigned short>(count - data.size()), 100);
    return std::string(data.begin(), data.end());
}

// The processors a thread (0: the calling one) may run on.
std::set<int> processorsOf(pid_t thread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> processors;
    // A thread that has ended by now gives an empty set, which a caller sees as a mask of its own.
    if (::sched_getaffinity(thread, sizeof set, &set) != 0)
        return processors;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &set))
            processors.insert(processor);
    return processors;
}

// Linux lists each thread of a process as a directory under /proc/self/task, named by its thread
// id. The result is a snapshot: threads may start or end while it is being read.
std::set<pid_t> threadsOfThisProcess()
{
    std::set<pid_t> threads;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return threads;
}

} // namespace

// The port's I/O thread and the bridge's workers, started by the set-up, and the engine thread of the run
// run on one processor, the one the set-up ran on; the set-up's own thread keeps its processors.
TEST(SerialSetUp, TheLinksThreadsShareOneProcessor)
{
    // The listener has to exist before prepareJob, which connects to its port.
    TcpListener peer;
    const std::set<int> own = processorsOf(0);
    // Taken before the engine is constructed, so that any thread id missing from this set belongs
    // to a thread started since.
    const std::set<pid_t> before = threadsOfThisProcess();
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jobOf("serial", {"XblLoader"}), "socket:127.0.0.1:" + std::to_string(peer.port()), 0,
                                  "{}"))
        << engine.errorText;
    ASSERT_TRUE(peer.accept());
    // The set-up may narrow the calling thread's mask for a while so that new threads inherit it,
    // but must leave it as it was.
    EXPECT_EQ(processorsOf(0), own);

    // A set of masks: threads with equal masks collapse into one entry, so a size of one means
    // that all new threads agree. `count` is kept apart because the set no longer tells how many
    // threads there were.
    std::set<std::set<int>> started;
    std::size_t count = 0;
    for (const pid_t thread : threadsOfThisProcess())
        if (before.count(thread) == 0)
        {
            started.insert(processorsOf(thread));
            ++count;
        }
    EXPECT_GE(count, 3u) << "the socket's I/O thread and two bridge workers";
    ASSERT_EQ(started.size(), 1u);
    const std::set<int> shared = *started.begin();
    ASSERT_EQ(shared.size(), 1u);
    // The shared processor must be one the calling thread was allowed to use, which matters where
    // the test itself runs with a restricted mask.
    EXPECT_EQ(own.count(*shared.begin()), 1u);

    // The callback reads the mask of the thread that calls it. A promise takes one value, so this
    // relies on the run giving exactly one report whose state is not Running.
    std::promise<std::set<int>> engineThread;
    auto reported = engineThread.get_future();
    engine.run([&engineThread](double, int, Loader::LoaderState state, boost::shared_ptr<LoaderEvent>) {
        if (state != Loader::Running)
            engineThread.set_value(processorsOf(0));
    });
    ASSERT_EQ(reported.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(reported.get(), shared);
    engine.join();
}

// Stages 0 and 2 use the same loader module and stage 1 another, so the test can tell sharing the
// port from sharing a network layer.
TEST(SerialSetUp, ThreeStagesShareOneSocketPortWithAStackEach)
{
    TcpListener peer;
    const std::vector<std::string> ids = {"TiC2000SciLoader", "XblLoader", "TiC2000SciLoader"};
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jobOf("serial", ids), "socket:127.0.0.1:" + std::to_string(peer.port()), 0, "{}"))
        << engine.errorText;
    ASSERT_EQ(engine.loaders.size(), 3u);
    ASSERT_TRUE(peer.accept());
    // A second open of the port would show up as a waiting connection within these 200 ms.
    EXPECT_FALSE(peer.anotherPending(200)); // one port, opened once

    std::vector<NetAdapter*> nets;
    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        // The options "{}" name no log levels, hence "log 0,0,0" for each stage.
        EXPECT_EQ(loaderCalls(ids[i], engine.loaders[i].get()),
                  expectedCalls(ids[i], {"image", "adapter", "log 0,0,0"}));
        nets.push_back(loaderNet(ids[i], engine.loaders[i].get()));
        ASSERT_NE(nets.back(), nullptr);
    }
    // Equal pointers would mean that two stages of the same kind had been given one network layer
    // between them.
    EXPECT_NE(nets[0], nets[2]);
    {
        // openingPort is read under the engine's mutex, and the inner block releases it before
        // sendThrough uses the engine.
        std::lock_guard<std::mutex> lock(engine.mutex);
        EXPECT_FALSE(engine.openingPort);
    }

    // Both plain-serial stages write through the one connection, unchanged.
    EXPECT_EQ(sendThrough(engine, *nets[0], std::string("\x00\x01\xff stage 0", 10)), 0);
    EXPECT_EQ(peer.read(10), std::string("\x00\x01\xff stage 0", 10));
    EXPECT_EQ(sendThrough(engine, *nets[2], "stage 2"), 0);
    EXPECT_EQ(peer.read(7), "stage 2");
}

TEST(SerialSetUp, NativeSerialPortOnAPtyPairCarriesTheBytesUnchanged)
{
    // Declared before the terminal end and the engine, so it is destroyed after them and socat
    // outlives both users of the pair.
    SocatPtyPair pair;
    ASSERT_TRUE(pair.ready());
    TerminalEnd other(pair.b());
    ASSERT_TRUE(other.isOpen());
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jobOf("serial", {"TiC2000SciLoader"}), pair.a(), 0, "")) << engine.errorText;
    auto* net = loaderNet("TiC2000SciLoader", engine.loaders[0].get());
    ASSERT_NE(net, nullptr);
    // These are bytes a terminal that is not in raw mode would act on: 0x11 and 0x13 are flow
    // control, CR and LF may be translated, 0x03 raises an interrupt. The length 11 is given
    // because the text holds a zero byte, at which a plain literal would end.
    const std::string bytes("\x7e\x00\x11\x13\r\n\x03 end", 11);
    EXPECT_EQ(sendThrough(engine, *net, bytes), 0);
    EXPECT_EQ(other.read(bytes.size()), bytes);
}

TEST(SerialSetUp, SharedMemoryServerChannelCarriesTheBytesAndIsReleased)
{
    // Both rounds use one name on purpose: the second prepareJob can serve the channel again once
    // the engine of the first round, destroyed at the end of the loop body, has released it.
    const std::string name = uniqueName("ipc");
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        LoaderEngine engine;
        ASSERT_TRUE(engine.prepareJob(jobOf("serial", {"TiC2000SciLoader"}), "ipc:server:" + name, 0, ""))
            << engine.errorText;
        auto client = ipcClient(name);
        ASSERT_TRUE(client->open());
        auto* net = loaderNet("TiC2000SciLoader", engine.loaders[0].get());
        ASSERT_NE(net, nullptr);
        EXPECT_EQ(sendThrough(engine, *net, "over shared memory"), 0);
        // 18 is the length of the text sent.
        EXPECT_EQ(receiveFrom(*client, 18), "over shared memory");
        client->close();
    }
}

TEST(SerialSetUp, RunModeGoesAfterTheImageOnlyAboveZero)
{
    const std::string name = uniqueName("runmode");
    for (int runMode : {0, 1})
    {
        SCOPED_TRACE(runMode);
        LoaderEngine engine;
        ASSERT_TRUE(engine.prepareJob(jobOf("serial", {"XblLoader", "XblLoader"}), "ipc:server:" + name, runMode, ""))
            << engine.errorText;
        // For run mode 1 the tail becomes image, runmode, adapter, log; for 0 the runmode entry is
        // absent instead of being sent as zero.
        std::vector<std::string> tail = {"image"};
        if (runMode == 1)
            tail.push_back("param runmode=1");
        tail.insert(tail.end(), {"adapter", "log 0,0,0"});
        for (const auto& loader : engine.loaders)
            EXPECT_EQ(loaderCalls("XblLoader", loader.get()), expectedCalls("XblLoader", tail));
    }
}

TEST(SerialSetUp, LevelsListShorterThanTheStagesGivesZeros)
{
    // Three stages but two level triples: the first two stages take theirs by position and the
    // third falls back to zeros. Looking at back() works because the log levels are the last thing
    // a loader is given.
    const std::string name = uniqueName("levels");
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jobOf("serial", {"XblLoader", "XblLoader", "XblLoader"}), "ipc:server:" + name, 0,
                                  R"({"comlog":{"levels":[[1,2,3],[4,5,6]]}})"))
        << engine.errorText;
    EXPECT_EQ(loaderCalls("XblLoader", engine.loaders[0].get()).back(), "log 1,2,3");
    EXPECT_EQ(loaderCalls("XblLoader", engine.loaders[1].get()).back(), "log 4,5,6");
    EXPECT_EQ(loaderCalls("XblLoader", engine.loaders[2].get()).back(), "log 0,0,0");
}

// Each row is a job that prepareJob must refuse. In this table class 3 goes with port options,
// class 1 with a port that cannot be opened, and class 0 with faults in the job or its loaders.
TEST(SerialSetUp, Failures)
{
    const std::string name = uniqueName("fail");
    const std::string badChip = R"({"chip":3})";
    const struct
    {
        std::string label;
        boost::shared_ptr<ProgData> image;
        std::string port;
        std::string options;
        // Left empty where the test asks just for some text, as in the rows whose port does not
        // open.
        std::string error;
        int errorClass;
    } cases[] = {
        {"port option on serial", jobOf("serial", {"XblLoader"}), "ipc:server:" + name, R"({"port_options":{"x":1}})",
         "The port option 'x' does not apply: load takes port options only on a CAN port.", 3},
        {"port option in the port text", jobOf("serial", {"XblLoader"}), "ipc:server:" + name + R"(:{"bitrate":1})",
         "", "The port option 'bitrate' does not apply: load takes port options only on a CAN port.", 3},
        {"CAN loader on serial", jobOf("serial", {"XcblLoader"}), "ipc:server:" + name, "",
         "Unsupported Serial packet adapter: CanPacket.", 0},
        // The staging tree's file under this name is no shared object (CMakeLists.txt).
        {"loader whose plug-in does not open", jobOf("serial", {"XblEmuLoader"}), "ipc:server:" + name, "",
         "Unable to load 'XblEmuLoader'.", 0},
        {"malformed chip", jobOf("serial", {"XblLoader"}, "", badChip), "ipc:server:" + name, "", "No chip object.", 0},
        {"malformed settings", jobOf("serial", {"XblLoader"}, "", kChipNote, R"(,"settings":[1])"),
         "ipc:server:" + name, "", "JSON parse error.", 0},
        {"unknown interface", jobOf("usb", {"XblLoader"}), "ipc:server:" + name, "",
         "Unsupported communication interface: usb.", 0},
        {"client without server", jobOf("serial", {"XblLoader"}), "ipc:" + uniqueName("none"), "", "", 1},
        {"missing device", jobOf("serial", {"XblLoader"}), "/dev/tvx-no-such-device", "", "", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A new engine for each row, so no error text or class carries over from the row before.
        LoaderEngine engine;
        EXPECT_FALSE(engine.prepareJob(c.image, c.port, 0, c.options));
        if (!c.error.empty())
            EXPECT_EQ(engine.errorText, c.error);
        else
            EXPECT_FALSE(engine.errorText.empty());
        EXPECT_EQ(engine.errorClass, c.errorClass);
    }
    // None of them kept the channel: a server opens it again.
    LoaderEngine engine;
    EXPECT_TRUE(engine.prepareJob(jobOf("serial", {"XblLoader"}), "ipc:server:" + name, 0, "")) << engine.errorText;
}
