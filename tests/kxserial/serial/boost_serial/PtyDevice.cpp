/*
 * Plays a serial device with a pseudo-terminal pair: the constructor sets it to raw mode and keeps
 * the slave's path, and the test's bytes go in and out through the master. Writing loops until all
 * bytes are taken, while reading is bounded by a deadline. Unplugging closes both ends and marks
 * them closed, so the destructor can follow it. The current line settings are read by running stty
 * on the path.
 */
#include "PtyDevice.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

PtyDevice::PtyDevice()
{
    char name[256] = {};
    // Fills in both descriptors and writes the slave's path into name.
    if (openpty(&mMaster, &mSlave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    termios settings{};
    tcgetattr(mMaster, &settings);
    // Raw mode switches off echo, line buffering and the translation of CR and LF, so bytes pass
    // unchanged even before an adapter sets its own mode.
    cfmakeraw(&settings);
    tcsetattr(mMaster, TCSANOW, &settings);
    mPath = name;
}

PtyDevice::~PtyDevice()
{
    unplug();
}

void PtyDevice::unplug()
{
    if (mMaster >= 0)
        ::close(mMaster);
    if (mSlave >= 0)
        ::close(mSlave);
    // The -1 makes a second call, such as the destructor's, close nothing; otherwise it could hit
    // a descriptor number already reused elsewhere.
    mMaster = mSlave = -1;
}

void PtyDevice::write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(mMaster, bytes.data() + done, bytes.size() - done);
        // An interrupted or momentarily full write is tried again from done; other errors end the
        // call with an exception.
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
        if (n > 0)
            done += std::size_t(n);
    }
}

std::string PtyDevice::read(std::size_t count, int timeoutMs)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd entry{mMaster, POLLIN, 0};
        // A timeout or an interruption goes back to the loop head, where the time left decides
        // whether to go on.
        if (::poll(&entry, 1, int(left)) <= 0)
            continue;
        char chunk[4096];
        // Takes no more than is still missing: with count 4 and 3 bytes read it asks for 1, and
        // the rest stays for the next call.
        const ssize_t n = ::read(mMaster, chunk, std::min(sizeof chunk, count - out.size()));
        if (n > 0)
            out.append(chunk, std::size_t(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
    return out;
}

std::string sttySettings(const std::string& path)
{
    // Error output is joined in, so when stty fails its message appears in the text that the tests
    // print.
    const std::string command = "stty -F '" + path + "' -a 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char chunk[512];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

