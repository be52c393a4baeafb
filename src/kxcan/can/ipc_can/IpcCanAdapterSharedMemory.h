#pragma once

#include "kxcan/can/CanMessage.h"
#include "utils/SharedSegment.h"

#include <boost/atomic/atomic.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One end's view of a shared-memory CAN channel: a named managed segment that the server creates and the
// client opens, holding a format version, a keep-alive counter and one single-frame slot per direction.
// Its layout binds peers outside this system. Used by its adapter's I/O thread only.
class IpcCanAdapterSharedMemory : private boost::noncopyable
{
public:
    static constexpr std::size_t kSegmentSize = 2048;
    static constexpr std::uint16_t kVersion = 0x0100;
    static constexpr std::size_t kMaxDataLength = CanMessage::kMaxLength;

    // One direction's frame slot: `full` says whether the writer or the reader may touch the rest.
    struct IpcCanAdapterSharedMemoryBuffer_t
    {
        boost::atomic<std::uint8_t> full;
        std::uint8_t padding1[7];
        std::uint64_t id;
        std::uint8_t extended;
        std::uint8_t padding2[7];
        std::uint64_t length;
        std::uint8_t data[kMaxDataLength];
    };
    using Slot = IpcCanAdapterSharedMemoryBuffer_t;
    using Counter = boost::atomic<std::int32_t>;

    // What the read slot held.
    enum class Take
    {
        Empty,     // nothing waiting
        Frame,     // a frame, the slot freed
        BadLength, // a length above 64: dropped, the slot freed
    };

    IpcCanAdapterSharedMemory(bool isServer, std::string channelName);
    // Unmaps; the server then removes the segment's name.
    ~IpcCanAdapterSharedMemory();

    // Server: replaces any segment of the name with a new one; client: opens and checks the existing one.
    // False with errorDescription set.
    bool open();

    Take takeFrame(boost::shared_ptr<CanMessage>& frame);
    bool isWriteSlotFree() const;
    // Writes the frame into the free write slot and publishes it.
    void putFrame(const CanMessage& frame);

    // Server, once per poll: counts on while the bus is on, -1 while it is off.
    void beat(bool busOn);
    // Client, once per poll: false once the counter is negative or has stood still beyond the timeout.
    bool isServerAlive(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout);

    const bool isServer;
    const std::string channelName;
    std::string errorDescription;
    std::uint16_t version = 0;

private:
    bool create();
    bool attach();
    void release();

    std::unique_ptr<SharedSegment> mSegment;
    Slot* mReadSlot = nullptr;
    Slot* mWriteSlot = nullptr;
    Counter* mCounter = nullptr;
    std::chrono::steady_clock::time_point mLastCounterChange{};
    std::int32_t mLastCounterValue = 0;
};

static_assert(sizeof(IpcCanAdapterSharedMemory::Slot) == 96);
static_assert(alignof(IpcCanAdapterSharedMemory::Slot) == 8);
static_assert(offsetof(IpcCanAdapterSharedMemory::Slot, id) == 8);
static_assert(offsetof(IpcCanAdapterSharedMemory::Slot, extended) == 16);
static_assert(offsetof(IpcCanAdapterSharedMemory::Slot, length) == 24);
static_assert(offsetof(IpcCanAdapterSharedMemory::Slot, data) == 32);
static_assert(sizeof(IpcCanAdapterSharedMemory::Counter) == 4);
static_assert(boost::atomic<std::uint8_t>::is_always_lock_free && sizeof(boost::atomic<std::uint8_t>) == 1);
static_assert(IpcCanAdapterSharedMemory::Counter::is_always_lock_free);
