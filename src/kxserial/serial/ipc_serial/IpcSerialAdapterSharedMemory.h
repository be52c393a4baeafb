#pragma once

#include "utils/SharedSegment.h"

#include <boost/atomic/atomic.hpp>
#include <boost/noncopyable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One side's view of a shared-memory serial channel: a named managed segment that the server creates and
// the client opens, holding a format version, a liveness counter and one mailbox per direction. Its
// layout binds peers outside this system; the owner moves the blocks and keeps the counter.
class IpcSerialAdapterSharedMemory : private boost::noncopyable
{
public:
    static constexpr std::size_t kSegmentSize = 2048;
    static constexpr std::size_t kBlockSize = 512;
    static constexpr std::uint16_t kVersion = 16;
    static constexpr std::uint16_t kHighestAcceptedVersion = 255;

    // One direction's one-block mailbox: `full` says who may touch `length` and `data`.
    struct IpcSerialAdapterSharedMemoryBuffer_t
    {
        boost::atomic<std::uint8_t> full;
        std::uint8_t padding[7];
        std::uint64_t length;
        char data[kBlockSize];
    };
    using Mailbox = IpcSerialAdapterSharedMemoryBuffer_t;
    using Counter = boost::atomic<std::int32_t>;

    IpcSerialAdapterSharedMemory(bool isServer, std::string channelName);
    // Unmaps; the server then removes the object's name.
    ~IpcSerialAdapterSharedMemory();

    // Server: replaces any object of the name with a new one; client: opens and binds the existing one.
    bool open();

    // The object's name: the channel name with a leading "/" unless it has one.
    static std::string objectName(const std::string& channelName);

    const bool isServer;
    const std::string channelName;
    Mailbox* readBuffer = nullptr;
    Mailbox* writeBuffer = nullptr;
    std::uint16_t version = 0;
    Counter* aliveCounter = nullptr;
    std::chrono::steady_clock::time_point lastCounterChange{};
    int lastCounterValue = 0;
    std::string errorDescription;

private:
    bool create();
    bool attach();
    void release();

    std::unique_ptr<SharedSegment> mSegment;
};

static_assert(sizeof(IpcSerialAdapterSharedMemory::Mailbox) == 528);
static_assert(alignof(IpcSerialAdapterSharedMemory::Mailbox) == 8);
static_assert(offsetof(IpcSerialAdapterSharedMemory::Mailbox, length) == 8);
static_assert(offsetof(IpcSerialAdapterSharedMemory::Mailbox, data) == 16);
static_assert(sizeof(IpcSerialAdapterSharedMemory::Counter) == 4);
static_assert(boost::atomic<std::uint8_t>::is_always_lock_free && sizeof(boost::atomic<std::uint8_t>) == 1);
static_assert(IpcSerialAdapterSharedMemory::Counter::is_always_lock_free);
