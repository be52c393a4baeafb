#include "kxcan/can/ipc_can/IpcCanAdapterSharedMemory.h"

#include <boost/format.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

const char* const kCanVersionName = "Version";
const char* const kCanHeartBeatName = "HeartBeat";
const char* const kCanClientReadName = "ClientReadData";
const char* const kCanServerReadName = "ServerReadData";

constexpr std::uint32_t kCounterModulus = 65536;
constexpr std::uint16_t kMajorVersionMask = 0xFF00;

const char* const kNameRefused = "the channel name holds \"/\" or a control character";

} // namespace

IpcCanAdapterSharedMemory::IpcCanAdapterSharedMemory(bool server, std::string name)
    : isServer(server), channelName(std::move(name))
{
}

IpcCanAdapterSharedMemory::~IpcCanAdapterSharedMemory()
{
    if (isServer && mSegment)
        mSegment->removeNameIfOwn(channelName);
    release();
}

bool IpcCanAdapterSharedMemory::open()
{
    release();
    return isServer ? create() : attach();
}

void IpcCanAdapterSharedMemory::release()
{
    mReadSlot = nullptr;
    mWriteSlot = nullptr;
    mCounter = nullptr;
    mSegment.reset();
}

bool IpcCanAdapterSharedMemory::create()
{
    if (!SharedSegment::isPlainChannelName(channelName))
    {
        errorDescription = (boost::format("Unable to create shared memory ('%1%').") % kNameRefused).str();
        return false;
    }
    Counter* counter = nullptr;
    Slot* clientRead = nullptr;
    Slot* serverRead = nullptr;
    try
    {
        mSegment = SharedSegment::create(channelName, kSegmentSize,
            [&](boost::interprocess::managed_shared_memory& memory) {
                memory.construct<std::uint16_t>(kCanVersionName)(kVersion);
                counter = memory.construct<Counter>(kCanHeartBeatName)(0);
                clientRead = memory.construct<Slot>(kCanClientReadName)();
                serverRead = memory.construct<Slot>(kCanServerReadName)();
                clientRead->full.exchange(0);
                serverRead->full.exchange(0);
            });
    }
    catch (const std::exception& error)
    {
        errorDescription = (boost::format("Unable to create shared memory ('%1%').") % error.what()).str();
        release();
        return false;
    }
    version = kVersion;
    mReadSlot = serverRead;
    mWriteSlot = clientRead;
    mCounter = counter;
    return true;
}

bool IpcCanAdapterSharedMemory::attach()
{
    if (!SharedSegment::isPlainChannelName(channelName))
    {
        errorDescription = (boost::format("Unable to open shared memory (%1%).") % kNameRefused).str();
        return false;
    }
    std::unique_ptr<SharedSegment> segment;
    try
    {
        segment = SharedSegment::open(channelName);
    }
    catch (const std::exception& error)
    {
        errorDescription = (boost::format("Unable to open shared memory (%1%).") % error.what()).str();
        return false;
    }

    const auto* storedVersion = segment->findOne<std::uint16_t>(kCanVersionName);
    auto* counter = segment->findOne<Counter>(kCanHeartBeatName);
    auto* serverRead = segment->findOne<Slot>(kCanServerReadName);
    auto* clientRead = segment->findOne<Slot>(kCanClientReadName);
    const char* missing = !storedVersion ? kCanVersionName
                          : !counter     ? kCanHeartBeatName
                          : !serverRead  ? kCanServerReadName
                          : !clientRead  ? kCanClientReadName
                                         : nullptr;
    if (missing)
    {
        errorDescription = (boost::format("Unable to open shared memory (no object '%1%').") % missing).str();
        return false;
    }
    version = *storedVersion;
    if ((version & kMajorVersionMask) != (kVersion & kMajorVersionMask))
    {
        errorDescription = "Client/server versions do not match.";
        return false;
    }
    mSegment = std::move(segment);
    mWriteSlot = serverRead;
    mReadSlot = clientRead;
    mCounter = counter;
    mLastCounterValue = 0;
    mLastCounterChange = std::chrono::steady_clock::now();
    return true;
}

IpcCanAdapterSharedMemory::Take IpcCanAdapterSharedMemory::takeFrame(boost::shared_ptr<CanMessage>& frame)
{
    auto& slot = *mReadSlot;
    if (slot.full.load() == 0)
        return Take::Empty;
    // Each field read once: a peer changing the length meanwhile cannot make the copy leave the slot.
    const auto length = *static_cast<const volatile std::uint64_t*>(&slot.length);
    const auto id = static_cast<std::uint32_t>(*static_cast<const volatile std::uint64_t*>(&slot.id));
    const bool extended = *static_cast<const volatile std::uint8_t*>(&slot.extended) != 0;
    if (length > kMaxDataLength)
    {
        slot.full.exchange(0);
        return Take::BadLength;
    }
    frame = CanMessage::getSharedInstance(id, static_cast<unsigned int>(length), extended);
    std::memcpy(frame->mData, slot.data, static_cast<std::size_t>(length));
    slot.full.exchange(0);
    return Take::Frame;
}

bool IpcCanAdapterSharedMemory::isWriteSlotFree() const
{
    return mWriteSlot->full.load() == 0;
}

void IpcCanAdapterSharedMemory::putFrame(const CanMessage& frame)
{
    auto& slot = *mWriteSlot;
    const auto length = std::min<std::size_t>(frame.mLength, kMaxDataLength);
    slot.id = frame.mId;
    slot.extended = frame.mExtended ? 1 : 0;
    slot.length = length;
    std::memcpy(slot.data, frame.mData, length);
    slot.full.exchange(1);
}

void IpcCanAdapterSharedMemory::beat(bool busOn)
{
    // Computed unsigned, so whatever a peer wrote there cannot overflow.
    const auto value = static_cast<std::uint32_t>(mCounter->load());
    mCounter->exchange(busOn ? static_cast<std::int32_t>((value + 1) % kCounterModulus) : -1);
}

bool IpcCanAdapterSharedMemory::isServerAlive(std::chrono::steady_clock::time_point now,
    std::chrono::milliseconds timeout)
{
    const std::int32_t value = mCounter->load();
    if (value < 0)
        return false;
    if (value != mLastCounterValue)
    {
        mLastCounterValue = value;
        mLastCounterChange = now;
    }
    return now - mLastCounterChange <= timeout;
}
