/*
 * Helpers that query or set the port attached to a bridge, and build the confirmation for a
 * request.
 */
#include "comm/serial_link/SerialLink.h"

std::optional<std::string> attachedPortName(const SerialBridge& bridge)
{
    const boost::shared_ptr<SerialAdapter>& port = bridge.getAdapter();
    if (!port)
        return std::nullopt;
    return port->getName();
}

bool setAttachedBaudRate(const SerialBridge& bridge, int bitsPerSecond)
{
    const boost::shared_ptr<SerialAdapter>& port = bridge.getAdapter();
    // With no port the call is skipped, so false means either no port or a false answer from it.
    return port && port->setBaudRate(static_cast<unsigned int>(bitsPerSecond));
}

boost::shared_ptr<PacketDataUnit> requestConfirmation(const PacketDataUnit& request, bool accepted)
{
    return PacketDataUnit::getSharedInstance(
        PacketDataUnit::Confirmation, accepted ? PacketDataUnit::Ok : PacketDataUnit::Error, request.mTA, request.mSA);
}
