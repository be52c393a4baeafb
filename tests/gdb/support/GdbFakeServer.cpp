/*
 * Accepts loopback clients on a thread of its own, cuts the byte stream into packets with a small
 * state machine, and hands each packet on to be recorded, acknowledged and answered by the script.
 * mMutex guards the script, the acknowledgement mode, the records and the current descriptor, and
 * mChanged wakes the waiting test after each addition. mWriteMutex is separate, so a blocked write
 * does not stop others from reading the records. An accepted descriptor is closed by the serving
 * thread alone; other threads only shut it down, which makes that thread leave its loop.
 */
#include "GdbFakeServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gdb_fake_server
{
// Bounds how long an idle serving thread takes to notice mStopping, and so how long the destructor
// waits.
constexpr int kServerPollMs = 20;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Outside the range of a digit, so that serveConnection can tell a bad checksum character from
    // a zero.
    return -1;
}

// Sums the bytes as they travel, escapes included. The cast keeps bytes from 0x80 up from counting
// as negative where char is signed. "OK" gives 0x4f + 0x4b = 0x9a.
unsigned int sumOf(const std::string& bytes)
{
    unsigned int sum = 0;
    for (const char byte : bytes)
        sum += static_cast<unsigned char>(byte);
    return sum & 0xFF;
}

std::string unescape(const std::string& wire)
{
    std::string payload;
    for (std::size_t i = 0; i < wire.size(); ++i)
    {
        // "}\x03" becomes '#', since 0x03 XOR 0x20 is 0x23. A '}' with nothing after it is kept as
        // an ordinary byte.
        if (wire[i] == '}' && i + 1 < wire.size())
            payload.push_back(static_cast<char>(wire[++i] ^ 0x20));
        else
            payload.push_back(wire[i]);
    }
    return payload;
}

// Takes the sum from the caller so that a wrong one can be framed too; the mask keeps it at two
// digits, which with the terminator fill the buffer.
std::string frameWithSum(const std::string& wire, unsigned int sum)
{
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
    return "$" + wire + "#" + digits;
}
} // namespace gdb_fake_server


std::string gdbReplyFrame(const std::string& wire)
{
    return gdb_fake_server::frameWithSum(wire, gdb_fake_server::sumOf(wire));
}

// One more than the true sum differs from it even at the wrap: ff becomes 00.
std::string gdbDamagedReplyFrame(const std::string& wire)
{
    return gdb_fake_server::frameWithSum(wire, gdb_fake_server::sumOf(wire) + 1);
}

// "hi" becomes the payload "O6869". Without the cast a negative char would be widened and print as
// more than two digits.
std::string gdbConsoleFrame(const std::string& text)
{
    std::string payload = "O";
    for (const char byte : text)
    {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        payload += digits;
    }
    return gdbReplyFrame(payload);
}

// When a socket call fails the port stays 0 and no thread is started; the destructor copes with
// both.
GdbFakeServer::GdbFakeServer()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The port is left at zero, so the system picks a free one and getsockname reads it back
    // below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd);
        return;
    }
    // Set before the thread starts, because serve() reads the listener without a lock.
    mListener = fd;
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { serve(); });
}

GdbFakeServer::~GdbFakeServer()
{
    // The flag must be up before the shutdown, or the serving thread would leave the connection
    // only to wait for the next. The listener is closed after the join, when nothing polls it any
    // more.
    mStopping = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Wakes a write blocked on a client that reads no more.
        if (mConnection >= 0)
            ::shutdown(mConnection, SHUT_RDWR);
    }
    if (mThread.joinable())
        mThread.join();
    if (mListener >= 0)
        ::close(mListener);
}

std::string GdbFakeServer::address() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

void GdbFakeServer::setScript(Script script)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScript = std::move(script);
}

void GdbFakeServer::setAck(Ack ack)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAck = ack;
}

bool GdbFakeServer::sendRaw(const std::string& bytes)
{
    // The descriptor is copied and the lock released before writing: a write can block, and the
    // destructor needs mMutex to shut the connection down and wake it.
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        fd = mConnection;
    }
    return fd >= 0 && writeAll(fd, bytes);
}

// Only shuts down; the serving thread then reads the end of the stream and closes the descriptor
// itself.
void GdbFakeServer::dropConnection()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnection >= 0)
        ::shutdown(mConnection, SHUT_RDWR);
}

std::string GdbFakeServer::received() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

std::vector<std::string> GdbFakeServer::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

bool GdbFakeServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The count covers the whole life of the server, so packets that came before the call satisfy
    // it at once.
    return mChanged.wait_for(lock, timeout, [&] { return mRequests.size() >= count; });
}

bool GdbFakeServer::waitForBytes(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mReceived.size() >= count; });
}

std::size_t GdbFakeServer::connections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
}

bool GdbFakeServer::writeAll(int fd, const std::string& bytes)
{
    // Held for the whole text, so that bytes from sendRaw cannot land in the middle of a scripted
    // piece.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    std::size_t done = 0;
    while (done < bytes.size())
    {
        if (mStopping)
            return false;
        // May take only part of the bytes, and the loop goes on from there. MSG_NOSIGNAL turns a
        // write to a closed peer into an error instead of a signal that would end the test
        // process.
        const auto written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

void GdbFakeServer::serve()
{
    while (!mStopping)
    {
        pollfd entry{mListener, POLLIN, 0};
        if (::poll(&entry, 1, gdb_fake_server::kServerPollMs) <= 0)
            continue;
        const int fd = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            // Only silence that began with an answered QStartNoAckMode is lifted here;
            // Ack::Nothing chosen by the test while that flag is down lasts over connections.
            std::lock_guard<std::mutex> lock(mMutex);
            mConnection = fd;
            ++mConnections;
            // Acknowledgements start anew with each connection.
            if (mAck == Ack::Nothing && mNoAckByRequest)
                mAck = Ack::Plus;
            mNoAckByRequest = false;
        }
        mChanged.notify_all();
        serveConnection(fd);
        {
            // Cleared before the close, so that calls from now on find no connection rather than a
            // number the system may give out again.
            std::lock_guard<std::mutex> lock(mMutex);
            mConnection = -1;
        }
        // Waits for a write in progress to finish before the descriptor goes away.
        std::lock_guard<std::mutex> writing(mWriteMutex);
        ::close(fd);
    }
}

void GdbFakeServer::serveConnection(int fd)
{
    // State, payload and digits live outside the read loop, so a packet split over several reads
    // is put together all the same.
    enum
    {
        Between,
        Payload,
        Checksum
    } state = Between;
    std::string wire;
    std::string digits;
    char chunk[4096];
    while (!mStopping)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, gdb_fake_server::kServerPollMs) <= 0)
            continue;
        const auto count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        {
            // Recorded before parsing, so waitForBytes can return before the packet made of those
            // bytes shows up in requests().
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived.append(chunk, static_cast<std::size_t>(count));
        }
        mChanged.notify_all();
        for (ssize_t i = 0; i < count; ++i)
        {
            const char byte = chunk[i];
            switch (state)
            {
            // Anything else between packets, such as the client's '+' and '-', is dropped here but
            // remains in received().
            case Between:
                if (byte == '$')
                {
                    state = Payload;
                    wire.clear();
                }
                else if (byte == '\x03')
                    handlePacket(fd, "\x03", gdb_fake_server::sumOf("\x03"));
                break;
            // Inside a payload '$' and 0x03 are ordinary bytes; only '#' ends it, which is why a
            // literal '#' has to come escaped.
            case Payload:
                if (byte == '#')
                {
                    state = Checksum;
                    digits.clear();
                }
                else
                    wire.push_back(byte);
                break;
            case Checksum:
                digits.push_back(byte);
                if (digits.size() == 2)
                {
                    state = Between;
                    // "9a" gives 9 * 16 + 10 = 154. A character that is no digit gives 0x100,
                    // which never equals a sum masked to eight bits, so the packet counts as
                    // damaged.
                    const int high = gdb_fake_server::hexValue(digits[0]);
                    const int low = gdb_fake_server::hexValue(digits[1]);
                    handlePacket(fd, wire, high < 0 || low < 0 ? 0x100 : static_cast<unsigned int>(high * 16 + low));
                }
                break;
            }
        }
    }
}

void GdbFakeServer::handlePacket(int fd, const std::string& wire, unsigned int checksum)
{
    const bool interrupt = wire == "\x03";
    const std::string payload = interrupt ? wire : gdb_fake_server::unescape(wire);
    Script script;
    Ack ack = Ack::Plus;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before the checksum is judged: a refused packet counts too, and its repetition
        // counts again.
        mRequests.push_back(payload);
        // Copied so that the script runs without the lock and may itself call setScript, requests
        // or sendRaw.
        script = mScript;
        ack = mAck;
    }
    mChanged.notify_all();
    if (!interrupt)
    {
        const bool good = checksum == gdb_fake_server::sumOf(wire);
        // A refused packet never reaches the script. Under Ack::Nothing the checksum has no effect
        // and the script answers even a damaged packet.
        if (ack == Ack::Minus || (ack == Ack::Plus && !good))
        {
            writeAll(fd, "-");
            return;
        }
        if (ack == Ack::Plus)
            writeAll(fd, "+");
    }
    // The script sees the decoded payload, though the checksum was taken over the escaped bytes.
    // Without a script the answer is "$#00".
    const std::vector<std::string> pieces = script ? script(payload) : std::vector<std::string>{gdbReplyFrame("")};
    for (const std::string& piece : pieces)
    {
        if (!writeAll(fd, piece))
            return;
    }
    // Switched after the reply is written, so this packet itself still got its '+'. Only an exact
    // "$OK#9a" as the first piece counts as consent.
    if (payload == "QStartNoAckMode" && !pieces.empty() && pieces.front() == gdbReplyFrame("OK"))
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAck = Ack::Nothing;
        mNoAckByRequest = true;
    }
}
