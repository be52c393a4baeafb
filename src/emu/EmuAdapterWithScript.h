#pragma once

#include "emu/EmuPort.h"

#include <boost/shared_ptr.hpp>

#include <set>
#include <string>

class EmuScript;

// The adapter driven when a chip has a target script: runs the script's hooks around the plug-in adapter's
// operations, fails an operation when a hook refuses it, and hands to the script what the probe driver
// cannot do itself (hardware breakpoints beyond its own units, watchpoints, device properties).
// Without a script it only forwards. Deleted normally; it holds the plug-in adapter's shared pointer.
class EmuAdapterWithScript : public EmuAdapter
{
public:
    EmuAdapterWithScript(boost::shared_ptr<EmuAdapter> adapter, boost::shared_ptr<EmuScript> script);
    // Runs onDisconnect (when scripted), then disconnects the plug-in adapter, connected or not.
    ~EmuAdapterWithScript() override;

    bool run() override;
    bool runFree() override;
    bool halt() override;
    bool reset() override;
    bool step() override;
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
    void destroy() override;

    // True when the last failed operation was refused by a script hook rather than by the plug-in.
    bool failedInScript() const { return errorCode != 0; }

    // How many hardware breakpoints the script can place ("num-hw-breakpoints"); -1 without a script or answer.
    int numScriptHwBreakpoints();

private:
    void clearOwnError();
    void recordHookFailure();
    // Runs a hook without arguments; records its failure.
    bool runHook(const char* hook);
    bool pluginHasNativeWatchpoints();
    // The getInfo answer for key read as a decimal integer, or fallback.
    int scriptNumber(const std::string& key, int fallback);
    bool placeWatchpoint(bool set, unsigned int address, unsigned int length, WatchpointType_t kind);

    boost::shared_ptr<EmuAdapter> adapter;
    boost::shared_ptr<EmuScript> script;
    int errorCode = 0;
    std::string errorText;
    int errorDetail = 0;
    std::set<unsigned int> overflowBreakpoints;
};
