#include "hex/RazFileLock.h"

#include "hex/RazDescriptor.h"
#include "hex/RazReplaceTarget.h"
#include "hex/RazTemporaryFile.h"
#include "image/LoggingProvider.h"

#include <boost/format.hpp>

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace razfile;

namespace {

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
        error = notRegularFileText(status.st_mode);
        return LockedFileStatus::Refused;
    }
    return LockedFileStatus::Ok;
}

// Gives the new file the owner, group and mode of the package it replaces; owner first, since a change
// of owner clears the set-user-ID and set-group-ID bits.
LockedFileStatus takeOverAttributes(int package, int temporary, std::string& error)
{
    struct stat old = {};
    struct stat made = {};
    if (::fstat(package, &old) != 0 || ::fstat(temporary, &made) != 0)
    {
        error = systemText(errno);
        return LockedFileStatus::TransferFailed;
    }
    if ((old.st_uid != made.st_uid || old.st_gid != made.st_gid) && ::fchown(temporary, old.st_uid, old.st_gid) != 0)
    {
        error = "Unable to give the new package the owner and group of the one it replaces: " + systemText(errno);
        return LockedFileStatus::Refused;
    }
    if (::fchmod(temporary, old.st_mode & 07777) != 0)
    {
        error = "Unable to give the new package the mode of the one it replaces: " + systemText(errno);
        return LockedFileStatus::Refused;
    }
    return LockedFileStatus::Ok;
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

void syncDirectoryOrWarn(const boost::filesystem::path& directory)
{
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid() && ::fsync(fd.get()) == 0)
        return;
    // The package is already replaced; only its durability across a power loss is in doubt.
    LoggingProviderInst::log(LoggingProvider::Warning,
        (boost::format("The package was replaced, but its directory %1% could not be synced: %2%")
            % directory.string() % systemText(errno))
            .str(),
        std::string());
}

} // namespace

LockedFileStatus replaceFileLocked(const boost::filesystem::path& path, const std::string& bytes, uint32_t timeoutMs,
    std::string& error)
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
    const boost::filesystem::path directory = directoryOf(target);
    PackageTemporaryFile temporary;
    if (!temporary.create(target, lockFd.valid() ? 0600 : 0666, error))
    {
        error = (boost::format("Unable to create a temporary file in the directory %1%: %2%") % directory.string()
            % error)
                    .str();
        return LockedFileStatus::Refused;
    }
    if (!writeAll(temporary.fd(), bytes, error))
        return LockedFileStatus::TransferFailed;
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
    syncDirectoryOrWarn(directory);
    return LockedFileStatus::Ok;
}
