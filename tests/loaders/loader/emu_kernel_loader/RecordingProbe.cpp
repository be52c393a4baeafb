/*
 * Plays a debug probe from values the test stores beforehand and keeps a log of what was asked of
 * it. The probe operations and queries go through enter, which runs the hook, logs the call and,
 * for operations that can fail, counts it and decides the outcome; the method then takes the lock
 * again to read or change its data. One mutex guards all the state but is released between these
 * two steps, so a hook or another thread may change answers or memory after a call begins and
 * before it takes effect.
 */
#include "RecordingProbe.h"

#include <boost/format.hpp>

namespace emu_kernel_loader_test {

void RecordingProbe::setHasScript(bool scripted)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHasScript = scripted;
}

void RecordingProbe::answer(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswers[key] = value;
}

void RecordingProbe::setResult(const std::string& keyOrKeyValue, bool ok, const std::string& result)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mResults[keyOrKeyValue] = {ok, result};
}

// Numbers add up over several calls: failOn("write", 2) and then failOn("write", 4) makes both of
// those writes fail.
void RecordingProbe::failOn(const std::string& operation, int call)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures[operation].insert(call);
}

// Replaces whatever states are still queued instead of adding to them.
void RecordingProbe::setStates(std::vector<int> states, int after)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStates.assign(states.begin(), states.end());
    mStateAfter = after;
}

void RecordingProbe::setError(int code, const std::string& description)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mErrorCode = code;
    mErrorDescription = description;
}

void RecordingProbe::poke(std::uint32_t address, std::uint16_t unit)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMemory[address] = unit;
}

void RecordingProbe::beforeEachCall(std::function<void(const std::string&)> hook)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHook = std::move(hook);
}

// Filters the copy returned by allCalls and takes no lock itself: mMutex is not recursive, so
// holding it here would deadlock.
std::vector<std::string> RecordingProbe::calls()
{
    std::vector<std::string> out;
    for (const std::string& call : allCalls())
        if (call != "getErrorCode" && call != "getErrorDescription")
            out.push_back(call);
    return out;
}

std::vector<std::string> RecordingProbe::allCalls()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

std::vector<RecordingProbe::Write> RecordingProbe::writes()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWrites;
}

std::uint16_t RecordingProbe::peek(std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mMemory.find(address);
    return found == mMemory.end() ? 0 : found->second;
}

// Compares the whole logged text, arguments included, so "halt" finds halts but "write" alone
// matches no memory write.
int RecordingProbe::count(const std::string& call)
{
    int found = 0;
    for (const std::string& entry : allCalls())
        found += entry == call ? 1 : 0;
    return found;
}

bool RecordingProbe::enter(const std::string& call, const std::string& operation)
{
    // The hook is copied under the lock and run without it, so it can call poke, setStates or
    // failOn on this same probe without deadlocking.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        hook = mHook;
    }
    if (hook)
        hook(call);
    std::lock_guard<std::mutex> lock(mMutex);
    // Logged before the outcome is decided, so calls that are made to fail appear in the log too.
    mCalls.push_back(call);
    // Queries pass an empty operation: they are logged but not counted, and failOn cannot touch
    // them.
    if (operation.empty())
        return true;
    // Failed attempts count as well. With failOn("write", 2) the first write passes, the second
    // fails and a retry, number 3, passes. Numbers start at 1, which leaves 0 free to mean every
    // call.
    const int number = ++mOperationCalls[operation];
    const auto failing = mFailures.find(operation);
    return failing == mFailures.end() || (failing->second.count(0) == 0 && failing->second.count(number) == 0);
}

bool RecordingProbe::run()
{
    return enter("run", "run");
}

bool RecordingProbe::halt()
{
    return enter("halt", "halt");
}

bool RecordingProbe::reset()
{
    return enter("reset", "reset");
}

bool RecordingProbe::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    // The address is logged in hex and the count in decimal, so four units at 256 give "read 0x100
    // 4". A failed read leaves the buffer untouched.
    if (!enter((boost::format("read 0x%x %d") % address % count).str(), "read"))
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    for (unsigned short i = 0; i < count; ++i)
    {
        const auto found = mMemory.find(address + i);
        buffer[i] = found == mMemory.end() ? 0 : found->second;
    }
    return true;
}

bool RecordingProbe::writeMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    // Built before enter because the data is part of the logged text: units 1 and 0xABCD at 0x100
    // give "write 0x100 0001 abcd".
    std::string units;
    for (unsigned short i = 0; i < count; ++i)
        units += (boost::format(" %04x") % buffer[i]).str();
    if (!enter((boost::format("write 0x%x%s") % address % units).str(), "write"))
        return false;
    // Reached only by writes that pass, so a failed one shows in the log but not in writes() or in
    // memory.
    std::lock_guard<std::mutex> lock(mMutex);
    mWrites.push_back({address, std::vector<std::uint16_t>(buffer, buffer + count)});
    // Goes into the same map that poke fills, one address per unit, so later reads and peek see
    // the written data.
    for (unsigned short i = 0; i < count; ++i)
        mMemory[address + i] = buffer[i];
    return true;
}

bool RecordingProbe::writeRegister(unsigned int number, unsigned int value)
{
    return enter((boost::format("writeRegister %d 0x%x") % number % value).str(), "writeRegister");
}

bool RecordingProbe::getInfo(std::string key, std::string& value)
{
    // The result can be ignored, since enter returns true for an empty operation. Without an
    // answer, value keeps what the caller had in it.
    enter("getInfo " + key, "");
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mAnswers.find(key);
    if (found == mAnswers.end())
        return false;
    value = found->second;
    return true;
}

bool RecordingProbe::setParameter(std::string key, std::string value, std::string& reply)
{
    enter("setParameter " + key + " " + value, "");
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mResults.find(key + "=" + value);
    if (found == mResults.end())
        found = mResults.find(key);
    if (found == mResults.end())
    {
        reply = key + " " + value;
        return true;
    }
    reply = found->second.second;
    return found->second.first;
}

int RecordingProbe::getState()
{
    enter("getState", "");
    std::lock_guard<std::mutex> lock(mMutex);
    // Each query uses up one state: after setStates({1, 2}, 3) the answers are 1, 2, 3, 3. An
    // extra poll by the loader therefore shifts what later polls see.
    if (mStates.empty())
        return mStateAfter;
    const int state = mStates.front();
    mStates.pop_front();
    return state;
}

int RecordingProbe::getErrorCode()
{
    enter("getErrorCode", "");
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrorCode;
}

// The code argument is ignored, so the same text comes back for any code; detail may be null.
void RecordingProbe::getErrorDescription(int, std::string& text, int* detail)
{
    enter("getErrorDescription", "");
    std::lock_guard<std::mutex> lock(mMutex);
    text = mErrorDescription;
    if (detail)
        *detail = 0;
}

bool RecordingProbe::hasScript()
{
    enter("hasScript", "");
    std::lock_guard<std::mutex> lock(mMutex);
    return mHasScript;
}

} // namespace emu_kernel_loader_test
