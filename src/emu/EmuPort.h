#pragma once

#include <string>

// The one view of a debug probe attached to a target CPU. Plug-ins are built separately and called through
// the virtual table, so the order of the operations below is part of the plug-in boundary and must not
// change: slots 0-22, then the two destructors (23, 24).
//
// Addresses and counts are in the target's addressable units (16-bit words on C28x); one call moves at most
// 65535 units. Operations that act return true on success; after false the adapter keeps a description of
// the failure (getErrorCode, getErrorDescription).
class EmuPort
{
public:
    enum BreakpointType : int
    {
        SoftwareBreakpoint = 0,
        HardwareBreakpoint = 1,
    };

    // Written out as "write", "read" and "access" (watchpointTypeText).
    enum WatchpointType_t : int
    {
        WriteWatch = 0,
        ReadWatch = 1,
        AccessWatch = 2,
    };

    // The values of getState; any other value means the state is not determined.
    enum TargetState : int
    {
        StateDisconnected = 0,
        StateHalted = 1,
        StateRunning = 2,
        StateBreakpoint = 3,
        StateFreeRunning = 4,
        StateError = 5,
    };

    virtual bool run() = 0;
    virtual bool runFree() = 0;
    virtual bool halt() = 0;
    virtual bool reset() = 0;
    virtual bool step() = 0;
    virtual bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) = 0;
    virtual bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) = 0;
    virtual bool readRegister(unsigned int number, unsigned int* value) = 0;
    virtual bool writeRegister(unsigned int number, unsigned int value) = 0;
    virtual bool setBreakpoint(unsigned int address, BreakpointType type) = 0;
    virtual bool clearBreakpoint(unsigned int address, BreakpointType type) = 0;
    // 0: none; -1: offered but not counted.
    virtual int getNumHardwareBreakpoints() = 0;
    // Hardware breakpoints held in watchpoint comparators because the breakpoint units were full; -1: not kept.
    virtual int getOverflowBreakpoints() = 0;
    // Comparators one watchpoint of the kind takes; 0 or less: the adapter cannot place that kind itself.
    virtual int getWatchpointCost(WatchpointType_t kind) = 0;
    virtual bool setWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind) = 0;
    virtual bool clearWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind) = 0;
    // True when the last stop came from a watchpoint; pc is meaningful only when pcValid.
    virtual bool getWatchpointHit(WatchpointType_t& kind, unsigned int& address, unsigned int& pc, bool& pcValid) = 0;
    virtual int getWatchpointComparators(bool& shared) = 0;
    virtual bool getInfo(std::string key, std::string& value) = 0;
    virtual bool setParameter(std::string key, std::string value, std::string& reply) = 0;
    virtual int getState() = 0;
    virtual int getErrorCode() = 0;
    virtual void getErrorDescription(int code, std::string& text, int* detail) = 0;
    virtual ~EmuPort() = default;

    // "write", "read" or "access"; empty for any other value.
    static const char* watchpointTypeText(WatchpointType_t kind);
    // "disconnected", "halted", "running", "breakpoint", "free-running", "error", or "unknown".
    static const char* stateName(int state);
};

// What an emulator plug-in object needs beyond the port. Slots 25-28 follow EmuPort's.
class EmuAdapter : public EmuPort
{
public:
    // True only when a target script wraps this adapter.
    virtual bool hasScript() = 0;
    // With nonIntrusive the CPU is left running, otherwise it is halted on connect.
    virtual bool connect(bool nonIntrusive) = 0;
    virtual void disconnect() = 0;
    // Frees the object inside the module that made it; the host never deletes a plug-in's adapter.
    virtual void destroy() = 0;
};
