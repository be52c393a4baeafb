#pragma once

#include "emu/EmuPort.h"

#include <boost/shared_ptr.hpp>

#include <string>

// One GDB remote-protocol server over an emulator port, as a host starts, watches and stops it. The slot
// order of the operations is fixed: hosts in other libraries call through this table.
class GdbServer
{
public:
    // Server states as getServerState reports them.
    enum State : int
    {
        Stopped = 0,
        Listening = 1, // open, no client
        Serving = 2,   // open, at least one client
    };

    virtual bool setParameter(std::string key, std::string value) = 0;
    virtual bool startServer(unsigned int port, boost::shared_ptr<EmuPort> emuPort) = 0;
    virtual void stopServer() = 0;
    virtual bool requestStopAfterSessionClose() = 0;
    virtual void stopServerAfterSessionClose() = 0;
    virtual void interruptServer() = 0;
    virtual int getServerState() = 0;
    virtual bool pollServerLogEntry(std::string& entry, unsigned int timeoutMs) = 0;
    virtual std::string getErrorString() = 0;
    virtual ~GdbServer() = default;
};
