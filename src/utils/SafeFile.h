#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <string_view>

#include <sys/types.h>

// The pieces of replacing a file safely that the package writer and the agent's host configuration writer
// share: descriptors that close themselves, exclusive creation with a mode, whole reads and writes, the
// takeover of the replaced file's owner and mode, the refusal of special files, and the directory sync
// that follows a rename.
namespace safefile {

std::string systemText(int error);

// Closes a descriptor when it goes out of scope; closing the only descriptor of an open file
// description also releases its lock.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : mFd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

// Creates a new file for reading and writing with the permissions `mode` (less the umask): it fails with
// EEXIST when anything has that name already, a symbolic link included, so no byte is ever written
// through a name someone else prepared. The descriptor is closed on exec; invalid with errno set.
Descriptor createExclusive(const boost::filesystem::path& path, mode_t mode);

// The whole file from its start; `bytes` is reserved for the file's size up front.
bool readAll(int fd, std::string& bytes, std::string& error);
bool writeAll(int fd, std::string_view bytes, std::string& error);
// The same at `offset`, without moving the file position.
bool writeAllAt(int fd, std::string_view bytes, off_t offset, std::string& error);

enum class Takeover
{
    Ok,
    StatusFailed, // a file's status could not be read
    OwnerFailed,  // the replacement could not be given the owner and group
    ModeFailed    // the replacement could not be given the mode
};

// Gives `replacement` the owner, group and mode of `original`; owner first, since a change of owner
// clears the set-user-ID and set-group-ID bits. On failure errno holds the cause.
Takeover takeOverOwnerAndMode(int original, int replacement);

// The refusal for a file of this mode that is no regular file, naming its kind.
std::string notRegularFileText(mode_t mode);

// What `path` names when that is no regular file ("FIFO", "directory", "character device", ...), found
// without opening it, so a FIFO without a writer blocks nobody; null for a regular file and for a path that
// names nothing or cannot be examined, which its reader then reports in its own words.
const char* specialFileKind(const std::string& path);

// The directory that holds `path` ("." for a bare file name).
boost::filesystem::path directoryOf(const boost::filesystem::path& path);

// Syncs the directory after a rename into it. The rename has already happened, so a failure is only a
// warning through the logging facade: "<replaced> was replaced, but its directory ... could not be synced".
void syncDirectoryOrWarn(const boost::filesystem::path& directory, const std::string& replaced);

} // namespace safefile
