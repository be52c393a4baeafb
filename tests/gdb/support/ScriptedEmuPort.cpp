/*
 * Simulates an emulator port from tables that a test fills: sparse maps for memory and registers,
 * a queue of states, and settings for breakpoints and watchpoints. The port operations, apart from
 * the two error queries, first go through called(), which logs the call as text and decides
 * whether it fails by script; then they read or change the tables. The test's setters and queries
 * touch the same tables without logging. Public methods take mMutex once, so test and code under
 * test may run on different threads, but none may call another.
 */
#include "ScriptedEmuPort.h"

#include <cstdio>

namespace
{

// Lower case, without a prefix or leading zeros; eight digits and the terminator fit the buffer.
std::string hexArgument(std::uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// Fixes the form tests compare against: reading 16 units at 0x1000 is logged as "readMemory 1000
// 10".
std::string hexArguments(std::uint32_t first, std::uint32_t second)
{
    return hexArgument(first) + " " + hexArgument(second);
}

} // namespace

// Each address holds one 16-bit unit, so the address grows by one per unit, not by two.
void ScriptedEmuPort::setMemory(std::uint32_t address, const std::vector<std::uint16_t>& units)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto unit : units)
        mMemory[address++] = unit;
}

// Looks straight into the table: unlike readMemory it is neither logged nor made to fail. An
// address never written reads as zero.
std::uint16_t ScriptedEmuPort::memory(std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mMemory.find(address);
    return found == mMemory.end() ? 0 : found->second;
}

void ScriptedEmuPort::setRegister(std::uint32_t number, std::uint32_t value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRegisters[number] = value;
}

// Unlogged too, and zero for a register that was never set.
std::uint32_t ScriptedEmuPort::registerValue(std::uint32_t number)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mRegisters.find(number);
    return found == mRegisters.end() ? 0 : found->second;
}

// Replaces what is left of the earlier queue. Give at least one state, because getState() reads
// the front: {1, 2} is reported as 1, 2, 2 and so on.
void ScriptedEmuPort::setStates(std::vector<int> states)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStates.assign(states.begin(), states.end());
}

void ScriptedEmuPort::setHardwareBreakpoints(int count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHardwareBreakpoints = count;
}

// A kind without an entry costs 0.
void ScriptedEmuPort::setWatchpointCost(WatchpointType_t kind, int cost)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWatchpointCosts[kind] = cost;
}

// Only reported through getWatchpointComparators; setWatchpoint does not count against it.
void ScriptedEmuPort::setWatchpointComparators(int count, bool shared)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWatchpointComparators = count;
    mComparatorsShared = shared;
}

void ScriptedEmuPort::setOverflowBreakpoints(int count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOverflowBreakpoints = count;
}

// The hit stays until clearWatchpointHit; asking for it does not use it up.
void ScriptedEmuPort::setWatchpointHit(WatchpointType_t kind, std::uint32_t address, std::uint32_t pc, bool pcKnown)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWatchpointHit = true;
    mHitKind = kind;
    mHitAddress = address;
    mHitPc = pc;
    mHitPcKnown = pcKnown;
}

void ScriptedEmuPort::clearWatchpointHit()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWatchpointHit = false;
}

// Makes each successful step move the given register; a delta of zero leaves registers alone.
void ScriptedEmuPort::setStepAdvance(std::uint32_t pcRegister, std::uint32_t delta)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStepRegister = pcRegister;
    mStepDelta = delta;
}

// A key stored with an empty text is still found, so getInfo succeeds for it, unlike for a key
// that was never stored.
void ScriptedEmuPort::setInfo(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mInfo[key] = value;
}

// Matched by the bare operation name whatever the arguments, and in force for each call until
// clearFailures().
void ScriptedEmuPort::failOperation(const std::string& operation, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures[operation] = text;
}

// Lifts the scripted failures but keeps the last error text, so getErrorCode() goes on returning 1
// after a failure with a text.
void ScriptedEmuPort::clearFailures()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.clear();
}

// Both ends belong to the range, and ranges from several calls add up.
void ScriptedEmuPort::ignoreWritesIn(std::uint32_t first, std::uint32_t last)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mIgnoredWrites.emplace_back(first, last);
}

std::vector<std::string> ScriptedEmuPort::calls()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

void ScriptedEmuPort::clearCalls()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
}

int ScriptedEmuPort::countCalls(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(mMutex);
    int count = 0;
    // A match at position 0 means the entry starts with the prefix. Mind longer names and numbers:
    // "run" also counts "runFree", and "readMemory 1000" also counts "readMemory 10000 4".
    for (const auto& call : mCalls)
        count += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

std::set<std::uint32_t> ScriptedEmuPort::breakpoints()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBreakpoints;
}

// The caller must hold mMutex, which is not taken here. The call is logged before the failure is
// looked up, so failed calls appear in calls() too.
bool ScriptedEmuPort::called(const std::string& operation, const std::string& arguments)
{
    mCalls.push_back(arguments.empty() ? operation : operation + " " + arguments);
    const auto failure = mFailures.find(operation);
    if (failure == mFailures.end())
        return true;
    // Remains after later successful calls, until another failure replaces it.
    mLastError = failure->second;
    return false;
}

// Like runFree, halt and reset, this only logs: the reported state comes from setStates and does
// not follow from these calls.
bool ScriptedEmuPort::run()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return called("run");
}

bool ScriptedEmuPort::runFree()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return called("runFree");
}

bool ScriptedEmuPort::halt()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return called("halt");
}

bool ScriptedEmuPort::reset()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return called("reset");
}

bool ScriptedEmuPort::step()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!called("step"))
        return false;
    // With a delta of 2 a register at 0x100 goes to 0x102. One never set starts from zero, and the
    // sum wraps at 32 bits. A failed step moves nothing.
    if (mStepDelta != 0)
        mRegisters[mStepRegister] += mStepDelta;
    return true;
}

bool ScriptedEmuPort::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // On failure the buffer is left as it was.
    if (!called("readMemory", hexArguments(address, count)))
        return false;
    for (unsigned short i = 0; i < count; ++i)
    {
        // Looked up rather than indexed, so that reading does not create entries.
        const auto found = mMemory.find(address + i);
        buffer[i] = found == mMemory.end() ? 0 : found->second;
    }
    return true;
}

bool ScriptedEmuPort::writeMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!called("writeMemory", hexArguments(address, count)))
        return false;
    for (unsigned short i = 0; i < count; ++i)
    {
        const std::uint32_t at = address + i;
        // Decided unit by unit, and the call still succeeds, so a caller learns of it only by
        // reading back. With 0x10 to 0x11 ignored, four units written at 0xf change only 0xf and
        // 0x12.
        bool ignored = false;
        for (const auto& [first, last] : mIgnoredWrites)
            ignored = ignored || (first <= at && at <= last);
        if (!ignored)
            mMemory[at] = buffer[i];
    }
    return true;
}

bool ScriptedEmuPort::readRegister(unsigned int number, unsigned int* value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!called("readRegister", hexArgument(number)))
        return false;
    const auto found = mRegisters.find(number);
    *value = found == mRegisters.end() ? 0 : found->second;
    return true;
}

bool ScriptedEmuPort::writeRegister(unsigned int number, unsigned int value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!called("writeRegister", hexArguments(number, value)))
        return false;
    mRegisters[number] = value;
    return true;
}

bool ScriptedEmuPort::setBreakpoint(unsigned int address, BreakpointType type)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!called("setBreakpoint", hexArguments(address, static_cast<std::uint32_t>(type))))
        return false;
    // Kept by address alone; the type appears only in the log. Setting an address twice leaves one
    // entry, and clearing it with either type removes that.
    mBreakpoints.insert(address);
    return true;
}

bool ScriptedEmuPort::clearBreakpoint(unsigned int address, BreakpointType type)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!called("clearBreakpoint", hexArguments(address, static_cast<std::uint32_t>(type))))
        return false;
    mBreakpoints.erase(address);
    return true;
}

int ScriptedEmuPort::getNumHardwareBreakpoints()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The result is dropped here and in the other queries that return a number: a scripted failure
    // sets the error text, yet the configured value is still returned.
    called("getNumHardwareBreakpoints");
    return mHardwareBreakpoints;
}

int ScriptedEmuPort::getOverflowBreakpoints()
{
    std::lock_guard<std::mutex> lock(mMutex);
    called("getOverflowBreakpoints");
    return mOverflowBreakpoints;
}

int ScriptedEmuPort::getWatchpointCost(WatchpointType_t kind)
{
    std::lock_guard<std::mutex> lock(mMutex);
    called("getWatchpointCost", hexArgument(static_cast<std::uint32_t>(kind)));
    const auto found = mWatchpointCosts.find(kind);
    return found == mWatchpointCosts.end() ? 0 : found->second;
}

// Only logged, not stored: the log holds address, length and the kind's text, and whether a hit is
// reported depends on setWatchpointHit alone.
bool ScriptedEmuPort::setWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return called("setWatchpoint", hexArguments(address, length) + " " + watchpointTypeText(kind));
}

bool ScriptedEmuPort::clearWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return called("clearWatchpoint", hexArguments(address, length) + " " + watchpointTypeText(kind));
}

bool ScriptedEmuPort::getWatchpointHit(WatchpointType_t& kind, unsigned int& address, unsigned int& pc,
                                       bool& pcValid)
{
    std::lock_guard<std::mutex> lock(mMutex);
    called("getWatchpointHit");
    // Without a hit the four outputs keep what the caller had in them.
    if (!mWatchpointHit)
        return false;
    kind = mHitKind;
    address = mHitAddress;
    pc = mHitPc;
    pcValid = mHitPcKnown;
    return true;
}

int ScriptedEmuPort::getWatchpointComparators(bool& shared)
{
    std::lock_guard<std::mutex> lock(mMutex);
    called("getWatchpointComparators");
    shared = mComparatorsShared;
    return mWatchpointComparators;
}

bool ScriptedEmuPort::setParameter(std::string key, std::string value, std::string& reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (called("setParameter", key + " " + value))
        return true;
    // The reply carries the scripted failure text; on success it is left untouched.
    reply = mLastError;
    return false;
}

bool ScriptedEmuPort::getInfo(std::string key, std::string& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!called("getInfo", key))
        return false;
    const auto found = mInfo.find(key);
    // An unknown key returns false as a scripted failure does, but leaves the error text alone;
    // the value is unchanged in both cases.
    if (found == mInfo.end())
        return false;
    value = found->second;
    return true;
}

int ScriptedEmuPort::getState()
{
    std::lock_guard<std::mutex> lock(mMutex);
    called("getState");
    const int state = mStates.front();
    // The last state is never removed, so it repeats for as long as it is asked for.
    if (mStates.size() > 1)
        mStates.pop_front();
    return state;
}

int ScriptedEmuPort::getErrorCode()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Derived from the text: a failure scripted with an empty text makes the operation return
    // false while the code reads 0.
    return mLastError.empty() ? 0 : 1;
}

void ScriptedEmuPort::getErrorDescription(int, std::string& text, int* detail)
{
    std::lock_guard<std::mutex> lock(mMutex);
    text = mLastError;
    // The detail is optional, so a null pointer is accepted.
    if (detail)
        *detail = 0;
}
