#include "kxserial/serial/ipc_serial/IpcSerialAdapterSharedMemory.h"

#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace bip = boost::interprocess;

namespace {

// Owner read and write only: the channel carries programming traffic (keys, images).
constexpr unsigned int kSegmentPermissions = 0600;

const char* const kVersionName = "Version";
const char* const kHeartBeatName = "HeartBeat";
const char* const kClientReadName = "ClientReadData";
const char* const kServerReadName = "ServerReadData";

// Where the system keeps the named shared-memory objects, and the suffix of a segment being made.
const std::string kSharedMemoryDirectory = "/dev/shm";
const char* const kMakingSuffix = ".making";

} // namespace

struct IpcSerialAdapterSharedMemory::Segment
{
    bip::managed_shared_memory memory;

    // The single object of that name, or null when it is missing, not exactly one T, or not wholly
    // inside the segment.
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
};

IpcSerialAdapterSharedMemory::IpcSerialAdapterSharedMemory(bool server, std::string name)
    : isServer(server), channelName(std::move(name))
{
}

IpcSerialAdapterSharedMemory::~IpcSerialAdapterSharedMemory()
{
    const bool wasMapped = mSegment != nullptr;
    release();
    if (isServer && wasMapped)
        bip::shared_memory_object::remove(objectName(channelName).c_str());
}

std::string IpcSerialAdapterSharedMemory::objectName(const std::string& channelName)
{
    if (!channelName.empty() && channelName.front() == '/')
        return channelName;
    return "/" + channelName;
}

bool IpcSerialAdapterSharedMemory::open()
{
    release();
    return isServer ? create() : attach();
}

void IpcSerialAdapterSharedMemory::release()
{
    readBuffer = nullptr;
    writeBuffer = nullptr;
    aliveCounter = nullptr;
    mSegment.reset();
}

bool IpcSerialAdapterSharedMemory::create()
{
    const auto name = objectName(channelName);
    // The segment is made under a name no client opens and renamed once it is whole: a client that opens a
    // segment its creator has not finished waits inside the library, with no time limit and no cancel.
    const auto making = name + kMakingSuffix;
    bip::shared_memory_object::remove(name.c_str()); // a crashed server's object; none is fine
    bip::shared_memory_object::remove(making.c_str());
    try
    {
        auto segment = std::make_unique<Segment>();
        bip::permissions permissions(kSegmentPermissions);
        // The library sets the permissions once more on the new object, so the umask cannot change them.
        segment->memory =
            bip::managed_shared_memory(bip::create_only, making.c_str(), kSegmentSize, nullptr, permissions);
        segment->memory.construct<std::uint16_t>(kVersionName)(kVersion);
        auto* counter = segment->memory.construct<Counter>(kHeartBeatName)(0);
        auto* clientRead = segment->memory.construct<Mailbox>(kClientReadName)();
        clientRead->full.exchange(0);
        auto* serverRead = segment->memory.construct<Mailbox>(kServerReadName)();
        serverRead->full.exchange(0);
        if (std::rename((kSharedMemoryDirectory + making).c_str(), (kSharedMemoryDirectory + name).c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename");

        mSegment = std::move(segment);
        version = kVersion;
        readBuffer = serverRead;
        writeBuffer = clientRead;
        aliveCounter = counter;
        return true;
    }
    catch (const std::exception& error)
    {
        errorDescription = (boost::format("Unable to create shared memory ('%1%').") % error.what()).str();
    }
    version = 0;
    release();
    bip::shared_memory_object::remove(making.c_str());
    bip::shared_memory_object::remove(name.c_str());
    return false;
}

bool IpcSerialAdapterSharedMemory::attach()
{
    const auto name = objectName(channelName);
    std::unique_ptr<Segment> segment;
    try
    {
        segment = std::make_unique<Segment>();
        segment->memory = bip::managed_shared_memory(bip::open_only, name.c_str());
    }
    catch (const std::exception& error)
    {
        errorDescription = (boost::format("Unable to open shared memory (%1%).") % error.what()).str();
        version = 0;
        return false;
    }

    const char* missing = nullptr;
    const auto* storedVersion = segment->findOne<std::uint16_t>(kVersionName);
    auto* counter = segment->findOne<Counter>(kHeartBeatName);
    auto* serverRead = segment->findOne<Mailbox>(kServerReadName);
    auto* clientRead = segment->findOne<Mailbox>(kClientReadName);
    if (!storedVersion)
        missing = kVersionName;
    else if (!counter)
        missing = kHeartBeatName;
    else if (!serverRead)
        missing = kServerReadName;
    else if (!clientRead)
        missing = kClientReadName;
    if (missing)
    {
        errorDescription = (boost::format("Unable to open shared memory (no object '%1%').") % missing).str();
        version = 0;
        return false;
    }

    version = *storedVersion;
    if (version > kHighestAcceptedVersion)
    {
        errorDescription = "Client/server versions do not match.";
        return false;
    }
    mSegment = std::move(segment);
    writeBuffer = serverRead;
    readBuffer = clientRead;
    aliveCounter = counter;
    lastCounterChange = std::chrono::steady_clock::now();
    return true;
}
