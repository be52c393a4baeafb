#include "hex/RazFileLock.h"

#include "hex/RazDescriptor.h"
#include "hex/RazReplaceTarget.h"
#include "hex/RazTemporaryFile.h"

#include <boost/format.hpp>

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace razfile;

namespace {

// Opens the package to lock it. Opening for writing first reports a package we may not write; a file
// that turned into something other than a regular file since it was looked up is refused unopened
// (no blocking open of a FIFO, no terminal taken over). A missing package gives Ok with no descriptor.
LockedFileStatus openPackage(const boost::filesystem::path& target, Descriptor& fd, std::string& error)
{
    fd.reset(::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
    {
        if (errno == ENOENT)
            return LockedFileStatus::Ok;
        error = systemText(errno);
        return LockedFileStatus::OpenFailed;
    }
    struct stat status = {};
    if (::fstat(fd.get(), &status) != 0)
    {
        error = systemText(errno);
        return LockedFileStatus::OpenFailed;
    }
    if (!S_ISREG(status.st_mode))
    {
        fd.reset();
        error = safefile::notRegularFileText(status.st_mode);
        return LockedFileStatus::Refused;
    }
    return LockedFileStatus::Ok;
}

// Gives the new file the owner, group and mode of the package it replaces.
LockedFileStatus takeOverAttributes(int package, int temporary, std::string& error)
{
    switch (safefile::takeOverOwnerAndMode(package, temporary))
    {
    case safefile::Takeover::Ok:
        return LockedFileStatus::Ok;
    case safefile::Takeover::StatusFailed:
        error = systemText(errno);
        return LockedFileStatus::TransferFailed;
    case safefile::Takeover::OwnerFailed:
        error = "Unable to give the new package the owner and group of the one it replaces: " + systemText(errno);
        return LockedFileStatus::Refused;
    case safefile::Takeover::ModeFailed:
        break;
    }
    error = "Unable to give the new package the mode of the one it replaces: " + systemText(errno);
    return LockedFileStatus::Refused;
}

// Moves a new package into place unless another writer has created one meanwhile (then false with
// EEXIST in errno).
bool placeNewPackage(const boost::filesystem::path& temporary, const boost::filesystem::path& target)
{
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without that rename: a hard link is as exclusive; the temporary name goes after.
    if (::link(temporary.c_str(), target.c_str()) != 0)
        return false;
    ::unlink(temporary.c_str());
    return true;
}

} // namespace

LockedFileStatus replaceFileLocked(const boost::filesystem::path& path, std::span<const std::string_view> pieces,
    uint32_t timeoutMs, std::string& error)
{
    return replaceFileLocked(
        path,
        [pieces](int fd, std::string& problem) {
            for (const std::string_view piece : pieces)
                if (!safefile::writeAll(fd, piece, problem))
                    return LockedFileStatus::TransferFailed;
            return LockedFileStatus::Ok;
        },
        timeoutMs, error);
}

LockedFileStatus replaceFileLocked(const boost::filesystem::path& path, const ReplacementWriter& write,
    uint32_t timeoutMs, std::string& error)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    boost::filesystem::path target;
    LockedFileStatus status = resolveReplaceTarget(path, target, error);
    if (status != LockedFileStatus::Ok)
        return status;
    Descriptor lockFd;
    if ((status = openPackage(target, lockFd, error)) != LockedFileStatus::Ok)
        return status;

    // A new package is made with the usual permissions; a replacement stays private until it has the
    // package's owner and mode.
    const boost::filesystem::path directory = safefile::directoryOf(target);
    PackageTemporaryFile temporary;
    if (!temporary.create(target, lockFd.valid() ? 0600 : 0666, error))
    {
        error = (boost::format("Unable to create a temporary file in the directory %1%: %2%") % directory.string()
            % error)
                    .str();
        return LockedFileStatus::Refused;
    }
    if ((status = write(temporary.fd(), error)) != LockedFileStatus::Ok)
        return status;
    if (::fsync(temporary.fd()) != 0)
    {
        error = systemText(errno);
        return LockedFileStatus::TransferFailed;
    }

    uid_t owner = ::geteuid();
    for (;;)
    {
        if (!lockFd.valid())
        {
            if (placeNewPackage(temporary.path(), target))
                break;
            if (errno != EEXIST)
            {
                error = systemText(errno);
                return LockedFileStatus::TransferFailed;
            }
            // Another writer created the package meanwhile: replace it under its lock like any other.
            if ((status = openPackage(target, lockFd, error)) != LockedFileStatus::Ok)
                return status;
            continue;
        }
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
        if (!pathNamesFile(target, lockFd.get()))
        {
            // Another writer replaced (or removed) the package while we waited: lock what it names now.
            if ((status = openPackage(target, lockFd, error)) != LockedFileStatus::Ok)
                return status;
            continue;
        }
        if ((status = takeOverAttributes(lockFd.get(), temporary.fd(), error)) != LockedFileStatus::Ok)
            return status;
        struct stat package = {};
        if (::fstat(lockFd.get(), &package) == 0)
            owner = package.st_uid;
        if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        {
            error = systemText(errno);
            return LockedFileStatus::TransferFailed;
        }
        break;
    }
    // From here on the package holds the new bytes: nothing that follows turns the result into a failure.
    temporary.keep();
    removeStaleTemporaries(target, owner);
    safefile::syncDirectoryOrWarn(directory, "The package");
    return LockedFileStatus::Ok;
}
