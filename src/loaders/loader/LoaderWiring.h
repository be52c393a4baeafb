#pragma once

#include "comm/can_bridge/CanBridge.h"
#include "comm/net/NetAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <memory>
#include <string>

// A loader's protocol stack on its own bridge object: the packet adapter named by `packetProtocol` over
// the bridge and the network layer named by `netLayer` over that. Empty, with the reason in `error`, for a
// name the port kind does not take.
std::unique_ptr<NetAdapter> makeSerialStack(boost::shared_ptr<SerialBridge> io, const std::string& packetProtocol,
                                            const std::string& netLayer, std::string& error);
std::unique_ptr<NetAdapter> makeCanStack(boost::shared_ptr<CanBridge> io, std::size_t frameLength,
                                         const std::string& packetProtocol, const std::string& netLayer,
                                         std::string& error);
