// The GDB server's command processor over the scripted probe: any target description and any packets.
// Every packet but reset, interrupt, continue (answered at a stop) and the end of a connection gets a reply,
// and nothing crashes.
#include "ScriptedEmuPort.h"
#include "gdb/server/GdbServerCommands.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

const char* const kNoReply = "<no reply>";

void expectReply(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

// Byte 0: bit 0 units of 16 bits, bit 1 a trap instruction, bit 2 the first piece is the target description
// and memory map; rest: pieces separated by '\n', each a packet of session "a", or of session "b" when it
// starts with '\x01' (its rest the packet).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool lauIsWord = data[0] & 1;
    const bool withTrap = data[0] & 2;
    const bool describes = data[0] & 4;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto port = boost::make_shared<ScriptedEmuPort>();
    port->setHardwareBreakpoints(withTrap ? 0 : -1);
    port->ignoreWritesIn(0x8000, 0x8fff);
    // One processor for the process (it starts threads of its own); each input ends both sessions, which
    // empties the breakpoint tables, and drains the log.
    static GdbServerCommands commands;
    std::size_t start = 0;
    std::string description = "<target><feature><reg name=\"PC\" regnum=\"1\" bitsize=\"32\"/></feature></target>";
    if (describes)
    {
        const auto end = input.find('\n');
        description = input.substr(0, end);
        start = end == std::string::npos ? input.size() : end + 1;
    }
    commands.setTargetMetadata(description, description, "target", "configuration",
                               withTrap ? std::vector<unsigned short>{0x7625} : std::vector<unsigned short>{}, 2);
    commands.attachTarget(port, lauIsWord, true, false);
    while (start < input.size())
    {
        auto end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string packet = input.substr(start, end - start);
        start = end + 1;
        std::string session = "a";
        if (!packet.empty() && packet[0] == '\x01')
        {
            session = "b";
            packet.erase(0, 1);
        }
        auto transaction = GdbTransaction::getSharedInstance(packet, nullptr, session);
        transaction->reply = kNoReply;
        commands.handlePacket({}, transaction);
        // The processor reduces every form of continue to "c" in the request.
        const bool silent = packet.empty() || packet[0] == 'R' || packet == "\x03" || transaction->request == "c";
        expectReply(silent || transaction->reply != kNoReply);
    }
    for (const char* session : {"a", "b"})
        commands.handlePacket({}, GdbTransaction::getSharedInstance("", nullptr, session));
    std::string line;
    while (commands.pollLogEntry(line, 0))
    {
    }
    return 0;
}
