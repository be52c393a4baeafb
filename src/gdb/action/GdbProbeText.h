#pragma once

#include "emu/EmuAdapterFactory.h"

#include <string>
#include <vector>

class ChipDef;

// The probe argument of the server: "<probe>[:<selector>][:{port options}]". The port options begin at
// the first ":{" and run to the end.
struct ProbeText
{
    std::string probe;       // everything before the port options
    std::string portOptions; // from the '{' on; empty without port options
    bool hasPortOptions = false;

    // False when the part before the port options holds any of "{}[]".
    static bool split(const std::string& text, ProbeText& out);
};

// What the emulator adapter factory is given for a probe name.
struct EmuChannel
{
    EmuAdapterFactory::EmuAdapterType type = EmuAdapterFactory::TiEmu;
    std::string text;

    // "sim" in any case: the simulator with the chip's definition and the PC's register number from the
    // description; "custom:..." in any case: the probe plug-in, unchanged; anything else: an "xds:" channel.
    static EmuChannel compose(const std::string& probe, const ChipDef& chip, const std::string& targetDescription);
};

// The register number of the first <reg ... name="PC" ...> of a target description; -1 when there is none
// or it does not fit 32 bits.
long long programCounterRegister(const std::string& targetDescription);

// Per chip type: the target description file ("c29xx.xml", "c28xx.xml" or none), and whether the chip
// takes the software breakpoint trap.
std::string gdbDescriptionFileName(const ChipDef& chip);
bool isTrapCapable(const ChipDef& chip);
// The trap instruction word of trap-capable chips.
constexpr unsigned short kTrapInstruction = 0x7625;
