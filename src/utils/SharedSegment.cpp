#include "utils/SharedSegment.h"

#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace bip = boost::interprocess;

namespace {

// Owner read and write only: the channels carry programming traffic (seeds, keys, images).
constexpr unsigned int kSegmentPermissions = 0600;

// Where the system keeps the named shared-memory objects, and the suffix of a segment being made.
const std::string kSharedMemoryDirectory = "/dev/shm";
const char* const kMakingSuffix = ".making";

} // namespace

std::string SharedSegment::objectName(const std::string& channelName)
{
    if (!channelName.empty() && channelName.front() == '/')
        return channelName;
    return "/" + channelName;
}

bool SharedSegment::isPlainChannelName(const std::string& channelName)
{
    const auto name = objectName(channelName).substr(1);
    if (name.empty())
        return false;
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

void SharedSegment::remove(const std::string& channelName)
{
    bip::shared_memory_object::remove(objectName(channelName).c_str());
}

void SharedSegment::removeNameIfOwn(const std::string& channelName) const
{
    struct stat identity{};
    const auto name = objectName(channelName);
    if (mInode == 0 || ::stat((kSharedMemoryDirectory + name).c_str(), &identity) != 0)
        return;
    if (identity.st_dev == mDevice && identity.st_ino == mInode)
        bip::shared_memory_object::remove(name.c_str());
}

std::unique_ptr<SharedSegment> SharedSegment::create(const std::string& channelName, std::size_t size,
    const Construct& construct)
{
    const auto name = objectName(channelName);
    // The segment is made under a name no client opens and renamed once it is whole: a client that opens a
    // segment its creator has not finished waits inside the library, with no time limit and no cancel.
    const auto making = name + kMakingSuffix;
    bip::shared_memory_object::remove(name.c_str()); // a crashed server's object; none is fine
    bip::shared_memory_object::remove(making.c_str());
    try
    {
        auto segment = std::make_unique<SharedSegment>();
        // The library sets the permissions once more on the new object, so the umask cannot change them.
        segment->memory = bip::managed_shared_memory(bip::create_only, making.c_str(), size, nullptr,
            bip::permissions(kSegmentPermissions));
        construct(segment->memory);
        struct stat identity{};
        if (::stat((kSharedMemoryDirectory + making).c_str(), &identity) != 0)
            throw std::system_error(errno, std::generic_category(), "stat");
        segment->mDevice = identity.st_dev;
        segment->mInode = identity.st_ino;
        if (std::rename((kSharedMemoryDirectory + making).c_str(), (kSharedMemoryDirectory + name).c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename");
        return segment;
    }
    catch (...)
    {
        bip::shared_memory_object::remove(making.c_str());
        bip::shared_memory_object::remove(name.c_str());
        throw;
    }
}

std::unique_ptr<SharedSegment> SharedSegment::open(const std::string& channelName)
{
    auto segment = std::make_unique<SharedSegment>();
    segment->memory = bip::managed_shared_memory(bip::open_only, objectName(channelName).c_str());
    return segment;
}
