// The packet table: every packet that is not a session event, reset, interrupt or refused run request is
// answered by the first row it matches.
#include "gdb/server/GdbServerCommands.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

namespace
{

// With a start position of 0, rfind tests the beginning of the text alone and does not search the
// rest.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The groups are operation, type digit, address and kind. The whole packet has to match, so
// anything after the kind makes it malformed.
const boost::regex kBreakpointPattern("([Zz])([0-9]),([0-9a-fA-F]+),([0-9a-fA-F]+)");

} // namespace

// Rows are tried from top to bottom. Those that test packet[0] take any packet with that first
// letter, so a row for a longer name starting with G, Z, z, p, P, M, m or X belongs above them. In
// the GDB protocol an empty reply means the packet is not supported.
std::string GdbServerCommands::answerFromTable(const boost::shared_ptr<GdbTransaction>& transaction)
{
    const std::string& packet = transaction->request;
    if (packet == "QStartNoAckMode")
        return "OK";
    if (packet == "vCont?")
        return "vCont;c;s";
    if (packet == "vMustReplyEmpty" || startsWith(packet, "qL1"))
        return "";
    if (startsWith(packet, "qSupported"))
    {
        // The protocol expects the size in hex: 1024 would be announced as 400. The memory map is
        // offered only when there is one, so GDB does not ask for it otherwise.
        auto features = (boost::format("PacketSize=%1$x;qXfer:features:read+;QStartNoAckMode+") % kPacketSize).str();
        if (!mMemoryMap.empty())
            features += ";qXfer:memory-map:read+";
        return features;
    }
    if (startsWith(packet, "qXfer:features:read"))
        return answerFeatures(packet);
    if (startsWith(packet, "qXfer:memory-map:read"))
        return answerMemoryMap(packet);
    // A detach is acknowledged without touching the target here.
    if (packet == "!" || packet == "D" || startsWith(packet, "D;"))
        return "OK";
    if (startsWith(packet, "qRcmd,"))
        return answerMonitor(transaction);
    if (packet == "?")
        return answerStopQuery();
    if (packet == "s")
        return answerStep();
    if (packet == "g")
        return mRegisters.empty() ? "" : readAllRegisters();
    // For an empty packet this reads the string's terminating zero, which matches no row, so it
    // ends in the log line and the empty reply.
    if (packet[0] == 'G')
        return answerWriteAllRegisters(packet);
    if (packet[0] == 'Z' || packet[0] == 'z')
        return answerBreakpoint(packet);
    if (packet[0] == 'p')
        return answerReadRegister(packet);
    if (packet[0] == 'P')
        return answerWriteRegister(packet);
    if (packet[0] == 'M')
        return answerMemoryWriteHex(packet);
    if (packet[0] == 'm')
        return answerMemoryRead(packet);
    if (packet[0] == 'X')
        return answerMemoryWriteBinary(packet);
    if (startsWith(packet, "Hg") || startsWith(packet, "Hc"))
        return namesCurrentThread(packet.substr(2)) ? "OK" : "E01";
    // The target is shown to GDB as one thread with the id 1: QC1 here, m1 as the thread list and
    // l as its end.
    if (packet == "qC")
        return "QC1";
    if (packet == "qAttached")
        return "0";
    if (packet == "qTStatus")
        return "";
    if (packet == "qfThreadInfo")
        return "m1";
    if (packet == "qsThreadInfo")
        return "l";
    log("Unknown command: " + packet);
    return "";
}

// Z0,8000,2 sets type 0 at 0x8000 with kind 2, and z0,8000,2 clears it. A malformed packet or a
// failed operation gives E01, a type that cannot be served gives the empty reply.
std::string GdbServerCommands::answerBreakpoint(const std::string& packet)
{
    boost::smatch match;
    std::uint32_t address = 0;
    std::uint32_t kind = 0;
    if (!boost::regex_match(packet, match, kBreakpointPattern) || !parseHex(match[3], address) ||
        !parseHex(match[4], kind))
        return "E01";
    const bool set = match[1] == "Z";
    const char type = match[2].str()[0];
    if (type == '0')
    {
        // A software breakpoint counts as unsupported only when the target has neither a trap
        // instruction nor a hardware breakpoint to offer.
        if (mTrapInstruction.empty() && (!mPort || mPort->getNumHardwareBreakpoints() == 0))
            return "";
        if (set ? setZ0Breakpoint(address, kind) : clearZ0Breakpoint(address))
            return "OK";
        log((boost::format("Breakpoint operation at 0x%08x failed.") % address).str());
        return "E01";
    }
    if (type == '1')
    {
        if (!mPort || mPort->getNumHardwareBreakpoints() == 0)
            return "";
        if (set ? setHardwareBreakpoint(address, mHardwareBreakpoints)
                : clearHardwareBreakpoint(address, mHardwareBreakpoints))
            return "OK";
        log((boost::format("Hardware breakpoint operation at 0x%08x failed.") % address).str());
        return "E01";
    }
    // The protocol numbers write, read and access watchpoints 2, 3 and 4. Subtracting '2' gives 0,
    // 1 and 2, so the values of WatchpointType_t have to keep that order.
    if (type >= '2' && type <= '4')
        return answerWatchpoint(set, static_cast<EmuPort::WatchpointType_t>(type - '2'), address, kind);
    // Digits 5 to 9 pass the pattern but name no type handled here.
    return "";
}
