#pragma once

#include "comm/adapters/CanAdapter.h"
#include "kxcan/can/ipc_can/IpcCanAdapterSharedMemory.h"
#include "support/PeerProcess.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ipc_can_test {

using Clock = std::chrono::steady_clock;
using Shared = IpcCanAdapterSharedMemory;
using Frame = boost::shared_ptr<CanMessage>;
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

// An adapter of the plug-in, made through the factory as the engine makes it; not opened.
boost::shared_ptr<CanAdapter> makeAdapter(const std::string& channel, bool server, int pollMs);
// Made, opened and put on the bus; a failure fails the test. A server is on the bus once its keep-alive
// counter runs: before, it stands at -1, which a client's first poll takes for a server gone.
boost::shared_ptr<CanAdapter> openOnBus(const std::string& channel, bool server, int pollMs);
// True once the channel's keep-alive counter is not negative and has moved on.
bool heartBeatRuns(const std::string& channel);
std::string errorText(CanAdapter& adapter);
// Byte i is i + length, as the peer fills its frames.
Frame frame(unsigned int id, bool extended, unsigned int length);
std::vector<unsigned char> bytes(const CanMessage& frame);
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
    explicit Peer(const std::vector<std::string>& arguments) : PeerProcess(IPC_CAN_PEER, arguments) {}
};

// A segment written by the test itself in a server's layout: lets tests play a server that breaks the
// rules. Its name is removed by the Channel.
class TestSegment
{
public:
    struct Layout
    {
        std::uint16_t version = Shared::kVersion;
        std::string missing;         // the named object left out, if any
        std::string doubled;         // the slot stored as two slots, if any
    };
    TestSegment(const std::string& channel, const Layout& layout);

    Shared::Slot* clientRead = nullptr;
    Shared::Slot* serverRead = nullptr;
    Shared::Counter* counter = nullptr;

private:
    boost::interprocess::managed_shared_memory mMemory;
};

} // namespace ipc_can_test
