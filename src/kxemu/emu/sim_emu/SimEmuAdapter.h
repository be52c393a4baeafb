#pragma once

#include "emu/EmuPort.h"
#include "kxemu/emu/sim_emu/SimEmuChannel.h"

#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// A debug target that needs no probe: memory of 8- or 16-bit units (flash regions from the chip definition
// keep their erased value against plain writes), 32-bit registers, and a run that stops as if at a
// breakpoint once a set time has passed. Nothing runs in the background: getState looks at the deadline.
// Hardware breakpoints and watchpoints are counted against comparators as a probe counts them, "sim-"
// parameters steer the simulation, and "sim-fail" makes named operations fail.
// No lock: one thread at a time per adapter; channel enumeration is process-wide and unguarded.
class SimEmuAdapter : public EmuAdapter, private boost::noncopyable
{
public:
    using Clock = std::chrono::steady_clock;
    // (kind, address, length), ordered in that order.
    using Watchpoint = std::tuple<WatchpointType_t, uint32_t, uint32_t>;

    explicit SimEmuAdapter(std::string channel);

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

    const std::string& channel() const { return mChannel; }

    // Any name and value are taken and change nothing.
    static bool setStaticParameter(const std::string& name, const std::string& value);
    // The one channel, "Dummy".
    static bool getFirstChannelName(std::string& name);
    static bool getNextChannelName(std::string& name);

    // True when "sim-fail" names the operation (comma-separated, blanks around names ignored, case counts).
    bool isFailing(const std::string& operation) const;

    // The enumeration cursor: 0 until a channel was listed.
    static int mPortIndex;

private:
    // Records the failure (error code 1, its text) and answers false.
    bool fail(std::string text);
    uint16_t unitAt(uint32_t address) const;
    // A unit as four lower-case hexadecimal digits.
    static std::string unitText(uint16_t unit);
    bool inFlash(uint32_t address) const;
    int watchUsage() const;
    int comparatorsInUse() const;

    std::string mChannel;
    int mErrorCode = 0;
    std::string mErrorDescription;
    int mState = StateDisconnected;
    std::map<uint32_t, uint16_t> mMemory;
    std::map<uint32_t, uint32_t> mRegisters;
    int mStopAfter = -1;
    Clock::time_point mStopDeadline{};
    std::string mFailList;
    uint16_t mUnitMask;
    std::vector<SimEmuChannel::Region> mFlashRegions;
    std::set<uint32_t> mHardwareBreakpoints;
    std::set<uint32_t> mOverflowBreakpoints;
    std::set<Watchpoint> mWatchpoints;
    bool mWatchHit = false;
    uint32_t mWatchPc = 0;
    bool mWatchPcKnown = true;
    int mWatchPool = -1;
    uint32_t mWatchOnStepAddress = 0;
    std::string mStepSample = "none";
    int mPcRegister;
    uint32_t mStopPc = 0;
    bool mStopPcSet = false;
};
