#include "IpcSerialFixture.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace bip = boost::interprocess;

namespace ipc_serial_test {

Channel::Channel()
{
    static std::atomic<int> next{0};
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    mName = "tvx_ipc_" + std::to_string(::getpid()) + "_" + std::to_string(next++) + "_" +
            (test ? std::string(test->name()).substr(0, 24) : std::string("x"));
    bip::shared_memory_object::remove(Shared::objectName(mName).c_str());
}

Channel::~Channel()
{
    bip::shared_memory_object::remove(Shared::objectName(mName).c_str());
}

bool Channel::exists() const
{
    struct stat info{};
    return ::stat(shmPath().c_str(), &info) == 0;
}

boost::shared_ptr<SerialAdapter> makeAdapter(const std::string& channel, bool server, int pollMs)
{
    auto adapter = SerialAdapterFactory::getInstance(SerialAdapter::IpcSerial, channel);
    if (server)
    {
        EXPECT_TRUE(adapter->setParameter("is_server", "1"));
    }
    EXPECT_TRUE(adapter->setParameter("poll_period_ms", std::to_string(pollMs)));
    return adapter;
}

std::string errorText(SerialAdapter& adapter)
{
    std::string text;
    int extra = -1;
    adapter.getErrorDescription(0, text, &extra);
    EXPECT_EQ(extra, 0);
    return text;
}

std::vector<char> pattern(std::size_t count, int seed)
{
    std::vector<char> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 31) % 251);
    return bytes;
}

std::vector<char> receive(SerialAdapter& adapter, std::size_t count)
{
    std::vector<char> data;
    const auto end = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (data.size() < count && Clock::now() < end)
    {
        const auto before = data.size();
        if (adapter.getReceived(data, static_cast<unsigned short>(count - data.size()), 200) &&
            data.size() == before)
            break; // the disconnect marker
    }
    return data;
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Peer::Peer(const std::vector<std::string>& arguments)
{
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
    {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> words{IPC_SERIAL_PEER};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    mPid = ::fork();
    if (mPid == 0)
    {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::close(toChild[0]);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::close(fromChild[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    mInput = toChild[1];
    mOutput = fromChild[0];
    ::signal(SIGPIPE, SIG_IGN);
}

Peer::~Peer()
{
    closeInput();
    if (mPid > 0)
    {
        // A peer still running after the test is stopped hard.
        if (::waitpid(mPid, nullptr, WNOHANG) == 0)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    if (mOutput >= 0)
        ::close(mOutput);
}

std::string Peer::readLine()
{
    const auto end = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    for (;;)
    {
        const auto newline = mPending.find('\n');
        if (newline != std::string::npos)
        {
            auto line = mPending.substr(0, newline);
            mPending.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || mOutput < 0)
            return "";
        pollfd descriptor{mOutput, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[256];
        const auto got = ::read(mOutput, buffer, sizeof(buffer));
        if (got <= 0)
            return "";
        mPending.append(buffer, static_cast<std::size_t>(got));
    }
}

void Peer::writeLine(const std::string& line)
{
    const auto text = line + "\n";
    ASSERT_EQ(::write(mInput, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void Peer::closeInput()
{
    if (mInput >= 0)
        ::close(mInput);
    mInput = -1;
}

void Peer::kill()
{
    ::kill(mPid, SIGKILL);
}

int Peer::wait()
{
    int status = 0;
    if (mPid <= 0 || ::waitpid(mPid, &status, 0) != mPid)
        return -1;
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestSegment::TestSegment(const std::string& channel, const Layout& layout)
    : mMemory(bip::create_only, Shared::objectName(channel).c_str(), Shared::kSegmentSize, nullptr,
              bip::permissions(0600))
{
    if (layout.missing != "Version")
        mMemory.construct<std::uint16_t>("Version")(layout.version);
    if (layout.missing != "HeartBeat")
        counter = mMemory.construct<Shared::Counter>("HeartBeat")(0);
    if (layout.missing != "ClientReadData")
        clientRead = mMemory.construct<Shared::Mailbox>("ClientReadData")();
    if (layout.missing != "ServerReadData")
        serverRead = mMemory.construct<Shared::Mailbox>("ServerReadData")();
}

void TestSegment::bumpCounter()
{
    counter->store((counter->load() + 1) % 65536);
}

SegmentView::SegmentView(const std::string& channel)
    : mMemory(bip::open_only, Shared::objectName(channel).c_str())
{
    counter = mMemory.find<Shared::Counter>("HeartBeat").first;
    clientRead = mMemory.find<Shared::Mailbox>("ClientReadData").first;
    serverRead = mMemory.find<Shared::Mailbox>("ServerReadData").first;
}

} // namespace ipc_serial_test
