/*
 * Polls for a whole-file lock until a deadline and tells whether a path still leads to the locked
 * file.
 */
#include "hex/RazDescriptor.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace razfile {

bool tryLock(int fd, short type)
{
    // Zeroing matters for l_pid, which must be 0 for open-file-description locks.
    struct flock request = {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

LockResult lockUntil(int fd, short type, Clock::time_point deadline, std::string& error)
{
    for (;;)
    {
        if (tryLock(fd, type))
            return LockResult::Taken;
        // These codes mean a conflicting lock or an interruption, so another attempt can succeed.
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
        {
            error = systemText(errno);
            return LockResult::Failed;
        }
        if (Clock::now() >= deadline)
            return LockResult::TimedOut;
        std::this_thread::yield();
    }
}

bool pathNamesFile(const boost::filesystem::path& path, int fd)
{
    struct stat opened = {};
    struct stat named = {};
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0)
        return false;
    // Inode numbers are unique only within one device.
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace razfile
