// The loader plug-in over real links against a python3 XBL device of the test's own: Modbus RTU on a pty
// through the native serial plug-in, and Modbus TCP on the loopback interface through the TCP stream
// plug-in. The stack is the engine's: serial bridge, Modbus packet adapter, pass-through network layer,
// all on an owner io_context run by a thread of its own.
#include "comm/adapters/SerialAdapterFactory.h"
#include "comm/modbus_packet/ModbusPacketAdapter.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

// Passed to posix_spawn as is, so the device script runs in the same environment as the test
// program.
extern char** environ;

using xbltest::Report;

namespace {

// The device script, run by Debian's interpreter (it carries python3-crcmod).
class DeviceProcess
{
public:
    // Starts the script with its standard output on a pipe, which line() reads. The script's path
    // goes in front of the arguments, so a test passes only what follows it.
    explicit DeviceProcess(std::vector<std::string> args)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, and the child closes the
        // read end, which only the test uses.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // This must come before the pointers below are taken: inserting may move the strings, and
        // argv points into them.
        args.insert(args.begin(), {"/usr/bin/python3", TVX_SOURCE_DIR "/tests/loaders/loader/modbus_loader/modbus_xbl_device.py"});
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The test gives up its copy of the write end. While it stayed open here, read() could not
        // report end of file after the script has exited.
        close(fds[1]);
        mOut = fds[0];
    }

    // Ends the script and then waits for it, so that no zombie process stays behind. The wait has
    // no time limit and relies on SIGTERM stopping the script.
    ~DeviceProcess()
    {
        kill(mPid, SIGTERM);
        int status = 0;
        waitpid(mPid, &status, 0);
        close(mOut);
    }

    // The next line the device prints; empty when none came in time.
    std::string line(int timeoutMs = 30000)
    {
        // One deadline for the whole call: output that arrives in pieces does not start the time
        // again.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true)
        {
            // The buffer is searched before the pipe is polled, because one read may have brought
            // several lines. With "READY 1\nDONE" buffered, this call returns "READY 1" and "DONE"
            // stays for the next one.
            const auto newline = mBuffer.find('\n');
            if (newline != std::string::npos)
            {
                std::string text = mBuffer.substr(0, newline);
                mBuffer.erase(0, newline + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            pollfd fd{mOut, POLLIN, 0};
            // A timeout and a poll error both end the wait with an empty string. A part of a line
            // read so far stays in mBuffer.
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[256];
            const ssize_t got = read(mOut, chunk, sizeof chunk);
            // Zero means that the script has closed its output, so an empty result can come well
            // before the deadline.
            if (got <= 0)
                return {};
            mBuffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffer;
};

// The key as lower-case hex for the script's "--key" argument, two digits to a byte with the high
// half first: 0x1f gives digits[1] and digits[15], "1f".
std::string keyHex()
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const auto byte : xbltest::kKey)
        text += {digits[byte >> 4], digits[byte & 15]};
    return text;
}

// The engine's stack on `type`'s plug-in and `channel`, with the Modbus loader plug-in on top.
class LinkRun
{
public:
    // The initialisers run in the order in which the members are declared. The work guard has to
    // exist before the thread starts, or owner.run() could find nothing to do and return at once.
    LinkRun(SerialAdapter::SerialAdapterType type, const std::string& channel)
        : port(SerialAdapterFactory::getInstance(type, channel)), ownerWork(owner.get_executor()),
          ownerThread([this] { owner.run(); }), bridge(boost::make_shared<SerialBridge>(owner))
    {
        EXPECT_TRUE(port->open()) << channel;
        std::promise<void> attached;
        // The adapter is attached on the owner thread, where the bridge's io_context runs. The
        // wait below keeps this constructor from going on before that, and keeps `attached`,
        // captured by reference, alive until it is set.
        boost::asio::post(owner, [&] { bridge->setAdapter(port), attached.set_value(); });
        attached.get_future().wait();
        std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(boost::make_shared<ModbusPacketAdapter>(bridge));
        loader = createLoader("ModbusLoader");
        if (loader)
            loader->setAdapter(net);
        else
            ADD_FAILURE() << "the Modbus loader plug-in did not load";
    }

    // The order matters: the job is cancelled while the owner thread still runs, then the thread
    // is let go and joined, and only then are the loader, the bridge and the port taken down, so
    // no handler of that thread runs during the teardown.
    ~LinkRun()
    {
        if (loader)
            loader->cancel();
        // Without the guard, owner.run() returns once its outstanding work is finished. With it,
        // the join below would wait forever.
        ownerWork.reset();
        ownerThread.join();
        loader.reset();
        bridge.reset();
        port->close();
    }

    // Takes the members of both objects without their braces, so that tests can join fragments.
    // The text "baudrate":[115200] is sent as {"settings":{"baudrate":[115200]}}. The ASSERT
    // macros return from this function at the first refusal.
    void configure(const std::string& settings, const std::string& global)
    {
        ASSERT_TRUE(loader->setParameter("chip", xbltest::chipJson())) << loader->getMessage();
        ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{)" + settings + "}}")) << loader->getMessage();
        ASSERT_TRUE(loader->setParameter("global", R"({"global":{)" + global + "}}")) << loader->getMessage();
        ASSERT_TRUE(loader->setProgData(xbltest::image(48))) << loader->getMessage();
    }

    // Runs the job; the final report, or a Running one when none came in time.
    Report run()
    {
        // Shared with the callback, because run() may give up after 60 seconds and a late report
        // must still find a live promise.
        auto finalReport = std::make_shared<std::promise<Report>>();
        loader->start([this, finalReport](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            // The callback does not run in step with the test's thread, so the list and the count
            // of final reports change under the lock.
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back({int(state), progress, event->type, event->data});
            // Only the first final report sets the promise, since a second set_value() would
            // throw. Later ones are still counted and kept in the list.
            if (state != Loader::Running && ++finals == 1)
                finalReport->set_value(reports.back());
        });
        auto future = finalReport->get_future();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {Loader::Running, 0.0, -1, "no final report"};
        return future.get();
    }

    boost::shared_ptr<SerialAdapter> port;
    boost::asio::io_context owner;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ownerWork;
    // Declared after owner and ownerWork because it uses both as soon as it is constructed.
    std::thread ownerThread;
    boost::shared_ptr<SerialBridge> bridge;
    boost::shared_ptr<Loader> loader;
    std::mutex mutex;
    std::vector<Report> reports;
    int finals = 0;
};

struct Link
{
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // The first argument of the device script, which selects the kind of link it serves.
    const char* mode;
    SerialAdapter::SerialAdapterType type;
};

// Each test declares its DeviceProcess before the LinkRun, so the link is destroyed first and the
// device is still there while the job is cancelled and the port closed.
class ModbusLoaderLink : public testing::TestWithParam<Link>
{
protected:
    // Starts the device and opens the link to it.
    std::unique_ptr<LinkRun> connect(DeviceProcess& device)
    {
        // The script is already running by now. Its first line tells where to connect: "READY "
        // and then the TCP port or the path of the pty.
        const std::string ready = device.line();
        EXPECT_EQ(ready.rfind("READY ", 0), 0u) << ready;
        // EXPECT_EQ does not leave the function, so a missing or different line has to be turned
        // into a null result here, which the tests then assert on.
        if (ready.rfind("READY ", 0) != 0)
            return nullptr;
        const std::string where = ready.substr(6);
        return std::make_unique<LinkRun>(GetParam().type,
                                         GetParam().type == SerialAdapter::SocketSerial ? "127.0.0.1:" + where : where);
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> all{GetParam().mode, "--key", keyHex()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
};

TEST_P(ModbusLoaderLink, FullJobEndsWithTheLaunch)
{
    // The script holds back its answer to command 0x21, the erase, by 400 ms.
    DeviceProcess device(args({"--late", "0x21", "--late-ms", "400"}));
    auto run = connect(device);
    ASSERT_TRUE(run);
    // The mask selects sectors 0 and 2, hence erased=0,2 in the device's summary. The image has 48
    // words of 16 bits, which is 96 bytes or three blocks of 32, hence blocks=3.
    run->configure(R"("baudrate":[115200],"ping_spacing_ms":250)",
                   xbltest::accessJson("DefaultTargetAccess") + R"(,"sector_mask":[[true,false,true]])");
    const Report outcome = run->run();
    EXPECT_EQ(outcome.state, 0) << outcome.data;
    EXPECT_EQ(outcome.type, LoaderEvent::ApplicationLaunched);
    // The first erase is answered late, but within its time.
    EXPECT_EQ(device.line(), "DONE wakeups=10 pings=1 key=ok erased=0,2 blocks=3");
}

TEST_P(ModbusLoaderLink, DeviceFaults)
{
    // One fault that the device reports itself, a negative reply to the program command 0x23, and
    // one where it says nothing to the chip ID command 0x04. Both must end the job in state 3 over
    // a real link too.
    const struct
    {
        std::vector<std::string> fault;
        boost::shared_ptr<LoaderEvent> final;
    } cases[] = {
        {{"--nak", "0x23"}, LoaderEvent::makeNegativeAcknowledge(0x23, 0x31)},
        {{"--silent", "0x04"}, LoaderEvent::makeLinkError("No response to get chip ID.")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fault[0]);
        // A new process and a new link for each fault, so nothing buffered or half finished passes
        // from one case to the next.
        DeviceProcess device(args(c.fault));
        auto run = connect(device);
        ASSERT_TRUE(run);
        run->configure(R"("baudrate":[115200],"ping_spacing_ms":100)", xbltest::accessJson("DefaultTargetAccess"));
        const Report outcome = run->run();
        EXPECT_EQ(outcome.state, 3);
        EXPECT_EQ(outcome.type, c.final->type);
        EXPECT_EQ(outcome.data, c.final->data);
    }
}

// Runs both tests over both links, four runs in all, with names that end in RtuOnPty or
// TcpOnLoopback.
INSTANTIATE_TEST_SUITE_P(Links, ModbusLoaderLink,
                         testing::Values(Link{"RtuOnPty", "rtu", SerialAdapter::BoostSerial},
                                         Link{"TcpOnLoopback", "tcp", SerialAdapter::SocketSerial}),
                         [](const testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

} // namespace
