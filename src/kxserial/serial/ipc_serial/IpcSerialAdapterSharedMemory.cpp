#include "kxserial/serial/ipc_serial/IpcSerialAdapterSharedMemory.h"

#include <boost/format.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <exception>
#include <string>

namespace {

const char* const kVersionName = "Version";
const char* const kHeartBeatName = "HeartBeat";
const char* const kClientReadName = "ClientReadData";
const char* const kServerReadName = "ServerReadData";

} // namespace

IpcSerialAdapterSharedMemory::IpcSerialAdapterSharedMemory(bool server, std::string name)
    : isServer(server), channelName(std::move(name))
{
}

IpcSerialAdapterSharedMemory::~IpcSerialAdapterSharedMemory()
{
    if (isServer && mSegment)
        mSegment->removeNameIfOwn(channelName);
    release();
}

std::string IpcSerialAdapterSharedMemory::objectName(const std::string& channelName)
{
    return SharedSegment::objectName(channelName);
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
    Counter* counter = nullptr;
    Mailbox* clientRead = nullptr;
    Mailbox* serverRead = nullptr;
    try
    {
        mSegment = SharedSegment::create(channelName, kSegmentSize, [&](boost::interprocess::managed_shared_memory& memory) {
            memory.construct<std::uint16_t>(kVersionName)(kVersion);
            counter = memory.construct<Counter>(kHeartBeatName)(0);
            clientRead = memory.construct<Mailbox>(kClientReadName)();
            clientRead->full.exchange(0);
            serverRead = memory.construct<Mailbox>(kServerReadName)();
            serverRead->full.exchange(0);
        });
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
    return false;
}

bool IpcSerialAdapterSharedMemory::attach()
{
    std::unique_ptr<SharedSegment> segment;
    try
    {
        segment = SharedSegment::open(channelName);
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
