/*
 * Walks from a given path through symbolic links, one lookup at a time, until it reaches a regular
 * file or a name that does not exist yet. Each round looks at the name itself, decides whether it
 * is an end point, and otherwise checks the link's directory and owner before reading the link.
 * The path found goes into `target` only together with Ok; the other results fill `error` instead.
 * A link whose destination is missing therefore ends at that destination, not at the link.
 */
#include "hex/RazReplaceTarget.h"

#include "hex/RazDescriptor.h"

#include <boost/format.hpp>

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool isSharedDirectory(const struct stat& directory)
{
    return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

bool readLink(const boost::filesystem::path& link, boost::filesystem::path& target)
{
    std::vector<char> buffer(256);
    for (;;)
    {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return false;
        // readlink cuts a long target silently and adds no terminator, so a completely filled
        // buffer may hold only a part. A 300-byte target fills the 256 bytes first, then fits the
        // 512 of the next round.
        if (static_cast<size_t>(length) < buffer.size())
        {
            target = std::string(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

LockedFileStatus resolveReplaceTarget(const boost::filesystem::path& path, boost::filesystem::path& target,
    std::string& error)
{
    boost::filesystem::path current = path;
    for (int links = 0;; ++links)
    {
        struct stat status = {};
        if (::lstat(current.c_str(), &status) != 0)
        {
            if (errno != ENOENT)
            {
                error = razfile::systemText(errno);
                return LockedFileStatus::OpenFailed;
            }
            // A new package, in a directory that must exist.
            struct stat directoryStatus = {};
            // Unlike the lstat above, this follows links, so a directory reached through one
            // counts as existing.
            if (::stat(safefile::directoryOf(current).c_str(), &directoryStatus) != 0)
            {
                error = razfile::systemText(errno);
                return LockedFileStatus::OpenFailed;
            }
            target = current;
            return LockedFileStatus::Ok;
        }
        if (S_ISREG(status.st_mode))
        {
            target = current;
            return LockedFileStatus::Ok;
        }
        if (!S_ISLNK(status.st_mode))
        {
            error = safefile::notRegularFileText(status.st_mode);
            return LockedFileStatus::Refused;
        }
        // Tested only once a link is found: after 40 followed links a regular file is still
        // accepted, a 41st link is not.
        if (links == kMaxLinks)
        {
            error = razfile::systemText(ELOOP);
            return LockedFileStatus::OpenFailed;
        }

        const boost::filesystem::path directory = safefile::directoryOf(current);
        struct stat directoryStatus = {};
        if (::stat(directory.c_str(), &directoryStatus) != 0)
        {
            error = razfile::systemText(errno);
            return LockedFileStatus::OpenFailed;
        }
        // With a shared directory owned by root and a caller with id 1000, links of 1000 and of
        // root are followed and a link of 1001 is refused.
        if (isSharedDirectory(directoryStatus) && status.st_uid != ::geteuid()
            && status.st_uid != directoryStatus.st_uid)
        {
            error = (boost::format("Refusing to follow a symbolic link of user %1% in the sticky, world-writable "
                                   "directory %2%: it belongs neither to the caller nor to the directory's owner.")
                % status.st_uid % directory.string())
                        .str();
            return LockedFileStatus::Refused;
        }

        boost::filesystem::path next;
        if (!readLink(current, next))
        {
            error = razfile::systemText(errno);
            return LockedFileStatus::OpenFailed;
        }
        // A relative target counts from the link's directory: `/a/b` pointing to `../c` continues
        // at `/a/../c`.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}
