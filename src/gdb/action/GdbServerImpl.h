#pragma once

#include "gdb/action/GdbServer.h"
#include "gdb/server/GdbServerCommands.h"

#include <string>
#include <vector>

// The one GdbServer: collects the target's metadata and flags, then serves through the command processor it
// embeds on 127.0.0.1. Everything after the start passes straight through to that processor.
class GdbServerImpl : public GdbServer
{
public:
    // A new, independent server on every call.
    static boost::shared_ptr<GdbServer> getInstance();

    GdbServerImpl();

    bool setParameter(std::string key, std::string value) override;
    bool startServer(unsigned int port, boost::shared_ptr<EmuPort> emuPort) override;
    void stopServer() override;
    bool requestStopAfterSessionClose() override;
    void stopServerAfterSessionClose() override;
    void interruptServer() override;
    int getServerState() override;
    bool pollServerLogEntry(std::string& entry, unsigned int timeoutMs) override;
    std::string getErrorString() override;

    // Parsers of the two checked parameters; false (and the value emptied or 0) on a malformed text.
    static bool parseTrapInstruction(const std::string& text, std::vector<unsigned short>& words);
    static bool parseHardwareBreakpoints(const std::string& text, int& count);

private:
    std::string errorString;
    GdbServerCommands commands;
    bool lauIsWord = true;
    bool isLittleEndian = true;
    bool nonIntrusive = false;
    std::string targetDescription;
    std::string memoryMap;
    std::string targetName;
    std::string configurationName;
    std::vector<unsigned short> trapInstruction;
    int numHardwareBreakpoints = 0;
};
