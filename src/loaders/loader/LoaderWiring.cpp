/*
 * Builds a loader's protocol stack from the bottom up: the bridge goes into the packet adapter
 * picked by name, and that adapter into the network layer, which is returned to the caller as sole
 * owner. Names must match exactly, including case; an unknown one gives an empty pointer and a
 * text quoting it.
 */
#include "loaders/loader/LoaderWiring.h"

#include "comm/c29_boot_packet/TiC29BootPacketAdapter.h"
#include "comm/can_packet/CanPacketAdapter.h"
#include "comm/iso15765/Iso15765NetAdapter.h"
#include "comm/modbus_packet/ModbusPacketAdapter.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/ra_packet/RaPacketAdapter.h"
#include "comm/serial_packet/SerialPacketAdapter.h"
#include "comm/stellaris_packet/StellarisPacketAdapter.h"

#include <boost/make_shared.hpp>

std::unique_ptr<NetAdapter> makeSerialStack(boost::shared_ptr<SerialBridge> io, const std::string& packetProtocol,
                                            const std::string& netLayer, std::string& error)
{
    boost::shared_ptr<PacketAdapter> packet;
    if (packetProtocol == "RaPacket")
        packet = boost::make_shared<RaPacketAdapter>(io, false);
    else if (packetProtocol == "StellarisPacket")
        packet = boost::make_shared<StellarisPacketAdapter>(io);
    else if (packetProtocol == "SerialPacket")
        packet = boost::make_shared<SerialPacketAdapter>(io);
    else if (packetProtocol == "ModbusPacket")
        packet = boost::make_shared<ModbusPacketAdapter>(io, false);
    else if (packetProtocol == "TiC29BootPacket")
        packet = boost::make_shared<TiC29BootPacketAdapter>(io);
    else
    {
        error = "Unsupported Serial packet adapter: " + packetProtocol + ".";
        return {};
    }
    // Checked after the packet protocol, so when both names are unknown `error` tells of the
    // packet protocol alone. Serial ports take no network layer but NoNet.
    if (netLayer != "NoNet")
    {
        error = "Unsupported net adapter: " + netLayer + ".";
        return {};
    }
    return std::make_unique<NoNetAdapter>(std::move(packet));
}

std::unique_ptr<NetAdapter> makeCanStack(boost::shared_ptr<CanBridge> io, std::size_t frameLength,
                                         const std::string& packetProtocol, const std::string& netLayer,
                                         std::string& error)
{
    if (packetProtocol != "CanPacket")
    {
        error = "Unsupported CAN packet adapter: " + packetProtocol + ".";
        return {};
    }
    // The frame length matters to the packet adapter only. The adapter exists before the network
    // name is checked; on a refusal the local pointer simply lets go of it.
    boost::shared_ptr<PacketAdapter> packet = boost::make_shared<CanPacketAdapter>(std::move(io), frameLength);
    if (netLayer != "Iso15765Net")
    {
        error = "Unsupported net adapter: " + netLayer + ".";
        return {};
    }
    return std::make_unique<Iso15765NetAdapter>(std::move(packet));
}
