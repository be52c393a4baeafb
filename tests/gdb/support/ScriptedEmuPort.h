#pragma once

#include "emu/NullEmuAdapter.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A debug probe for the GDB server's tests: memory and registers in maps (unset units and registers read 0),
// states given on cue, settable hardware-breakpoint counts, watchpoint costs, comparators and hits, answers
// to getInfo, a step that moves the PC, failures of named operations with their texts, and ranges of memory
// that ignore writes. Every call is recorded as
// a line of text. Safe to drive from the test while the server's thread calls it.
class ScriptedEmuPort : public NullEmuAdapter
{
public:
    void setMemory(std::uint32_t address, const std::vector<std::uint16_t>& units);
    std::uint16_t memory(std::uint32_t address);
    void setRegister(std::uint32_t number, std::uint32_t value);
    std::uint32_t registerValue(std::uint32_t number);
    // getState answers the states in turn; the last one stays.
    void setStates(std::vector<int> states);
    void setHardwareBreakpoints(int count);
    void setWatchpointCost(WatchpointType_t kind, int cost);
    void setWatchpointComparators(int count, bool shared);
    void setOverflowBreakpoints(int count);
    // getWatchpointHit answers this hit until cleared with clearWatchpointHit.
    void setWatchpointHit(WatchpointType_t kind, std::uint32_t address, std::uint32_t pc, bool pcKnown);
    void clearWatchpointHit();
    // Each step adds `delta` to the register (the PC); by default a step moves nothing.
    void setStepAdvance(std::uint32_t pcRegister, std::uint32_t delta);
    void setInfo(const std::string& key, const std::string& value);
    // The operation (its method's name) fails with the text until cleared; a failing setParameter writes the
    // text as its reply.
    void failOperation(const std::string& operation, const std::string& text);
    void clearFailures();
    // Writes to [first, last] report success and change nothing.
    void ignoreWritesIn(std::uint32_t first, std::uint32_t last);

    // Each call as "<operation>" or "<operation> <hex address or number>[ <hex count or value>]".
    std::vector<std::string> calls();
    void clearCalls();
    // How many recorded calls begin with the text.
    int countCalls(const std::string& prefix);
    // The addresses that hold a probe breakpoint now.
    std::set<std::uint32_t> breakpoints();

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

private:
    // Records the call; false (with the failure's text kept) when the operation is set to fail.
    bool called(const std::string& operation, const std::string& arguments = "");

    std::mutex mMutex;
    std::map<std::uint32_t, std::uint16_t> mMemory;
    std::map<std::uint32_t, std::uint32_t> mRegisters;
    std::deque<int> mStates{StateHalted};
    int mHardwareBreakpoints = 0;
    std::map<WatchpointType_t, int> mWatchpointCosts;
    int mWatchpointComparators = 0;
    bool mComparatorsShared = false;
    int mOverflowBreakpoints = -1;
    bool mWatchpointHit = false;
    WatchpointType_t mHitKind = WriteWatch;
    std::uint32_t mHitAddress = 0;
    std::uint32_t mHitPc = 0;
    bool mHitPcKnown = false;
    std::uint32_t mStepRegister = 0;
    std::uint32_t mStepDelta = 0;
    std::map<std::string, std::string> mInfo;
    std::map<std::string, std::string> mFailures;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mIgnoredWrites;
    std::vector<std::string> mCalls;
    std::set<std::uint32_t> mBreakpoints;
    std::string mLastError;
};
