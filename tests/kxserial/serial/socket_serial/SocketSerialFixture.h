/*
 * Gives the socket adapter's tests short ways to name a channel, build an adapter for it, exchange
 * strings with it and wait for results. A test usually passes client(port) or server(port) to
 * makeAdapter, opens the adapter, and then uses bytes() to send and receive() to collect. The
 * waiting helpers give up after about 10 s and report that through their result, so the assertion
 * stays in the test.
 */
#pragma once

#include "TcpPeers.h"

#include "comm/adapters/SerialAdapterFactory.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace socket_serial_test {

using Clock = std::chrono::steady_clock;

inline boost::shared_ptr<SerialAdapter> makeAdapter(const std::string& channel)
{
    return SerialAdapterFactory::getInstance(SerialAdapter::SocketSerial, channel);
}

inline std::string client(unsigned int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

inline std::string server(unsigned int port)
{
    return "SERVER:" + std::to_string(port);
}

// The value written to extra is dropped; tests compare only the text.
inline std::string errorText(SerialAdapter& adapter)
{
    std::string text;
    int extra = -1;
    adapter.getErrorDescription(0, text, &extra);
    return text;
}

// Copies by range, so zero bytes inside the text are kept.
inline std::vector<char> bytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

// Cuts to whole milliseconds: 299.9 ms gives 299, so lower limits in tests need some slack.
inline long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Collects received bytes until `count` came or 10 s passed; a connection-lost notice ends it early.
inline std::string receive(SerialAdapter& adapter, std::size_t count)
{
    std::vector<char> got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (got.size() < count && Clock::now() < end)
    {
        const std::size_t before = got.size();
        // Limited before the cast: a count of 65536 would otherwise become 0 as an unsigned short.
        const auto wanted = static_cast<unsigned short>(std::min<std::size_t>(count - got.size(), 4096));
        // Success without a new byte is the connection-lost notice; a plain timeout returns false
        // and the loop goes on.
        if (adapter.getReceived(got, wanted, 200) && got.size() == before)
            break;
    }
    return std::string(got.begin(), got.end());
}

// Opens the adapter as a client of the listener: the peer it accepted, invalid when either end failed.
inline TcpConnection openAgainst(SerialAdapter& adapter, TcpListener& listener)
{
    // open() runs on a second thread so that this one can accept the connection it makes.
    auto opening = std::async(std::launch::async, [&] { return adapter.open(); });
    TcpConnection peer = listener.accept(10000);
    // get() waits for open() even when accept timed out. The explicit move is needed because
    // TcpConnection cannot be copied.
    return opening.get() ? std::move(peer) : TcpConnection();
}

// The condition is called at least once and then about every 5 ms, so its side effects, such as a
// send, are repeated.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace socket_serial_test
