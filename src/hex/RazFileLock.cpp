/*
 * Reads a package under a lock, starting over when the path no longer names the file that was
 * locked. Each pass opens, locks, compares path and descriptor, and only then reads.
 */
#include "hex/RazFileLock.h"

#include "hex/RazDescriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace razfile;

LockedFileStatus readFileLocked(const boost::filesystem::path& path, uint32_t timeoutMs, std::string& bytes,
    std::string& error)
{
    // Set once outside the loop, so reopening a replaced file does not extend the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // An exclusive lock needs a descriptor open for writing, hence O_RDWR although nothing is
        // written.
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
        if (!safefile::readAll(fd.get(), bytes, error))
            return LockedFileStatus::TransferFailed;
        return LockedFileStatus::Ok;
    }
}
