// ipc_serial_peer <server|client> <channel> <poll ms> echo
//   Echoes what it receives until its standard input closes, then closes the adapter ("closed").
// ipc_serial_peer client <channel> <poll ms> collect <count>
//   Reads nothing until the line "go", then <count> bytes and whatever follows within 300 ms; prints
//   "received <n> <checksum>" and waits for standard input to close.
// ipc_serial_peer hostile <channel> <ms>
//   Maps the channel's segment and writes random flags, lengths and (non-negative) counters for <ms>
//   milliseconds.
// ipc_serial_peer server <channel> <poll ms> requests <file> <count>
//   Creates the channel, sends the file's bytes as they stand, then prints each reply that ends in "\r\n"
//   as "reply <text>" until <count> replies came (or 60 s passed), and closes the channel ("closed").
// ipc_serial_peer server <channel> <poll ms> poll <file> <text>
//   Like "requests", but sends the file's last line again after each reply until a reply holds <text>,
//   or a non-empty "error", or 100 s passed; prints only the last reply.
// Every mode first prints "open 1", or "open 0 <error text>" and exits with 1.
#include "PeerChecksum.h"
#include "kxserial/serial/ipc_serial/IpcSerialAdapter.h"

#include <boost/interprocess/managed_shared_memory.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Shared = IpcSerialAdapterSharedMemory;

std::string errorText(SerialAdapter& adapter)
{
    std::string text;
    int extra = 0;
    adapter.getErrorDescription(0, text, &extra);
    return text;
}

int runHostile(const std::string& channel, int durationMs)
{
    namespace bip = boost::interprocess;
    try
    {
        bip::managed_shared_memory segment(bip::open_only, Shared::objectName(channel).c_str());
        auto* counter = segment.find<Shared::Counter>("HeartBeat").first;
        auto* clientRead = segment.find<Shared::Mailbox>("ClientReadData").first;
        auto* serverRead = segment.find<Shared::Mailbox>("ServerReadData").first;
        if (!counter || !clientRead || !serverRead)
        {
            std::cout << "open 0 objects missing" << std::endl;
            return 1;
        }
        std::cout << "open 1" << std::endl;
        std::mt19937_64 random(12345);
        const auto end = Clock::now() + std::chrono::milliseconds(durationMs);
        while (Clock::now() < end)
        {
            for (auto* mailbox : {clientRead, serverRead})
            {
                mailbox->length = random();
                mailbox->full.store(static_cast<std::uint8_t>(random()));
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

int runRequests(IpcSerialAdapter& adapter, const std::string& file, int count)
{
    std::ifstream input(file, std::ios::binary);
    const std::vector<char> requests((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (!requests.empty())
        adapter.send(requests);
    std::string received;
    int replies = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (replies < count && Clock::now() < end)
    {
        std::vector<char> data;
        adapter.getReceived(data, 512, 20);
        received.append(data.begin(), data.end());
        for (auto lineEnd = received.find("\r\n"); lineEnd != std::string::npos; lineEnd = received.find("\r\n"))
        {
            std::cout << "reply " << received.substr(0, lineEnd) << std::endl;
            received.erase(0, lineEnd + 2);
            ++replies;
        }
    }
    adapter.close();
    std::cout << "closed" << std::endl;
    return 0;
}

int runPoll(IpcSerialAdapter& adapter, const std::string& file, const std::string& until)
{
    std::ifstream input(file, std::ios::binary);
    const std::string requests((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    const auto lastStart = requests.rfind('\n', requests.size() >= 2 ? requests.size() - 2 : 0);
    const std::string again = lastStart == std::string::npos ? requests : requests.substr(lastStart + 1);
    adapter.send(std::vector<char>(requests.begin(), requests.end()));
    std::string received;
    std::string last;
    const auto end = Clock::now() + std::chrono::seconds(100);
    const auto done = [&] {
        return last.find(until) != std::string::npos ||
            (!last.empty() && last.find("\"error\":\"\"") == std::string::npos);
    };
    while (!done() && Clock::now() < end)
    {
        std::vector<char> data;
        adapter.getReceived(data, 512, 20);
        received.append(data.begin(), data.end());
        for (auto lineEnd = received.find("\r\n"); lineEnd != std::string::npos; lineEnd = received.find("\r\n"))
        {
            last = received.substr(0, lineEnd);
            received.erase(0, lineEnd + 2);
        }
        if (!data.empty() && received.empty() && !done())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            adapter.send(std::vector<char>(again.begin(), again.end()));
        }
    }
    std::cout << "reply " << last << std::endl;
    adapter.close();
    std::cout << "closed" << std::endl;
    return 0;
}

int runAdapter(bool server, const std::string& channel, const std::string& period, const std::string& mode,
               int count, const std::string& file, const std::string& until = "")
{
    IpcSerialAdapter adapter(channel, 0);
    if (server)
        adapter.setParameter("is_server", "");
    if (!adapter.setParameter("poll_period_ms", period) || !adapter.open())
    {
        std::cout << "open 0 " << errorText(adapter) << std::endl;
        return 1;
    }
    std::cout << "open 1" << std::endl;
    if (mode == "requests")
        return runRequests(adapter, file, count);
    if (mode == "poll")
        return runPoll(adapter, file, until);

    std::atomic<bool> stdinClosed{false};
    std::atomic<bool> go{false};
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line))
        {
            if (line == "go")
                go = true;
        }
        stdinClosed = true;
    });

    if (mode == "echo")
    {
        while (!stdinClosed)
        {
            std::vector<char> data;
            if (!adapter.getReceived(data, 512, 20))
                continue;
            if (data.empty())
            {
                std::cout << "disconnected" << std::endl;
                break;
            }
            while (!adapter.send(data) && !stdinClosed)
            {
            }
        }
    }
    else if (mode == "collect")
    {
        while (!go && !stdinClosed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<char> data;
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (static_cast<int>(data.size()) < count && Clock::now() < end)
            adapter.getReceived(data, 512, 100);
        adapter.getReceived(data, 512, 300); // anything that should not be there
        std::cout << "received " << data.size() << " " << ipc_serial_test::checksum(data) << std::endl;
    }
    while (!stdinClosed)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    adapter.close();
    std::cout << "closed" << std::endl;
    input.join();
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
    if (std::string(argv[4]) == "poll")
        return argc > 6 ? runAdapter(role == "server", argv[2], argv[3], argv[4], 0, argv[5], argv[6]) : 2;
    if (std::string(argv[4]) == "requests")
        return argc > 6 ? runAdapter(role == "server", argv[2], argv[3], argv[4], std::atoi(argv[6]), argv[5]) : 2;
    return runAdapter(role == "server", argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 0, "");
}
