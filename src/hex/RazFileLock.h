#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// Whole-file advisory locks for RAZ packages, taken with a deadline. Open-file-description locks: they
// conflict with classic POSIX record locks of other programs, keep two descriptors of one process apart,
// and are not dropped when some other descriptor of the file is closed.

enum class LockedFileStatus
{
    Ok,
    OpenFailed,    // the file could not be opened (error holds the system's text)
    LockTimedOut,  // another holder kept the lock past the deadline
    TransferFailed, // reading, writing, syncing or renaming failed (error holds the system's text)
    Refused,        // the path may not be replaced as asked (error says what and why); nothing was touched
    ContentFailed   // the writer of the new content could not make it (error says why); nothing was touched
};

// Reads the whole file while holding its lock: exclusive when the file is writable by us, shared on a
// read-only descriptor otherwise. A path replaced while we waited is opened again.
LockedFileStatus readFileLocked(const boost::filesystem::path& path, uint32_t timeoutMs, std::string& bytes,
    std::string& error);

// Replaces the file's content without ever leaving it truncated: the bytes go to a synced temporary file
// in the same directory, which is renamed over the file while its lock is held. Only a regular file is
// replaced; symbolic links are followed except a stranger's link in a sticky world-writable directory;
// the file's owner, group and mode are kept. Every failure before the rename leaves the file as it was
// and removes the temporary file; once renamed the result is Ok (a failed directory sync is logged as a
// warning). Temporary files of writers that were killed are removed on the next replacement. The new
// content is `pieces` one after the other, so that a caller never joins them in one buffer.
LockedFileStatus replaceFileLocked(const boost::filesystem::path& path, std::span<const std::string_view> pieces,
    uint32_t timeoutMs, std::string& error);

// Writes the new content to the temporary file's descriptor, which it may also write at offsets (to fill in
// what it knows only at the end); Ok, TransferFailed with the system's text, or ContentFailed.
using ReplacementWriter = std::function<LockedFileStatus(int fd, std::string& error)>;

// The same with the content made by `write`, before the temporary file is synced.
LockedFileStatus replaceFileLocked(const boost::filesystem::path& path, const ReplacementWriter& write,
    uint32_t timeoutMs, std::string& error);
