#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

// Reading and writing the configuration files of assistant hosts, which belong to other programs: a
// rewritten file goes through a private temporary file and a rename, and keeps a backup of its old content.
namespace hostconfig {

// A path the way messages quote it: between double quotes, with a double quote or ampersand inside
// preceded by an ampersand.
std::string quotedPath(const boost::filesystem::path& path);

// The file's name with ".torvex.tmp" or ".torvex.bak" appended, in the same directory.
boost::filesystem::path temporaryFileOf(const boost::filesystem::path& path);
boost::filesystem::path backupFileOf(const boost::filesystem::path& path);

enum class ReadResult
{
    Ok,
    CannotOpen, // the file could not be opened
    Failed      // it is no regular file, or reading it failed: `reason` says which
};

// The whole content, following symbolic links. A FIFO or device is refused without being opened for a
// blocking read.
ReadResult readFileText(const boost::filesystem::path& path, std::string& bytes, std::string& reason);

// Whether anything the path leads to exists (links followed). False with "Unable to read %1%: %2%" in
// `error` when that cannot be told.
bool fileExists(std::string& error, const boost::filesystem::path& path, bool& exists);

// The content of a configuration file when it exists (`existed` false and `bytes` empty when not), with
// the messages "Unable to read %1%." (it cannot be opened) and "Unable to read %1%: %2%".
bool readExistingFile(std::string& error, const boost::filesystem::path& path, bool& existed, std::string& bytes);

// Creates the parent directories and writes the file, truncating an existing one.
bool writeFile(std::string& error, const boost::filesystem::path& path, const std::string& content);

// Replaces the file through its temporary file, created owner-only before any byte is written and given
// the replaced file's owner and mode just before the rename. A symbolic link at the path is replaced by
// a regular file.
bool writeFileAtomic(std::string& error, const boost::filesystem::path& path, const std::string& content);

// Writes `content` (the file's old bytes) to the file's backup, replacing an older backup that is a
// regular file; the backup is created owner-only before any byte is written. "Unable to back up %1%: %2%".
bool writeBackup(std::string& error, const boost::filesystem::path& path, const std::string& content);

} // namespace hostconfig
