#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "image/LoggingProvider.h"

#include <string>
#include <vector>

// What each serial adapter plug-in defines for the exports it shares with the others.
namespace serial_plugin {

// A new, closed adapter for the channel name; the caller frees it with destroy().
SerialAdapter* createAdapter(const std::string& channelName);
// The plug-in's interface version, answered by getVersion.
int interfaceVersion();
// Refills `names` with the plug-in's channel names; false when there is no listing or it cannot be read.
bool listChannels(std::vector<std::string>& names);

} // namespace serial_plugin

// The plug-in's log sink: its logging facade forwards every record here, and from here it goes to the
// handler the host installed through setLogger. Records are dropped while no handler is installed.
void KxDllLog(LoggingProvider::SeverityLevel level, const std::string& source, const std::string& text);
