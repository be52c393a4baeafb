/*
 * Provides the steps for replacing a file without losing its content or attributes: exclusive
 * creation, complete reads and writes on descriptors, transfer of owner and mode, and a sync of
 * the directory. The read and write helpers retry interrupted calls and return false with the
 * system's text on other errors. Separate helpers name the kind of a path that is not a regular
 * file, for use in messages.
 */
#include "utils/SafeFile.h"

#include "image/ByteBlock.h"
#include "image/LoggingProvider.h"

#include <boost/format.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace safefile {

namespace {

const char* fileKind(mode_t mode)
{
    switch (mode & S_IFMT)
    {
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFIFO:
        return "FIFO";
    case S_IFSOCK:
        return "socket";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "symbolic link";
    default:
        return "special file";
    }
}

} // namespace

std::string systemText(int error)
{
    return std::strerror(error);
}

// Closes the descriptor held so far before taking the new one; a negative `fd` just leaves the
// object empty.
void Descriptor::reset(int fd)
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = fd;
}

Descriptor createExclusive(const boost::filesystem::path& path, mode_t mode)
{
    // O_EXCL makes an existing name an error, even a dangling symbolic link, so no other file is
    // ever opened or truncated. The process umask still narrows `mode`.
    return Descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool readAll(int fd, std::string& bytes, std::string& error)
{
    bytes.clear();
    // Reads from the start wherever the offset stood, which also means that a pipe fails here.
    if (::lseek(fd, 0, SEEK_SET) < 0)
    {
        error = systemText(errno);
        return false;
    }
    // Room for the whole file up front, so that appending never regrows the text of a large file.
    struct stat status {};
    // The size is only a hint: if it is unknown or zero, the loop still reads until the end of the
    // file.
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

namespace {

// Writes all of `bytes` through `put` (the bytes, their count and how many went before), retrying
// interrupted and partial writes.
template <typename Put> bool putAll(std::string_view bytes, std::string& error, Put put)
{
    size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t count = put(bytes.data() + written, bytes.size() - written, written);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            error = systemText(errno);
            return false;
        }
        // If 4 of 10 bytes were taken, the next call gets the remaining 6 and a count of 4 already
        // done.
        written += static_cast<size_t>(count);
    }
    return true;
}

} // namespace

bool writeAll(int fd, std::string_view bytes, std::string& error)
{
    return putAll(bytes, error, [fd](const char* data, size_t count, size_t) { return ::write(fd, data, count); });
}

// pwrite leaves the descriptor's own offset alone, so each part needs its position: offset 100
// with 4 bytes done continues at 104.
bool writeAllAt(int fd, std::string_view bytes, off_t offset, std::string& error)
{
    return putAll(bytes, error, [fd, offset](const char* data, size_t count, size_t done) {
        return ::pwrite(fd, data, count, offset + static_cast<off_t>(done));
    });
}

Takeover takeOverOwnerAndMode(int original, int replacement)
{
    struct stat old = {};
    struct stat made = {};
    if (::fstat(original, &old) != 0 || ::fstat(replacement, &made) != 0)
        return Takeover::StatusFailed;
    // Skipped when owner and group already match, so the usual case needs no privilege. It comes
    // before the mode because changing the owner can clear the set-user-ID and set-group-ID bits.
    if ((old.st_uid != made.st_uid || old.st_gid != made.st_gid) && ::fchown(replacement, old.st_uid, old.st_gid) != 0)
        return Takeover::OwnerFailed;
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100644
    // becomes 0644.
    if (::fchmod(replacement, old.st_mode & 07777) != 0)
        return Takeover::ModeFailed;
    return Takeover::Ok;
}

std::string notRegularFileText(mode_t mode)
{
    return (boost::format("The path names a %1%, not a regular file; it was left untouched.") % fileKind(mode)).str();
}

// Null means a regular file or a path whose status cannot be read, so it does not prove that the
// file exists. stat follows symbolic links, so a link is judged by its target.
const char* specialFileKind(const std::string& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode))
        return nullptr;
    return fileKind(status.st_mode);
}

boost::filesystem::path directoryOf(const boost::filesystem::path& path)
{
    // A bare "a.txt" has an empty parent, which could not be opened as a directory; "." stands for
    // it.
    return path.has_parent_path() ? path.parent_path() : boost::filesystem::path(".");
}

void syncDirectoryOrWarn(const boost::filesystem::path& directory, const std::string& replaced)
{
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid() && ::fsync(fd.get()) == 0)
        return;
    // Saved at once, since the formatting and logging below may change errno. It comes from open
    // or from fsync, whichever failed.
    const int cause = errno;
    // The file is already replaced; only its durability across a power loss is in doubt.
    LoggingProviderInst::log(LoggingProvider::Warning,
        (boost::format("%1% was replaced, but its directory %2% could not be synced: %3%") % replaced
            % directory.string() % systemText(cause))
            .str(),
        std::string());
}

} // namespace safefile
