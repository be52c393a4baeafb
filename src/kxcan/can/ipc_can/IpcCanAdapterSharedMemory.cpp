/*
 * Passes single CAN frames through the two slots of a shared-memory channel, one slot per
 * direction. The full flag hands a slot back and forth: putFrame fills it and sets the flag to 1,
 * and takeFrame on the other end copies the frame out and sets it to 0. putFrame does not test the
 * flag, so call it only after isWriteSlotFree has returned true.
 */
#include "kxcan/can/ipc_can/IpcCanAdapterSharedMemory.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint16_t kMajorVersionMask = 0xFF00;

// Compares the high byte only: 0x0105 matches 0x0100, 0x0200 does not.
bool acceptsCanVersion(std::uint16_t version)
{
    return (version & kMajorVersionMask) == (IpcCanAdapterSharedMemory::kVersion & kMajorVersionMask);
}

constexpr IpcChannel::Layout kCanLayout{IpcCanAdapterSharedMemory::kVersion, acceptsCanVersion, true,
    IpcChannel::slotType<IpcCanAdapterSharedMemory::Slot>()};

} // namespace

IpcCanAdapterSharedMemory::IpcCanAdapterSharedMemory(bool server, std::string name)
    : IpcChannel(server, std::move(name), kCanLayout)
{
}

IpcCanAdapterSharedMemory::Take IpcCanAdapterSharedMemory::takeFrame(boost::shared_ptr<CanMessage>& frame)
{
    auto& slot = *static_cast<Slot*>(readSlot());
    if (slot.full.load() == 0)
        return Take::Empty;
    // Each field read once: a peer changing the length meanwhile cannot make the copy leave the slot.
    const auto length = *static_cast<const volatile std::uint64_t*>(&slot.length);
    const auto id = static_cast<std::uint32_t>(*static_cast<const volatile std::uint64_t*>(&slot.id));
    const bool extended = *static_cast<const volatile std::uint8_t*>(&slot.extended) != 0;
    if (length > kMaxDataLength)
    {
        // A dropped frame must free the slot too, or the writer would find it full from then on.
        slot.full.exchange(0);
        return Take::BadLength;
    }
    frame = CanMessage::getSharedInstance(id, static_cast<unsigned int>(length), extended);
    std::memcpy(frame->mData, slot.data, static_cast<std::size_t>(length));
    // Cleared only after the copy, because the peer may overwrite the slot as soon as it reads 0.
    slot.full.exchange(0);
    return Take::Frame;
}

bool IpcCanAdapterSharedMemory::isWriteSlotFree() const
{
    return static_cast<const Slot*>(writeSlot())->full.load() == 0;
}

void IpcCanAdapterSharedMemory::putFrame(const CanMessage& frame)
{
    auto& slot = *static_cast<Slot*>(writeSlot());
    const auto length = std::min<std::size_t>(frame.mLength, kMaxDataLength);
    slot.id = frame.mId;
    slot.extended = frame.mExtended ? 1 : 0;
    slot.length = length;
    std::memcpy(slot.data, frame.mData, length);
    // Set last: a reader that sees 1 also sees the fields written above.
    slot.full.exchange(1);
}
