#pragma once

#include "comm/ipc_channel/IpcChannel.h"

#include <boost/atomic/atomic.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// One side's view of a shared-memory serial channel: the channel core with one 512-byte mailbox per
// direction and format version 16 (a client takes 0 to 255). The owner moves the blocks and keeps the
// counter.
class IpcSerialAdapterSharedMemory : public IpcChannel
{
public:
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

    IpcSerialAdapterSharedMemory(bool isServer, std::string channelName);

    // The object's name: the channel name with a leading "/" unless it has one.
    static std::string objectName(const std::string& channelName);

    // The mailbox this side takes blocks from, and the one it fills; null until open.
    Mailbox* readBuffer() const { return static_cast<Mailbox*>(readSlot()); }
    Mailbox* writeBuffer() const { return static_cast<Mailbox*>(writeSlot()); }
};

static_assert(sizeof(IpcSerialAdapterSharedMemory::Mailbox) == 528);
static_assert(alignof(IpcSerialAdapterSharedMemory::Mailbox) == 8);
static_assert(offsetof(IpcSerialAdapterSharedMemory::Mailbox, length) == 8);
static_assert(offsetof(IpcSerialAdapterSharedMemory::Mailbox, data) == 16);
static_assert(sizeof(IpcSerialAdapterSharedMemory::Counter) == 4);
static_assert(boost::atomic<std::uint8_t>::is_always_lock_free && sizeof(boost::atomic<std::uint8_t>) == 1);
static_assert(IpcSerialAdapterSharedMemory::Counter::is_always_lock_free);
