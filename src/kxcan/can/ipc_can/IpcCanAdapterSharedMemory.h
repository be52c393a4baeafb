#pragma once

#include "kxcan/can/CanMessage.h"
#include "comm/ipc_channel/IpcChannel.h"

#include <boost/atomic/atomic.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// One end's view of a shared-memory CAN channel: the channel core with one single-frame slot per direction
// and format version 1.0 (a client takes every 1.x). Used by its adapter's I/O thread only.
class IpcCanAdapterSharedMemory : public IpcChannel
{
public:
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

    // What the read slot held.
    enum class Take
    {
        Empty,     // nothing waiting
        Frame,     // a frame, the slot freed
        BadLength, // a length above 64: dropped, the slot freed
    };

    IpcCanAdapterSharedMemory(bool isServer, std::string channelName);

    Take takeFrame(boost::shared_ptr<CanMessage>& frame);
    bool isWriteSlotFree() const;
    // Writes the frame into the free write slot and publishes it.
    void putFrame(const CanMessage& frame);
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
