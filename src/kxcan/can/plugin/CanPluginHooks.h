#pragma once

#include "comm/adapters/CanAdapter.h"

#include <string>

// What each CAN adapter plug-in defines for the exports it shares with the others (CanPluginExports.cpp),
// in its <Adapter>Factory source file.
namespace can_plugin {

// A new, closed adapter for the channel name; the caller frees it with destroy(). May throw: the export
// then hands out a FailedCanAdapter that carries the reason.
CanAdapter* createAdapter(const std::string& channelName);
// The plug-in's listing of channel names; false (name untouched) when it has none or no more.
bool getFirstChannelName(std::string& name);
bool getNextChannelName(std::string& name);

} // namespace can_plugin
