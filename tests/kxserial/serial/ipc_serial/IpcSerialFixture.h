#pragma once

#include "comm/adapters/SerialAdapterFactory.h"
#include "kxserial/serial/ipc_serial/IpcSerialAdapterSharedMemory.h"
#include "support/PeerProcess.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ipc_serial_test {

using Clock = std::chrono::steady_clock;
using Shared = IpcSerialAdapterSharedMemory;
constexpr int kGenerousMs = 20000;

// A channel name unique to this process and test; its segment is removed when the name goes.
class Channel
{
public:
    Channel();
    ~Channel();
    const std::string& name() const { return mName; }
    std::string shmPath() const { return "/dev/shm/" + mName; }
    bool exists() const;

private:
    std::string mName;
};

// An adapter of the plug-in, made through the factory as the engine makes it.
boost::shared_ptr<SerialAdapter> makeAdapter(const std::string& channel, bool server, int pollMs);
std::string errorText(SerialAdapter& adapter);
std::vector<char> pattern(std::size_t count, int seed);
// Reads until `count` bytes came or the generous deadline passed.
std::vector<char> receive(SerialAdapter& adapter, std::size_t count);

long long msSince(Clock::time_point start);

// Polls `condition` every 2 ms for up to 20 s.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto end = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (!condition())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The peer program of these tests in a child process.
class Peer : public PeerProcess
{
public:
    explicit Peer(const std::vector<std::string>& arguments) : PeerProcess(IPC_SERIAL_PEER, arguments) {}
};

// A segment written by the test itself, in the layout of a server: lets tests play a server that breaks
// the rules.
class TestSegment
{
public:
    struct Layout
    {
        std::uint16_t version = Shared::kVersion;
        std::string missing; // the named object left out, if any
    };
    TestSegment(const std::string& channel, const Layout& layout);

    Shared::Mailbox* clientRead = nullptr;
    Shared::Mailbox* serverRead = nullptr;
    Shared::Counter* counter = nullptr;

    void bumpCounter();

private:
    boost::interprocess::managed_shared_memory mMemory;
};

// A second mapping of an existing channel segment, to watch what the adapters do with it.
class SegmentView
{
public:
    explicit SegmentView(const std::string& channel);
    Shared::Mailbox* clientRead = nullptr;
    Shared::Mailbox* serverRead = nullptr;
    Shared::Counter* counter = nullptr;

private:
    boost::interprocess::managed_shared_memory mMemory;
};

} // namespace ipc_serial_test
