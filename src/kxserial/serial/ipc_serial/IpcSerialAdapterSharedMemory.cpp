/*
 * Specialises the generic channel core for serial blocks by handing it one constant layout: format
 * version, version test and mailbox slot type.
 */
#include "kxserial/serial/ipc_serial/IpcSerialAdapterSharedMemory.h"

#include <utility>

namespace {

bool acceptsSerialVersion(std::uint16_t version)
{
    // The type is unsigned, so no lower bound is needed: 0 and 255 pass, 256 fails.
    return version <= IpcSerialAdapterSharedMemory::kHighestAcceptedVersion;
}

constexpr IpcChannel::Layout kSerialLayout{IpcSerialAdapterSharedMemory::kVersion, acceptsSerialVersion, false,
    IpcChannel::slotType<IpcSerialAdapterSharedMemory::Mailbox>()};

} // namespace

IpcSerialAdapterSharedMemory::IpcSerialAdapterSharedMemory(bool server, std::string name)
    : IpcChannel(server, std::move(name), kSerialLayout)
{
}

std::string IpcSerialAdapterSharedMemory::objectName(const std::string& channelName)
{
    return SharedSegment::objectName(channelName);
}
