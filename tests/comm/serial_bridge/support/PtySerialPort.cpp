/*
 * Puts the serial port interface on one end of a real pseudo-terminal pair, so that a test meets
 * kernel buffering, partial reads and hang-ups. The constructor opens both descriptors and makes
 * them raw; they last until the destructor, except that hangUp closes the far one early. Receiving
 * polls in a loop against a fixed end time, while sending uses the same write loop that is offered
 * to the device's side. The open flag only gates getReceived and send: close leaves the descriptor
 * alone, so a later open carries on with the same pair.
 */
#include "comm/serial_bridge/support/PtySerialPort.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace
{
void makeRaw(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
    cfmakeraw(&settings);
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        throw std::runtime_error(std::string("tcsetattr: ") + std::strerror(errno));
}

// A time-out of -1 waits without limit. A wait broken by a signal starts again with the full
// time-out.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    for (;;)
    {
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready >= 0)
            // A hang-up or an error ends the wait too: the read or write that follows tells which.
            return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (errno != EINTR)
            return false;
    }
}
} // namespace

bool writeAllToFd(int fd, const char* data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size)
    {
        const ssize_t done = ::write(fd, data + written, size - written);
        if (done > 0)
        {
            written += static_cast<std::size_t>(done);
            continue;
        }
        // A signal or a full buffer is no failure: the loop waits for room and goes on from
        // `written`, so no byte is sent twice.
        if (done < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (!waitFor(fd, POLLOUT, -1))
            return false;
    }
    return true;
}

bool readExactFromFd(int fd, char* out, std::size_t size)
{
    // One read may return less than was asked for, so the loop adds up the pieces. On false, the
    // bytes read before the failure are already in `out`.
    std::size_t got = 0;
    while (got < size)
    {
        const ssize_t done = ::read(fd, out + got, size - got);
        if (done > 0)
            got += static_cast<std::size_t>(done);
        else if (done == 0 || (errno != EINTR && errno != EAGAIN))
            return false;
    }
    return true;
}

PtySerialPort::PtySerialPort()
{
    char name[256] = {};
    if (openpty(&mFarEnd, &mPortEnd, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    makeRaw(mFarEnd);
    makeRaw(mPortEnd);
    mName = name;
    mOpen = true;
}

PtySerialPort::~PtySerialPort()
{
    ::close(mPortEnd);
    if (mFarEnd >= 0)
        ::close(mFarEnd);
}

void PtySerialPort::hangUp()
{
    ::close(mFarEnd);
    // Tells the destructor that this end is closed; closing the number twice could hit a
    // descriptor opened since.
    mFarEnd = -1;
}

bool PtySerialPort::getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs)
{
    if (!mOpen || mHangUpNoticed)
        return false;
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so bytes that trickle in do not lengthen the wait: with 20 ms, a byte
    // at 15 ms leaves 5 ms for the rest.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t got = 0;
    char chunk[4096];
    while (got < count)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || !waitFor(mPortEnd, POLLIN, static_cast<int>(left)))
            break;
        // Never asks for more than is still missing; further bytes stay in the kernel's buffer for
        // the next call.
        const std::size_t wanted = std::min<std::size_t>(sizeof chunk, count - got);
        const ssize_t done = ::read(mPortEnd, chunk, wanted);
        if (done <= 0)
        {
            if (done < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // End of file or EIO: the device's end has gone.
            if (got == 0 && !mHangUpNoticed.exchange(true))
                return true;
            // Bytes gathered before the hang-up are handed over first and the notice is left for
            // the next call. The atomic exchange lets just one caller report it.
            break;
        }
        buffer.insert(buffer.end(), chunk, chunk + done);
        got += static_cast<std::size_t>(done);
    }
    // Fewer bytes than `count` still make a successful read; what was collected has been appended
    // to the buffer.
    return got > 0;
}

bool PtySerialPort::send(const std::vector<char>& data)
{
    if (!mOpen)
        return false;
    return writeAllToFd(mPortEnd, data.data(), data.size());
}

bool PtySerialPort::getSent(std::vector<char>&, unsigned short, unsigned int)
{
    return false;
}

unsigned int PtySerialPort::numReceivedCharsAvailable() const
{
    int waiting = 0;
    if (ioctl(mPortEnd, FIONREAD, &waiting) != 0)
        return 0;
    return static_cast<unsigned int>(waiting);
}

int PtySerialPort::getErrorCode()
{
    return 0;
}

void PtySerialPort::getErrorDescription(int, std::string& text, int* extra)
{
    text.clear();
    if (extra)
        *extra = 0;
}

std::string PtySerialPort::getName()
{
    return mName;
}

SerialAdapter::SerialAdapterType PtySerialPort::getType()
{
    return BoostSerial;
}

bool PtySerialPort::setParameter(std::string, std::string)
{
    return false;
}

bool PtySerialPort::setBaudRate(unsigned int)
{
    return true;
}

bool PtySerialPort::setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity)
{
    return true;
}

bool PtySerialPort::open()
{
    mOpen = true;
    return true;
}

void PtySerialPort::close()
{
    mOpen = false;
}

int PtySerialPort::getState()
{
    return mOpen ? 1 : 0;
}
