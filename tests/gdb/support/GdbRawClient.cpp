/*
 * Connects to the server and lets a reader thread append what arrives to mReceived, while the test
 * thread writes directly to the socket and consumes the record through mCursor. mMutex guards the
 * record, the cursor and the flags; each change of them that a waiter may depend on is followed by
 * a notification on mChanged. The reader has to be joined before the descriptor is closed, and
 * both the destructor and reset() keep that order.
 */
#include "GdbRawClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The longest an idle reader takes to notice that it should stop.
constexpr int kPollMs = 50;
constexpr auto kPiecePause = std::chrono::milliseconds(20);
} // namespace

GdbRawClient::GdbRawClient(unsigned short port, Options options) : mReading(options.reading)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Set before connecting because the window is settled during the handshake; a later, smaller
    // size might not hold the server back.
    if (options.receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes, sizeof options.receiveBufferBytes);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return;
    }
    // Assigned only after a successful connect, so on failure connected() is false, send() does
    // nothing and no reader runs.
    mFd = fd;
    mReader = std::thread([this] { readLoop(); });
}

GdbRawClient::~GdbRawClient()
{
    stopReader();
    if (mFd >= 0)
        ::close(mFd);
}

// May run twice, from reset() and then the destructor; the second time there is no thread left to
// join. The notification frees a reader still waiting for startReading().
void GdbRawClient::stopReader()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    if (mReader.joinable())
        mReader.join();
}

void GdbRawClient::send(std::string_view bytes)
{
    while (!bytes.empty() && mFd >= 0)
    {
        // A short write leaves the rest for the next turn. An error ends the sending without a
        // report, so a test sees it only in what fails to come back.
        const auto written = ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void GdbRawClient::sendInPieces(std::string_view bytes, const std::vector<std::size_t>& sizes)
{
    // "abcdef" with sizes 2 and 3 goes out as "ab", "cde" and then "f". A size beyond the end is
    // cut to what is left.
    for (const auto size : sizes)
    {
        if (bytes.empty())
            break;
        const auto piece = bytes.substr(0, size);
        send(piece);
        bytes.remove_prefix(piece.size());
        std::this_thread::sleep_for(kPiecePause);
    }
    send(bytes);
}

std::string GdbRawClient::read(std::size_t count, Timeout timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // A closed connection ends the wait early, since nothing more can come. The cursor never
    // passes the end of the record, so the subtraction cannot wrap.
    mChanged.wait_for(lock, timeout, [&] { return mReceived.size() - mCursor >= count || mClosedByServer; });
    const auto available = std::min(count, mReceived.size() - mCursor);
    std::string bytes = mReceived.substr(mCursor, available);
    mCursor += available;
    return bytes;
}

std::optional<std::string> GdbRawClient::readThrough(std::string_view text, Timeout timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    std::size_t found = std::string::npos;
    mChanged.wait_for(lock, timeout,
                      [&]
                      {
                          // Searches from the cursor anew each time, so a text split over two
                          // reads is still found. When it does not come the cursor stays and the
                          // bytes remain unread.
                          found = mReceived.find(text, mCursor);
                          return found != std::string::npos || mClosedByServer;
                      });
    if (found == std::string::npos)
        return std::nullopt;
    const auto end = found + text.size();
    std::string bytes = mReceived.substr(mCursor, end - mCursor);
    mCursor = end;
    return bytes;
}

bool GdbRawClient::waitForUnread(std::size_t count, Timeout timeout)
{
    // Unlike read(), this is not cut short by a closed connection: with too few bytes it waits out
    // the timeout.
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mReceived.size() - mCursor >= count; });
}

std::string GdbRawClient::unread() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived.substr(mCursor);
}

std::string GdbRawClient::received() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

void GdbRawClient::startReading()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReading = true;
    }
    mChanged.notify_all();
}

bool GdbRawClient::waitClosedByServer(Timeout timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mClosedByServer; });
}

// Keeps the descriptor, which the reader may still be polling; the destructor or reset() closes
// it.
void GdbRawClient::close()
{
    if (mFd >= 0)
        ::shutdown(mFd, SHUT_RDWR);
}

void GdbRawClient::reset()
{
    stopReader();
    if (mFd < 0)
        return;
    // Lingering switched on with zero seconds makes the close below send a reset instead of an
    // orderly end.
    const linger abortive{1, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(mFd);
    // Keeps the destructor from closing the number a second time.
    mFd = -1;
}

void GdbRawClient::readLoop()
{
    char chunk[4096];
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [&] { return mReading || mStopping; });
            if (mStopping)
                return;
        }
        // Polling and receiving happen without the lock, so the test can inspect the record
        // meanwhile.
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0)
            continue;
        const auto count = ::recv(mFd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(mMutex);
        // End of stream and errors are treated alike; what was received before stays readable.
        if (count <= 0)
        {
            mClosedByServer = true;
            mChanged.notify_all();
            return;
        }
        mReceived.append(chunk, static_cast<std::size_t>(count));
        mChanged.notify_all();
    }
}

std::string gdbClientFrame(std::string_view wireBytes)
{
    unsigned int sum = 0;
    for (const char byte : wireBytes)
        sum += static_cast<unsigned char>(byte);
    // The request "g" becomes "$g#67".
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
    return "$" + std::string(wireBytes) + "#" + digits;
}
