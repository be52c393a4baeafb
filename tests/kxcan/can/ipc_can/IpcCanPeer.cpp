// ipc_can_peer <server|client> <channel> <poll ms> <echo|quiet>
//   Opens the adapter with the bus on and prints "open 1" (or "open 0 <error text>" and exits with 1).
//   "echo" sends every received frame back unchanged. Commands on standard input, one per line:
//     send <id hex> <extended 0|1> <length>   sends a frame whose byte i is i + length; prints "sent <0|1>"
//     busoff                                  takes the bus off; prints "busoff"
//   At the end of standard input it closes the adapter and prints "closed".
// ipc_can_peer hostile <channel> <ms>
//   Maps the channel's segment and writes random full flags, identifiers, lengths (most above 64) and
//   non-negative counters for <ms> milliseconds; prints "open 1", then "done".
#include "kxcan/can/ipc_can/IpcCanAdapter.h"

#include <boost/interprocess/managed_shared_memory.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Shared = IpcCanAdapterSharedMemory;

int runHostile(const std::string& channel, int durationMs)
{
    namespace bip = boost::interprocess;
    try
    {
        bip::managed_shared_memory segment(bip::open_only, SharedSegment::objectName(channel).c_str());
        auto* counter = segment.find<Shared::Counter>("HeartBeat").first;
        auto* clientRead = segment.find<Shared::Slot>("ClientReadData").first;
        auto* serverRead = segment.find<Shared::Slot>("ServerReadData").first;
        if (!counter || !clientRead || !serverRead)
        {
            std::cout << "open 0 objects missing" << std::endl;
            return 1;
        }
        std::cout << "open 1" << std::endl;
        std::mt19937_64 random(4242);
        const auto end = Clock::now() + std::chrono::milliseconds(durationMs);
        while (Clock::now() < end)
        {
            for (auto* slot : {clientRead, serverRead})
            {
                slot->id = random();
                slot->extended = static_cast<std::uint8_t>(random());
                slot->length = (random() % 4 == 0) ? random() % 65 : random();
                slot->full.store(static_cast<std::uint8_t>(random()));
            }
            // Never negative, so the client keeps polling the garbage instead of giving up at once.
            counter->store(static_cast<std::int32_t>(random() & 0x7fffffff));
            if (random() % 16 == 0)
                std::this_thread::yield();
        }
        std::cout << "done" << std::endl;
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cout << "open 0 " << error.what() << std::endl;
        return 1;
    }
}

int runAdapter(bool server, const std::string& channel, const std::string& period, bool echo)
{
    IpcCanAdapter adapter(channel);
    if (server)
        adapter.setParameter("is_server", "");
    if (!adapter.setParameter("poll_period_ms", period) || !adapter.open())
    {
        std::string text;
        adapter.getErrorDescription(0, text, nullptr);
        std::cout << "open 0 " << text << std::endl;
        return 1;
    }
    adapter.goBusOn();
    std::cout << "open 1" << std::endl;

    std::atomic<bool> done{false};
    std::thread echoer([&] {
        while (echo && !done)
        {
            boost::shared_ptr<CanMessage> frame;
            if (!adapter.getReceivedMessage(frame, 20))
                continue;
            while (!adapter.sendMessage(frame, 0) && !done && adapter.getState() == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "send")
        {
            unsigned int id = 0;
            int extended = 0;
            unsigned int length = 0;
            words >> std::hex >> id >> std::dec >> extended >> length;
            auto frame = CanMessage::getSharedInstance(id, length, extended != 0);
            for (unsigned int i = 0; i < frame->mLength; ++i)
                frame->mData[i] = static_cast<unsigned char>(i + length);
            std::cout << "sent " << (adapter.sendMessage(frame, 0) ? 1 : 0) << std::endl;
        }
        else if (command == "busoff")
        {
            adapter.goBusOff();
            std::cout << "busoff" << std::endl;
        }
    }
    done = true;
    echoer.join();
    adapter.close();
    std::cout << "closed" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string role = argv[1];
    if (role == "hostile")
        return runHostile(argv[2], std::atoi(argv[3]));
    if (argc < 5)
        return 2;
    return runAdapter(role == "server", argv[2], argv[3], std::string(argv[4]) == "echo");
}
