#include "hex/RazFileLock.h"

#include "hex/RazDescriptor.h"
#include "image/ByteBlock.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace razfile;

namespace {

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
