/*
 * Sets up the shared memory through which a server and a client exchange data, and the counter
 * that shows the client whether the server is running. open() drops any earlier mapping, then the
 * server creates the four named objects or the client finds them. The slots are crossed, so what
 * one side writes the other reads. beat() moves the counter and serverAlive() watches it for
 * change; both need a successful open() first, as they use the mapped counter directly.
 */
#include "comm/ipc_channel/IpcChannel.h"

#include "kxserial/serial/plugin/ParameterText.h"

#include <boost/format.hpp>

#include <exception>
#include <utility>

namespace {

const char* const kVersionName = "Version";
const char* const kHeartBeatName = "HeartBeat";
const char* const kClientReadName = "ClientReadData";
const char* const kServerReadName = "ServerReadData";

// Keeps the count within 0 to 65535, which leaves negative values free to mean "stopped".
constexpr std::uint32_t kCounterModulus = 65536;

const char* const kNameRefused = "the channel name holds \"/\" or a control character";

} // namespace

bool IpcChannelSettings::set(const std::string& name, const std::string& value)
{
    // The name alone selects the server role; the value is not read.
    if (name == "is_server")
    {
        isServer = true;
        return true;
    }
    if (name == "poll_period_ms")
        return parsePollPeriodMs(value, pollPeriodMs);
    return false;
}

IpcChannel::IpcChannel(bool server, std::string name, const Layout& layout)
    : isServer(server), channelName(std::move(name)), mLayout(layout)
{
}

IpcChannel::~IpcChannel()
{
    // Must come before release(), which drops the segment needed here. A client leaves the name in
    // place.
    if (isServer && mSegment)
        mSegment->removeNameIfOwn(channelName);
    release();
}

bool IpcChannel::open()
{
    release();
    if (mLayout.plainNamesOnly && !SharedSegment::isPlainChannelName(channelName))
        return fail(kNameRefused);
    return isServer ? create() : attach();
}

void IpcChannel::release()
{
    // These point into the segment, so they are cleared before its mapping goes.
    mReadSlot = nullptr;
    mWriteSlot = nullptr;
    mCounter = nullptr;
    mSegment.reset();
}

bool IpcChannel::fail(const std::string& reason)
{
    const char* format = isServer ? "Unable to create shared memory ('%1%')." : "Unable to open shared memory (%1%).";
    errorDescription = (boost::format(format) % reason).str();
    // Every failure that comes through here reports version 0, unlike a version mismatch in
    // attach().
    version = 0;
    release();
    return false;
}

bool IpcChannel::create()
{
    Counter* counter = nullptr;
    void* clientRead = nullptr;
    void* serverRead = nullptr;
    try
    {
        // The callback fills locals, and the members are set only after create() has returned, so
        // an exception halfway leaves no pointer into a lost segment.
        mSegment = SharedSegment::create(channelName, kSegmentSize,
            [&](boost::interprocess::managed_shared_memory& memory) {
                memory.construct<std::uint16_t>(kVersionName)(mLayout.version);
                counter = memory.construct<Counter>(kHeartBeatName)(0);
                clientRead = mLayout.slot.construct(memory, kClientReadName);
                serverRead = mLayout.slot.construct(memory, kServerReadName);
            });
    }
    catch (const std::exception& error)
    {
        return fail(error.what());
    }
    version = mLayout.version;
    // The server reads the slot named for its own reading and writes the client's; attach()
    // assigns them the other way round.
    mReadSlot = serverRead;
    mWriteSlot = clientRead;
    mCounter = counter;
    return true;
}

bool IpcChannel::attach()
{
    // Kept local until all checks pass, so each early return unmaps it.
    std::unique_ptr<SharedSegment> segment;
    try
    {
        segment = SharedSegment::open(channelName);
    }
    catch (const std::exception& error)
    {
        return fail(error.what());
    }

    const auto* storedVersion = segment->findOne<std::uint16_t>(kVersionName);
    auto* counter = segment->findOne<Counter>(kHeartBeatName);
    void* serverRead = mLayout.slot.find(*segment, kServerReadName);
    void* clientRead = mLayout.slot.find(*segment, kClientReadName);
    // Reports the first gap in this order: if both HeartBeat and ClientReadData are absent, the
    // message names HeartBeat.
    const char* missing = !storedVersion ? kVersionName
                          : !counter     ? kHeartBeatName
                          : !serverRead  ? kServerReadName
                          : !clientRead  ? kClientReadName
                                         : nullptr;
    if (missing)
        return fail((boost::format("no object '%1%'") % missing).str());
    version = *storedVersion;
    if (!mLayout.acceptsVersion(version))
    {
        // The version read stays for the owner to see.
        errorDescription = "Client/server versions do not match.";
        return false;
    }
    mSegment = std::move(segment);
    mWriteSlot = serverRead;
    mReadSlot = clientRead;
    mCounter = counter;
    // A counter above 0 will look like a fresh beat at the first check, while one still at 0 is
    // timed from this moment.
    mLastCounterValue = 0;
    mLastCounterChange = std::chrono::steady_clock::now();
    return true;
}

void IpcChannel::beat(bool counting)
{
    // Computed unsigned, so whatever a peer wrote there cannot overflow.
    const auto value = static_cast<std::uint32_t>(mCounter->load());
    // 65535 is followed by 0. From the stop mark -1, read as 4294967295, adding one wraps to 0, so
    // counting restarts there.
    mCounter->exchange(counting ? static_cast<std::int32_t>((value + 1) % kCounterModulus) : -1);
}

bool IpcChannel::serverAlive(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout)
{
    const std::int32_t value = mCounter->load();
    // A stopped server is reported at once, without waiting for the time-out.
    if (value < 0)
        return false;
    // Any difference counts, not just an increase, so the step from 65535 to 0 is a beat too.
    if (value != mLastCounterValue)
    {
        mLastCounterValue = value;
        mLastCounterChange = now;
    }
    // The limit itself still passes: with 500 ms, a counter unchanged for 500 ms is alive and for
    // 501 ms is not.
    return now - mLastCounterChange <= timeout;
}
