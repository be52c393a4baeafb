#pragma once

#include "utils/SafeFile.h"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <string>

// Whole-file lock helpers shared by the locked reading and replacing of RAZ packages; descriptors and
// system texts are the safe-file pieces'.
namespace razfile {

using Clock = std::chrono::steady_clock;

using safefile::Descriptor;
using safefile::systemText;

enum class LockResult
{
    Taken,
    TimedOut,
    Failed
};

// Tries an open-file-description lock over the whole file (F_RDLCK or F_WRLCK) without blocking until
// it is taken or the deadline has passed (at least once).
LockResult lockUntil(int fd, short type, Clock::time_point deadline, std::string& error);

// One attempt at the lock: true when it was taken.
bool tryLock(int fd, short type);

// Whether the path still names the file behind the descriptor (a writer may have renamed a new file
// over it while we waited for the lock).
bool pathNamesFile(const boost::filesystem::path& path, int fd);

} // namespace razfile
