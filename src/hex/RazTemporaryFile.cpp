/*
 * Creates, recognises and cleans up the temporary files that stand beside a package while it is
 * being written. The creator and the cleanup build the same name prefix and meet through the file
 * lock: a writer locks its new file and then checks that the name still leads to it, while the
 * cleanup unlinks a file only after taking that same lock. Both halves are needed, because a file
 * can be found between its creation and its locking.
 */
#include "hex/RazTemporaryFile.h"

#include "hex/RazReplaceTarget.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace razfile;

namespace {

constexpr size_t kSuffixLength = 6;
constexpr int kCreateAttempts = 100;
constexpr char kSuffixCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string prefixOf(const boost::filesystem::path& package)
{
    return "." + package.filename().string() + ".";
}

std::string randomSuffix()
{
    unsigned char bytes[kSuffixLength] = {};
    size_t filled = 0;
    while (filled < sizeof(bytes))
    {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what is filled.
        const ssize_t count = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (count > 0)
            filled += static_cast<size_t>(count);
        else if (errno != EINTR)
            break;
    }
    std::string suffix;
    // The array size includes the terminating null, hence the minus one, which leaves 62
    // characters. Byte 200 gives 200 % 62 = 14, the letter O.
    for (unsigned char byte : bytes)
        suffix += kSuffixCharacters[byte % (sizeof(kSuffixCharacters) - 1)];
    return suffix;
}

bool isTemporaryName(const std::string& name, const std::string& prefix)
{
    // For a package `a.raz` the prefix `.a.raz.` has 7 characters, so only names of exactly 13 go
    // on to the character test.
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
    {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

PackageTemporaryFile::~PackageTemporaryFile()
{
    // The unlink comes before the close, so the lock is still held while the name disappears. The
    // path is empty after keep() or when create() did not succeed.
    if (!mPath.empty())
        ::unlink(mPath.c_str());
    mFd.reset();
}

bool PackageTemporaryFile::create(const boost::filesystem::path& package, mode_t mode, std::string& error)
{
    const boost::filesystem::path directory = safefile::directoryOf(package);
    const std::string prefix = prefixOf(package);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt)
    {
        const boost::filesystem::path candidate = directory / (prefix + randomSuffix());
        Descriptor fd = safefile::createExclusive(candidate, mode);
        if (!fd.valid())
        {
            // Only a name already taken is worth another attempt; other errors would meet the next
            // name too.
            if (errno == EEXIST)
                continue;
            error = systemText(errno);
            return false;
        }
        // A writer cleaning up may have taken this new file for a stale one before we locked it; it
        // removes it, and we start over with another name.
        if (!tryLock(fd.get(), F_WRLCK) || !pathNamesFile(candidate, fd.get()))
            continue;
        // `mFd` takes the descriptor over before the local owner lets go of it, so leaving the
        // scope does not close the file. The path is set last, and from then on the destructor
        // removes the file.
        mFd.reset(fd.get());
        fd.release();
        mPath = candidate;
        return true;
    }
    error = systemText(EEXIST);
    return false;
}

void removeStaleTemporaries(const boost::filesystem::path& package, uid_t owner)
{
    const boost::filesystem::path directory = safefile::directoryOf(package);
    const std::string prefix = prefixOf(package);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), &::closedir);
    if (!listing)
        return;
    while (const struct dirent* entry = ::readdir(listing.get()))
    {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name, prefix))
            continue;
        const boost::filesystem::path candidate = directory / name;
        // A write lock needs a descriptor open for writing. O_NOFOLLOW turns links down, and
        // O_NONBLOCK keeps a FIFO or device of that name from blocking the cleanup. The checks
        // below use the opened file, not its name.
        Descriptor fd(::open(candidate.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status = {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)
            || (status.st_uid != ::geteuid() && status.st_uid != owner))
            continue;
        // Removed while we hold its lock and only when the name still is this file.
        if (tryLock(fd.get(), F_WRLCK) && pathNamesFile(candidate, fd.get()))
            ::unlink(candidate.c_str());
    }
}
