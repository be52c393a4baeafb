#include "utils/BoundedFile.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boundedfile {

namespace {

class ReadDescriptor
{
public:
    explicit ReadDescriptor(const std::string& path) : mFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;
    ~ReadDescriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    int get() const { return mFd; }

private:
    int mFd;
};

// Wipes the read buffer on every way out: it may have held a key.
template <size_t N>
struct WipedBuffer
{
    std::array<uint8_t, N> bytes{};
    ~WipedBuffer() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

} // namespace

Outcome readFile(const std::string& path, size_t limit, const std::function<void(const uint8_t*, size_t)>& append)
{
    const ReadDescriptor fd(path);
    if (fd.get() < 0)
        return Outcome::CannotOpen;
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0)
        return Outcome::ReadFailed;
    if (S_ISDIR(status.st_mode))
        return Outcome::Directory;
    // A regular file tells its size; anything else is judged by what it delivers.
    if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > limit)
        return Outcome::TooLarge;

    WipedBuffer<8192> buffer;
    size_t total = 0;
    for (;;)
    {
        // One byte beyond the bound is asked for, so that a source that holds more is told from one that
        // holds exactly the bound.
        const size_t room = limit - total + 1;
        const ssize_t count = ::read(fd.get(), buffer.bytes.data(), std::min(buffer.bytes.size(), room));
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            return Outcome::ReadFailed;
        }
        if (count == 0)
            return Outcome::Read;
        if (static_cast<size_t>(count) > limit - total)
            return Outcome::TooLarge;
        append(buffer.bytes.data(), static_cast<size_t>(count));
        total += static_cast<size_t>(count);
    }
}

} // namespace boundedfile
