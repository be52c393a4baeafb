#pragma once

#include <boost/interprocess/managed_shared_memory.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// A named managed shared-memory segment between two processes on this machine: the server makes it afresh,
// the client opens it and finds its objects by name. Both shared-memory channels (serial and CAN) keep
// their segments through it.
class SharedSegment
{
public:
    // Fills a new segment with its named objects before any client can open it.
    using Construct = std::function<void(boost::interprocess::managed_shared_memory&)>;

    // The object's name: the channel name with a leading "/" unless it has one.
    static std::string objectName(const std::string& channelName);
    // Whether the channel name can only ever name its own segment: not empty, no "/" past a leading one,
    // no control character.
    static bool isPlainChannelName(const std::string& channelName);
    static void remove(const std::string& channelName);
    // Removes the name only while it still names the segment this object created: a server replaced by a
    // newer one under the same name must not take the newer one's name away.
    void removeNameIfOwn(const std::string& channelName) const;

    // Replaces any segment of the name with a new one of `size` bytes, readable and writable by its owner
    // only (whatever the umask), filled by `construct` before it appears under the name. Throws with the
    // library's or the system's text; nothing of the name is left then.
    static std::unique_ptr<SharedSegment> create(const std::string& channelName, std::size_t size,
        const Construct& construct);
    // Opens the existing segment of the name for reading and writing; throws with the library's text.
    static std::unique_ptr<SharedSegment> open(const std::string& channelName);

    // The single object of that name, or null when it is missing, not exactly one T, or not wholly inside
    // the segment.
    template <typename T>
    T* findOne(const char* name)
    {
        const auto found = memory.find<T>(name);
        if (!found.first || found.second != 1)
            return nullptr;
        const auto* base = static_cast<const char*>(memory.get_address());
        const auto* object = reinterpret_cast<const char*>(found.first);
        if (object < base || object + sizeof(T) > base + memory.get_size())
            return nullptr;
        return found.first;
    }

    boost::interprocess::managed_shared_memory memory;

private:
    // The created segment's file identity (device, inode); zero when this object opened the segment.
    unsigned long long mDevice = 0;
    unsigned long long mInode = 0;
};
