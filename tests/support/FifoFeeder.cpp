#include "support/FifoFeeder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

FifoFeeder::FifoFeeder(std::string path, std::string content) : mPath(std::move(path)), mContent(std::move(content))
{
    if (::mkfifo(mPath.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + mPath + " failed");
    mThread = std::thread([this] { feed(); });
}

FifoFeeder::~FifoFeeder()
{
    mStop = true;
    mThread.join();
    ::unlink(mPath.c_str());
}

void FifoFeeder::feed()
{
    // A reader that closes early makes a write fail with EPIPE; the signal stays blocked on this thread and is
    // dropped with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    int fd = -1;
    // Opening for writing without blocking fails with ENXIO until a reader has the pipe open.
    while (fd < 0 && !mStop)
    {
        fd = ::open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno != ENXIO)
            return;
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0)
        return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size_t written = 0;
    while (written < mContent.size())
    {
        const ssize_t count = ::write(fd, mContent.data() + written, mContent.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<size_t>(count);
    }
    ::close(fd);
    mDelivered = written == mContent.size();
}

} // namespace testsupport
