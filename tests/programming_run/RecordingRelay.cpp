/*
 * Forwards one TCP connection to a loopback port from a background thread and records what goes
 * towards the target. The constructor sets up the wake pipe and listener and starts the thread,
 * which accepts, connects onwards and loops in poll, with each ready side handled by one read and
 * the matching sends. The recorded bytes, the hold flag and the error text are shared with callers
 * under one mutex. Stopping goes through the pipe, which both polls watch, so the thread closes
 * the two connections itself.
 */
#include "RecordingRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Nobody connecting within this time ends the relay.
constexpr int kAcceptLimitMs = 120000;

int connectTo(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

RecordingRelay::RecordingRelay(unsigned short targetPort, HoldCondition hold)
    : mTargetPort(targetPort), mHold(std::move(hold))
{
    // When any setup step fails, the port stays 0 and no thread starts.
    if (::pipe2(mWake, O_CLOEXEC) != 0)
        return;
    mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0 for bind, so the system picks a free one and getsockname reads it
    // back.
    socklen_t length = sizeof(address);
    if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListener, 4) != 0 || ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { run(); });
}

RecordingRelay::~RecordingRelay()
{
    // The thread polls these descriptors, so it is woken and joined before they are closed.
    stop();
    if (mThread.joinable())
        mThread.join();
    for (const int fd : {mListener, mWake[0], mWake[1]})
        if (fd >= 0)
            ::close(fd);
}

void RecordingRelay::stop()
{
    if (mWake[1] >= 0)
    {
        // The byte is never read, so the pipe stays readable and a stop made before the thread
        // reaches its poll still counts.
        const char byte = 0;
        (void)!::write(mWake[1], &byte, 1);
    }
}

RecordingRelay::Bytes RecordingRelay::towardsTarget() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecorded;
}

bool RecordingRelay::waitForHold(std::chrono::seconds limit) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate also covers a hold that took effect before this call.
    return mHeld.wait_for(lock, limit, [this] { return mHolding; });
}

std::string RecordingRelay::error() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mError;
}

void RecordingRelay::failWith(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mError.empty())
        mError = text;
}

void RecordingRelay::run()
{
    pollfd waitAccept[2] = {{mListener, POLLIN, 0}, {mWake[0], POLLIN, 0}};
    const int ready = ::poll(waitAccept, 2, kAcceptLimitMs);
    if (ready <= 0 || (waitAccept[1].revents & POLLIN))
    {
        failWith(ready == 0 ? "nobody connected" : "stopped before a connection");
        return;
    }
    const int engineSide = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (engineSide < 0)
    {
        failWith(std::string("accept: ") + std::strerror(errno));
        return;
    }
    const int targetSide = connectTo(mTargetPort);
    if (targetSide < 0)
    {
        failWith("the target port did not take the connection");
        ::close(engineSide);
        return;
    }
    for (;;)
    {
        bool holding = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            holding = mHolding;
        }
        // While holding, bytes towards the target stay unread in the engine side's socket.
        pollfd sides[3] = {
            {engineSide, short(holding ? 0 : POLLIN), 0}, {targetSide, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (::poll(sides, 3, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (sides[2].revents & POLLIN)
            break;
        // Poll reports a hang-up even with no events requested, so without this exit a closed
        // engine side would make the loop spin during a hold.
        if (holding && (sides[0].revents & (POLLHUP | POLLERR)))
            break;
        if (!holding && (sides[0].revents & (POLLIN | POLLHUP | POLLERR)) && !copy(engineSide, targetSide, true))
            break;
        if ((sides[1].revents & (POLLIN | POLLHUP | POLLERR)) && !copy(targetSide, engineSide, false))
            break;
    }
    ::close(engineSide);
    ::close(targetSide);
}

bool RecordingRelay::copy(int from, int to, bool towardsTargetSide)
{
    std::uint8_t buffer[4096];
    const ssize_t count = ::read(from, buffer, sizeof(buffer));
    // A count of 0 means the sender closed, which ends the relay; an interrupted read only goes
    // round the loop again.
    if (count <= 0)
        return count < 0 && errno == EINTR;
    if (towardsTargetSide && !mHold)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecorded.insert(mRecorded.end(), buffer, buffer + count);
    }
    else if (towardsTargetSide)
    {
        // Byte by byte, so that the hold stops right after the bytes that satisfied it.
        for (ssize_t i = 0; i < count; ++i)
        {
            bool hold = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRecorded.push_back(buffer[i]);
                // The condition runs with the mutex locked, so it must not call back into the
                // relay's locking methods. If it first holds at the 4th byte of a 10-byte read, 4
                // bytes are recorded and sent and 6 are dropped.
                hold = mHold && !mHolding && mHold(mRecorded);
            }
            if (::send(to, buffer + i, 1, MSG_NOSIGNAL) != 1)
                return false;
            if (hold)
            {
                // The rest of this read is dropped, as a target that stopped listening would drop it.
                std::lock_guard<std::mutex> lock(mMutex);
                // Set only after the send, so a caller released by waitForHold() knows the
                // deciding byte was already handed to the target's socket.
                mHolding = true;
                mHeld.notify_all();
                return true;
            }
        }
        return true;
    }
    // MSG_NOSIGNAL turns a closed receiver into a failed send instead of a SIGPIPE that would end
    // the process.
    return ::send(to, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL) == count;
}
