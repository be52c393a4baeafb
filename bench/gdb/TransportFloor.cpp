/*
 * Measures what serving one fixed GDB memory read costs over loopback TCP, first through the
 * server's socket transport and then through a single blocking thread. In both cases the calling
 * thread is the client: clientRun sends the framed request, checks each reply byte for byte, and
 * perRequest turns two cumulative samples into averages. The transport run samples on the client
 * thread, as process totals less its own share, while the one-thread run samples inside its server
 * thread. The figures are written only after a complete run, once the serving thread has been
 * joined.
 */
#include "TransportFloor.h"

#include "ChildProcess.h"
#include "gdb/GdbOverSocketIoObject.h"
#include "gdb/GdbReplyFrame.h"

#include <arpa/inet.h>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// The request gdb sends for 504 bytes, and the reply's payload: 504 bytes as 1008 digits.
const std::string kRequest = "m100000,1f8";
const std::string kReplyPayload(2 * 504, 'f');

// Wraps a payload as '$', payload, '#' and two checksum digits, high half first, so "OK" becomes
// "$OK#9a". Nothing is escaped, so the payload must hold no framing characters.
std::string frame(const std::string& payload)
{
    static const char* const digits = "0123456789abcdef";
    const auto sum = gdbChecksum(payload);
    std::string text;
    text.reserve(payload.size() + 4);
    text.push_back('$');
    text.append(payload);
    text.push_back('#');
    text.push_back(digits[sum >> 4]);
    text.push_back(digits[sum & 15]);
    return text;
}

double cpuNs(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// RUSAGE_THREAD covers the calling thread alone, so this must run on the thread being measured.
double threadSwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_nvcsw + usage.ru_nivcsw);
}

// Every thread's context switches in this process.
double processSwitches()
{
    double total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (const dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        // The rfind with position 0 is a prefix test, and stod skips the blank that follows the
        // colon.
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stod(line.substr(line.find(':') + 1));
    }
    ::closedir(tasks);
    return total;
}

// What the serving threads used so far: the process's figures less the calling (client) thread's.
struct Usage
{
    double cpuNs = 0;
    double switches = 0;
    Clock::time_point at;
};

// Must be called on the client thread, whose own share is what gets subtracted, including the cost
// of scanning /proc here. An exited thread drops out of that scan, so the serving threads have to
// live through both samples.
Usage servingUsage()
{
    Usage usage;
    usage.switches = processSwitches() - threadSwitches();
    usage.cpuNs = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuNs(CLOCK_THREAD_CPUTIME_ID);
    usage.at = Clock::now();
    return usage;
}

Usage threadUsage()
{
    Usage usage;
    usage.switches = threadSwitches();
    usage.cpuNs = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    usage.at = Clock::now();
    return usage;
}

// Needs at least one request, since it divides by the count. For example, 2,000,000 ns of CPU over
// 100 requests gives 20 us each.
void perRequest(const Usage& before, const Usage& after, std::size_t requests, FloorFigures& figures)
{
    const double count = double(requests);
    figures.wallUs = std::chrono::duration<double, std::micro>(after.at - before.at).count() / count;
    figures.cpuUs = (after.cpuNs - before.cpuNs) / 1e3 / count;
    figures.switches = (after.switches - before.switches) / count;
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        // A send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += std::size_t(sent);
    }
    return true;
}

// TCP keeps no packet boundaries, so it reads until the count is reached. A peer that closes early
// gives 0 and fails the call, leaving the buffer only partly filled.
bool receiveExactly(int fd, std::size_t count, std::string& bytes)
{
    bytes.resize(count);
    std::size_t done = 0;
    while (done < count)
    {
        const ssize_t got = ::recv(fd, bytes.data() + done, count - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

// A client socket as gdb opens one: loopback, no delay.
int connectTo(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline)
    {
        // Each attempt gets a new socket, because one whose connect failed can't be relied on for
        // another try.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        if (fd >= 0)
            ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// One untimed request, then `requests` timed ones; the replies must be whole.
template <typename Measure> bool clientRun(int fd, std::size_t requests, Measure measure, Usage& before, Usage& after)
{
    const std::string request = frame(kRequest);
    const std::string reply = frame(kReplyPayload);
    std::string got;
    for (std::size_t i = 0; i <= requests; ++i)
    {
        // Request 0 warms up the path and the sample is taken just before request 1: with 3
        // requests, 4 are sent and the last 3 are timed.
        if (i == 1)
            before = measure();
        if (!sendAll(fd, request) || !receiveExactly(fd, reply.size(), got) || got != reply)
            return false;
    }
    after = measure();
    return true;
}

} // namespace

bool measureTransportAlone(std::size_t requests, FloorFigures& figures)
{
    PortReservation reservation;
    boost::asio::io_context owner;
    // The command processor's poll timer gives its context a reactor, in which its thread then waits for work.
    boost::asio::deadline_timer timer(owner);
    auto work = boost::asio::make_work_guard(owner);
    auto io = std::make_unique<GdbSocketIoObject>(owner);
    if (!io->get_implementation()->open("", reservation.port()))
        return false;
    // Declared before it is assigned so that the lambda can capture it by reference and pass
    // itself on again. It must therefore outlive the owner thread's last handler.
    std::function<void(const boost::system::error_code&, boost::shared_ptr<GdbTransaction>)> answer;
    answer = [&](const boost::system::error_code& error, boost::shared_ptr<GdbTransaction> transaction)
    {
        // Returning without asking for another packet ends the chain of handlers, which lets the
        // context run out of work.
        if (error || !transaction)
            return;
        if (!transaction->request.empty())
        {
            transaction->reply = transaction->request == "QStartNoAckMode" ? "OK" : kReplyPayload;
            io->putPacket(transaction, 0);
        }
        io->get_service().asyncGetPacket(io->get_implementation(), answer);
    };
    // The first read is queued before the owner thread starts, so the two threads don't use the
    // transport at once here.
    io->get_service().asyncGetPacket(io->get_implementation(), answer);
    std::thread ownerThread([&] { owner.run(); });

    bool done = false;
    Usage before, after;
    const int fd = connectTo(reservation.port());
    // The answer to the handshake is 7 bytes, a '+' and then "$OK#9a", and the client acknowledges
    // it with its own '+'. Later replies must come without a '+', or clientRun's comparison would
    // fail.
    std::string got;
    // Acknowledgements off, as gdb asks.
    if (fd >= 0 && sendAll(fd, frame("QStartNoAckMode")) && receiveExactly(fd, 1 + frame("OK").size(), got) &&
        sendAll(fd, "+"))
        done = clientRun(fd, requests, servingUsage, before, after);
    if (fd >= 0)
        ::close(fd);
    io->get_implementation()->close();
    // With the guard gone, run() can return once no work is left. The join has to come before io
    // is reset, because the handler still uses io.
    work.reset();
    ownerThread.join();
    io.reset();
    if (done)
        perRequest(before, after, requests, figures);
    return done;
}

bool measureOneThread(std::size_t requests, FloorFigures& figures)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 at bind, so the kernel picks a free one, and getsockname writes it back
    // into address for the client.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listener >= 0)
            ::close(listener);
        return false;
    }
    Usage before, after;
    bool served = false;
    std::thread server(
        [&]
        {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const std::string reply = frame(kReplyPayload);
            // Every request has the same size, 11 payload bytes plus 4 of framing, so the server
            // counts 15 bytes instead of parsing packets.
            const std::size_t requestSize = frame(kRequest).size();
            std::string got;
            // Runs requests + 1 rounds with the sample at round 1, which must match clientRun's
            // loop or one side would wait for the other.
            for (std::size_t i = 0; i <= requests; ++i)
            {
                if (i == 1)
                    before = threadUsage();
                if (!receiveExactly(fd, requestSize, got) || !sendAll(fd, reply))
                {
                    ::close(fd);
                    return;
                }
            }
            after = threadUsage();
            served = true;
            ::close(fd);
        });
    const int fd = connectTo(ntohs(address.sin_port));
    // These only satisfy clientRun's parameters; the figures come from the server thread's own
    // samples.
    Usage clientBefore, clientAfter;
    const bool done = fd >= 0 && clientRun(fd, requests, threadUsage, clientBefore, clientAfter);
    if (fd >= 0)
        ::close(fd);
    // A server still waiting for its client gives up.
    ::shutdown(listener, SHUT_RDWR);
    // The server thread writes before, after and served without a lock, so they are read only
    // after this join. The listener is also closed only then, as accept4 may still be using it.
    server.join();
    ::close(listener);
    if (done && served)
        perRequest(before, after, requests, figures);
    return done && served;
}
