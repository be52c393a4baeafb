#pragma once

#include <string>

// The packet protocol and network layer that a loader speaks through; false for a loader name the
// system does not know.
bool protocolsOfLoader(const std::string& loaderName, std::string& packetProtocol, std::string& netLayer);
