#pragma once

#include "comm/adapters/CanAdapter.h"
#include "comm/adapters/SerialAdapter.h"

#include <string>

class ChipDef;

// True when `text` begins with the whole of `prefix` (case-sensitive).
bool startsWith(const std::string& text, const std::string& prefix);

// The serial adapter a port text names, and its channel.
struct SerialPortChoice
{
    SerialAdapter::SerialAdapterType type = SerialAdapter::BoostSerial;
    std::string channel;
    bool ipc = false;    // a shared-memory channel: polled, maybe the serving side
    bool server = false; // "ipc:server:"
};
SerialPortChoice serialPortOf(const std::string& port);

// The CAN adapter a port text names, and its channel; `known` is false for a text with a colon and no
// known prefix.
struct CanPortChoice
{
    bool known = true;
    CanAdapter::CanAdapterType type = CanAdapter::SocketCan;
    std::string channel;
    bool ipc = false;
    bool server = false;
};
CanPortChoice canPortOf(const std::string& port);

// The emulator channel of a debug-probe port text: a "custom:" text (any case) as it is, otherwise "xds:"
// and a compact JSON object naming the probe, the chip type and the chip's debug cores.
std::string emuChannelOf(const std::string& port, const ChipDef& chip);

// The chip's debug cores in decimal, comma-separated; empty when it lists none.
std::string debugCoresOf(const ChipDef& chip);

// The "debug_password" string of the note's "global" object; empty when there is none.
std::string debugPasswordOf(const std::string& globalNote);

// Checks the document's "port_options": only a CAN port takes them, and only "bitrate", "ta" and "sa".
// False with the reason in `error` for the first member at fault.
bool checkPortOptions(const std::string& document, const std::string& comIf, std::string& error);
