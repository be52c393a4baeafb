#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <string>

// Descriptor and whole-file lock helpers shared by the locked reading and replacing of RAZ packages.
namespace razfile {

using Clock = std::chrono::steady_clock;

std::string systemText(int error);

// Closes a descriptor when it goes out of scope; closing the only descriptor of an open file
// description also releases its lock.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

enum class LockResult
{
    Taken,
    TimedOut,
    Failed
};

// Tries an open-file-description lock over the whole file (F_RDLCK or F_WRLCK) without blocking until
// it is taken or the deadline has passed (at least once).
LockResult lockUntil(int fd, short type, Clock::time_point deadline, std::string& error);

// One attempt at the lock: true when it was taken.
bool tryLock(int fd, short type);

// Whether the path still names the file behind the descriptor (a writer may have renamed a new file
// over it while we waited for the lock).
bool pathNamesFile(const boost::filesystem::path& path, int fd);

} // namespace razfile
