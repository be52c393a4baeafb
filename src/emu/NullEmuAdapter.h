/*
 * Declares an EmuAdapter with no data members of its own, so no call affects what a later one
 * returns. Code that holds it through the base class learns from the return values that nothing
 * happened: false from the operations, StateDisconnected from getState. Its holder ends its life
 * through destroy.
 */
#pragma once

#include "emu/EmuPort.h"

// Stands in wherever an adapter is needed but no plug-in could provide one: touches no target, every
// operation fails or answers "nothing".
class NullEmuAdapter : public EmuAdapter
{
public:
    bool run() override;
    bool runFree() override;
    bool halt() override;
    bool reset() override;
    bool step() override;
    // The buffer is not touched, so its contents must not be taken for target data.
    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool readRegister(unsigned int number, unsigned int* value) override;
    bool writeRegister(unsigned int number, unsigned int value) override;
    bool setBreakpoint(unsigned int address, BreakpointType type) override;
    bool clearBreakpoint(unsigned int address, BreakpointType type) override;
    int getNumHardwareBreakpoints() override;
    int getOverflowBreakpoints() override;
    int getWatchpointCost(WatchpointType_t kind) override;
    bool setWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind) override;
    bool clearWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind) override;
    // Returns false with all four references unwritten; test the result before reading them.
    bool getWatchpointHit(WatchpointType_t& kind, unsigned int& address, unsigned int& pc, bool& pcValid) override;
    int getWatchpointComparators(bool& shared) override;
    bool getInfo(std::string key, std::string& value) override;
    bool setParameter(std::string key, std::string value, std::string& reply) override;
    int getState() override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* detail) override;
    bool hasScript() override;
    bool connect(bool nonIntrusive) override;
    void disconnect() override;
    // Deletes the object itself, so the pointer is dead once this returns.
    void destroy() override;
};
