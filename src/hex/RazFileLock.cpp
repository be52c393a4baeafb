#include "hex/RazFileLock.h"

#include "image/ByteBlock.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string systemText(int error)
{
    return std::strerror(error);
}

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
    void reset(int fd = -1)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }
    // Closes now and reports the result; closing is where some file systems report write errors.
    int close()
    {
        const int result = ::close(mFd);
        mFd = -1;
        return result;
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

// Tries the lock without blocking until it is taken or the deadline has passed (at least once).
LockResult lockUntil(int fd, short type, Clock::time_point deadline, std::string& error)
{
    for (;;)
    {
        struct flock request = {};
        request.l_type = type;
        request.l_whence = SEEK_SET;
        request.l_start = 0;
        request.l_len = 0;
        if (::fcntl(fd, F_OFD_SETLK, &request) == 0)
            return LockResult::Taken;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
        {
            error = systemText(errno);
            return LockResult::Failed;
        }
        if (Clock::now() >= deadline)
            return LockResult::TimedOut;
        std::this_thread::yield();
    }
}

// Whether the path still names the file behind the descriptor (a writer may have renamed a new file
// over it while we waited for the lock).
bool pathNamesFile(const boost::filesystem::path& path, int fd)
{
    struct stat opened = {};
    struct stat named = {};
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool readAll(int fd, std::string& bytes, std::string& error)
{
    bytes.clear();
    if (::lseek(fd, 0, SEEK_SET) < 0)
    {
        error = systemText(errno);
        return false;
    }
    // Room for the whole file up front, so that appending never regrows the text of a large package.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0)
        reserveAdvised(bytes, static_cast<size_t>(status.st_size));
    std::vector<char> chunk(65536);
    for (;;)
    {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            error = systemText(errno);
            return false;
        }
        if (count == 0)
            return true;
        bytes.append(chunk.data(), static_cast<size_t>(count));
    }
}

bool writeAll(int fd, const std::string& bytes, std::string& error)
{
    size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            error = systemText(errno);
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

// Follows a chain of symbolic links to the file they name, existing or not, so that the rename
// replaces the file and not the link.
boost::filesystem::path followLinks(boost::filesystem::path path)
{
    constexpr int kMaxLinks = 40;
    for (int i = 0; i < kMaxLinks; ++i)
    {
        boost::system::error_code ec;
        if (!boost::filesystem::is_symlink(path, ec))
            break;
        const boost::filesystem::path target = boost::filesystem::read_symlink(path, ec);
        if (ec)
            break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

bool syncDirectory(const boost::filesystem::path& directory, std::string& error)
{
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
    {
        error = systemText(errno);
        return false;
    }
    return true;
}

// A temporary file beside the package; removed on destruction unless it was renamed into place.
class TemporaryFile
{
public:
    bool create(const boost::filesystem::path& target, std::string& error)
    {
        const boost::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
        std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
        {
            error = systemText(errno);
            return false;
        }
        mFd.reset(fd);
        mPath = pattern;
        return true;
    }
    ~TemporaryFile()
    {
        mFd.reset();
        if (!mPath.empty())
            ::unlink(mPath.c_str());
    }
    int fd() const { return mFd.get(); }
    Descriptor& descriptor() { return mFd; }
    const std::string& path() const { return mPath; }
    void keep() { mPath.clear(); }

private:
    Descriptor mFd;
    std::string mPath;
};

} // namespace

LockedFileStatus readFileLocked(const boost::filesystem::path& path, uint32_t timeoutMs, std::string& bytes,
    std::string& error)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        short lockType = F_WRLCK;
        Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == EPERM))
        {
            // A package we may read but not write: a shared lock on a read-only descriptor.
            lockType = F_RDLCK;
            fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        }
        if (!fd.valid())
        {
            error = systemText(errno);
            return LockedFileStatus::OpenFailed;
        }
        switch (lockUntil(fd.get(), lockType, deadline, error))
        {
        case LockResult::TimedOut:
            error = "Unable to obtain file lock.";
            return LockedFileStatus::LockTimedOut;
        case LockResult::Failed:
            return LockedFileStatus::TransferFailed;
        case LockResult::Taken:
            break;
        }
        if (!pathNamesFile(path, fd.get()))
            continue;
        if (!readAll(fd.get(), bytes, error))
            return LockedFileStatus::TransferFailed;
        return LockedFileStatus::Ok;
    }
}

LockedFileStatus replaceFileLocked(const boost::filesystem::path& path, const std::string& bytes, uint32_t timeoutMs,
    std::string& error)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const boost::filesystem::path target = followLinks(path);

    // Opening (and creating) the package first reports a package we may not write before anything else.
    Descriptor lockFd(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lockFd.valid())
    {
        error = systemText(errno);
        return LockedFileStatus::OpenFailed;
    }

    TemporaryFile temporary;
    if (!temporary.create(target, error) || !writeAll(temporary.fd(), bytes, error))
        return LockedFileStatus::TransferFailed;
    if (::fsync(temporary.fd()) != 0)
    {
        error = systemText(errno);
        return LockedFileStatus::TransferFailed;
    }

    for (;;)
    {
        switch (lockUntil(lockFd.get(), F_WRLCK, deadline, error))
        {
        case LockResult::TimedOut:
            error = "Unable to obtain file lock.";
            return LockedFileStatus::LockTimedOut;
        case LockResult::Failed:
            return LockedFileStatus::TransferFailed;
        case LockResult::Taken:
            break;
        }
        if (pathNamesFile(target, lockFd.get()))
            break;
        // Another writer replaced the package while we waited: lock the file it names now.
        lockFd.reset(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!lockFd.valid())
        {
            error = systemText(errno);
            return LockedFileStatus::OpenFailed;
        }
    }

    struct stat package = {};
    if (::fstat(lockFd.get(), &package) != 0 || ::fchmod(temporary.fd(), package.st_mode & 07777) != 0
        || temporary.descriptor().close() != 0)
    {
        error = systemText(errno);
        return LockedFileStatus::TransferFailed;
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
    {
        error = systemText(errno);
        return LockedFileStatus::TransferFailed;
    }
    temporary.keep();
    const boost::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    if (!syncDirectory(directory, error))
        return LockedFileStatus::TransferFailed;
    return LockedFileStatus::Ok;
}
