/*
 * Simulates probe memory as a map in which a missing key is an address that does not exist. The
 * four probe calls follow one order: count the call as under way, lock, log, then check the range
 * and the requested failures where they apply, and only then touch memory or call a hook. The
 * test's own accessors take the same lock but are neither logged nor counted as calls.
 */
#include "support/FakeProbe.h"

#include <thread>

namespace emu_test {

// Counts before the caller takes the lock, so a second caller that is about to wait is seen:
// fetch_add returns 1 to it and one overlap is noted. The sleep also runs without the lock.
FakeProbe::CallScope::CallScope(FakeProbe& probe) : mProbe(probe)
{
    if (mProbe.mCallsUnderWay.fetch_add(1) != 0)
        ++mProbe.mOverlaps;
    const long long duration = mProbe.mCallDuration.load();
    if (duration > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(duration));
}

FakeProbe::CallScope::~CallScope()
{
    mProbe.mCallsUnderWay.fetch_sub(1);
}

void FakeProbe::written(std::uint32_t, unsigned short) {}

void FakeProbe::ran() {}

// Called with the lock held, so it must not lock again; std::mutex is not recursive.
int FakeProbe::currentState()
{
    return mState;
}

// The 64-bit counter lets a range end at the top of the address space: for 0xFFFFFFFF and a count
// of 1 the limit is 0x100000000. Allowing a range again zeroes it.
void FakeProbe::allow(std::uint32_t first, std::uint32_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (std::uint64_t address = first; address < std::uint64_t{first} + count; ++address)
        mWords[static_cast<std::uint32_t>(address)] = 0;
}

void FakeProbe::setState(int state)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mState = state;
}

void FakeProbe::failReads(bool fail)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailReads = fail;
}

// Compares start addresses only: with 0x1000 set, a read of two words from 0x0FFF still passes.
void FakeProbe::failReadsAt(std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailReadsAtAddress = true;
    mFailingReadAddress = address;
}

void FakeProbe::failWrites(bool fail)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailWrites = fail;
}

void FakeProbe::failRuns(bool fail)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailRuns = fail;
}

// Throws std::out_of_range at the first word that was not allowed; words before it are already
// stored. The written hook is not called.
void FakeProbe::poke(std::uint32_t address, std::vector<std::uint16_t> words)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto word : words)
        mWords.at(address++) = word;
}

std::uint16_t FakeProbe::peek(std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWords.at(address);
}

std::vector<std::uint16_t> FakeProbe::peek(std::uint32_t address, std::uint32_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::uint16_t> words;
    for (std::uint32_t i = 0; i < count; ++i)
        words.push_back(mWords.at(address + i));
    return words;
}

std::vector<FakeProbe::Access> FakeProbe::log()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLog;
}

void FakeProbe::clearLog()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.clear();
}

int FakeProbe::violations()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mViolations;
}

// Counted from the log, so failed runs are included and clearLog resets the number, while
// violations and overlaps stay.
int FakeProbe::runs()
{
    std::lock_guard<std::mutex> lock(mMutex);
    int count = 0;
    for (const auto& access : mLog)
        count += access.kind == Kind::Run ? 1 : 0;
    return count;
}

bool FakeProbe::inside(std::uint32_t address, unsigned short count) const
{
    for (std::uint64_t at = address; at < std::uint64_t{address} + count; ++at)
    {
        // The limit is tested before the cast, which would otherwise wrap 0x100000000 to address
        // 0.
        if (at > 0xFFFFFFFFu || mWords.count(static_cast<std::uint32_t>(at)) == 0)
            return false;
    }
    return true;
}

bool FakeProbe::run()
{
    // Declared before the lock and so destroyed after it: the call counts as under way until the
    // mutex is released.
    const CallScope call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.push_back({Kind::Run, 0, 0, {}});
    if (mFailRuns)
        return false;
    ran();
    return true;
}

bool FakeProbe::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    const CallScope call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.push_back({Kind::Read, address, count, {}});
    // The whole range is checked first, so a refused read leaves the buffer untouched and the
    // indexing below cannot create words.
    if (!inside(address, count))
    {
        ++mViolations;
        return false;
    }
    if (mFailReads || (mFailReadsAtAddress && address == mFailingReadAddress))
        return false;
    for (unsigned short i = 0; i < count; ++i)
        buffer[i] = mWords[address + i];
    return true;
}

bool FakeProbe::writeMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    const CallScope call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    // Logged before the checks, so refused writes appear too and the buffer must hold count words
    // even then.
    mLog.push_back({Kind::Write, address, count, std::vector<std::uint16_t>(buffer, buffer + count)});
    if (!inside(address, count))
    {
        ++mViolations;
        return false;
    }
    if (mFailWrites)
        return false;
    for (unsigned short i = 0; i < count; ++i)
        mWords[address + i] = buffer[i];
    // Runs after every word is stored and under the lock, so a model has to use word() here and
    // not peek().
    written(address, count);
    return true;
}

int FakeProbe::getState()
{
    const CallScope call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.push_back({Kind::State, 0, 0, {}});
    return currentState();
}

} // namespace emu_test
