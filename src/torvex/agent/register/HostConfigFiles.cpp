/*
 * Reads, replaces and backs up configuration files, reporting failures as text for the user. A
 * replacement is written in full to a temporary file beside the target and then renamed over it,
 * with a direct write as the fallback. Temporary and backup files share one helper that creates
 * them exclusively and owner-only. Replacing a file makes no backup by itself; a caller who wants
 * one has to write it first, from the bytes it read.
 */
#include "torvex/agent/register/HostConfigFiles.h"

#include "utils/SafeFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <cerrno>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostconfig {

namespace {

namespace fs = boost::filesystem;

constexpr mode_t kPrivateMode = 0600;

// A bare file name has an empty parent and needs no directory. Directories that already exist are
// no error.
bool createParentDirectories(std::string& error, const fs::path& path)
{
    const fs::path parent = path.parent_path();
    if (parent.empty())
        return true;
    boost::system::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
    {
        error = (boost::format("Unable to create %1%: %2%") % quotedPath(parent) % ec.message()).str();
        return false;
    }
    return true;
}

// A file of ours that an interrupted run left behind goes; anything else at that name stays, and the
// exclusive creation that follows then fails.
void removeStaleRegularFile(const fs::path& path)
{
    struct stat status = {};
    // lstat looks at the name itself, so a symbolic link is left in place even when it leads to a
    // regular file.
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        ::unlink(path.c_str());
}

// Creates `path` afresh, owner-only, and writes and syncs `content`. A file that could not be written
// completely is removed again.
bool writePrivateFile(const fs::path& path, const std::string& content, safefile::Descriptor& fd, std::string& reason)
{
    // On success `fd` stays open, so the caller can still change the new file's owner and mode.
    // `reason` must come in empty, because the failure branch tests it.
    removeStaleRegularFile(path);
    fd = safefile::createExclusive(path, kPrivateMode);
    if (!fd.valid())
    {
        reason = safefile::systemText(errno);
        return false;
    }
    // The sync puts the content on disk before any rename makes it visible under the real name.
    if (!safefile::writeAll(fd.get(), content, reason) || ::fsync(fd.get()) != 0)
    {
        // An empty reason means fsync failed, so errno is read here, before closing and unlinking
        // can change it.
        if (reason.empty())
            reason = safefile::systemText(errno);
        fd.reset();
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string quotedPath(const fs::path& path)
{
    // Boost's stream output for a path adds the double quotes.
    std::ostringstream text;
    text << path;
    return text.str();
}

fs::path temporaryFileOf(const fs::path& path)
{
    fs::path result = path;
    // += appends to the name without a separator: config.toml becomes config.toml.torvex.tmp. The
    // file stays in the target's directory, as rename cannot cross file systems.
    result += ".torvex.tmp";
    return result;
}

fs::path backupFileOf(const fs::path& path)
{
    fs::path result = path;
    // The name is fixed, so there is one backup per file and a new one takes the place of the
    // last.
    result += ".torvex.bak";
    return result;
}

ReadResult readFileText(const fs::path& path, std::string& bytes, std::string& reason)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the open descriptor, so check and read concern the same file. CannotOpen leaves `reason`
    // empty.
    safefile::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return ReadResult::CannotOpen;
    struct stat status = {};
    if (::fstat(fd.get(), &status) != 0)
    {
        reason = safefile::systemText(errno);
        return ReadResult::Failed;
    }
    if (!S_ISREG(status.st_mode))
    {
        reason = safefile::notRegularFileText(status.st_mode);
        return ReadResult::Failed;
    }
    return safefile::readAll(fd.get(), bytes, reason) ? ReadResult::Ok : ReadResult::Failed;
}

bool fileExists(std::string& error, const fs::path& path, bool& exists)
{
    boost::system::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing file is not a status_error: it gives true with `exists` false, as does a symbolic
    // link that leads nowhere. Errors such as a refused directory search end here.
    if (status.type() == fs::status_error)
    {
        error = (boost::format("Unable to read %1%: %2%") % quotedPath(path) % ec.message()).str();
        return false;
    }
    exists = fs::exists(status);
    return true;
}

// A missing file counts as success, with `existed` false and `bytes` empty; callers must look at
// `existed` to tell it from an empty file.
bool readExistingFile(std::string& error, const fs::path& path, bool& existed, std::string& bytes)
{
    bytes.clear();
    if (!fileExists(error, path, existed))
        return false;
    if (!existed)
        return true;
    std::string reason;
    switch (readFileText(path, bytes, reason))
    {
    case ReadResult::Ok:
        return true;
    case ReadResult::CannotOpen:
        error = (boost::format("Unable to read %1%.") % quotedPath(path)).str();
        return false;
    case ReadResult::Failed:
        break;
    }
    error = (boost::format("Unable to read %1%: %2%") % quotedPath(path) % reason).str();
    return false;
}

bool writeFile(std::string& error, const fs::path& path, const std::string& content)
{
    if (!createParentDirectories(error, path))
        return false;
    // Writes in place: an existing file keeps its owner and mode, and its old content is gone once
    // this open succeeds. The mode 0666, less the umask, applies only to a new file.
    safefile::Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
    std::string reason;
    // Closed by hand because a write error may show up only at close; release() keeps the
    // descriptor from being closed a second time.
    if (!fd.valid() || !safefile::writeAll(fd.get(), content, reason) || ::close(fd.release()) != 0)
    {
        error = (boost::format("Unable to write %1%.") % quotedPath(path)).str();
        return false;
    }
    return true;
}

// If the direct write at the end fails too, the temporary file stays with the complete content,
// and the next attempt removes it.
bool writeFileAtomic(std::string& error, const fs::path& path, const std::string& content)
{
    if (!createParentDirectories(error, path))
        return false;
    const fs::path temporary = temporaryFileOf(path);
    safefile::Descriptor fd;
    std::string reason;
    if (!writePrivateFile(temporary, content, fd, reason))
    {
        error = (boost::format("Unable to write %1%.") % quotedPath(temporary)).str();
        return false;
    }
    // The replaced file's owner and mode, taken over only now that the content is complete; without
    // them the new file stays owner-only.
    safefile::Descriptor target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (target.valid())
        safefile::takeOverOwnerAndMode(target.get(), fd.get());
    target.reset();
    fd.reset();

    if (::rename(temporary.c_str(), path.c_str()) == 0)
    {
        // Syncs the directory so that the rename itself survives a crash. A failure here does not
        // change the result, since the new file is already in place.
        safefile::syncDirectoryOrWarn(safefile::directoryOf(path), "The configuration file " + quotedPath(path));
        return true;
    }
    // Some file systems refuse the rename (a file bind-mounted into place): the content goes straight in.
    if (!writeFile(error, path, content))
        return false;
    ::unlink(temporary.c_str());
    return true;
}

// Saves the bytes it is given and does not read `path` again. The backup stays owner-only whatever
// the original's mode, and the previous backup is removed before the new one is written.
bool writeBackup(std::string& error, const fs::path& path, const std::string& content)
{
    safefile::Descriptor fd;
    std::string reason;
    if (!writePrivateFile(backupFileOf(path), content, fd, reason))
    {
        error = (boost::format("Unable to back up %1%: %2%") % quotedPath(path) % reason).str();
        return false;
    }
    return true;
}

} // namespace hostconfig
