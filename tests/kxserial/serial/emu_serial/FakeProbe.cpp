/*
 * Simulates a debug probe with a sparse map of 16-bit words, in which the keys present are the
 * addresses the adapter may touch. Tests prepare memory, state and failures, and the adapter's
 * calls are logged in order before their outcome is decided. An access outside the map fails and
 * counts as a violation, while poke and peek bypass the log. One mutex guards everything, so a
 * test can inspect the probe while the adapter is polling.
 */
#include "FakeProbe.h"

namespace emu_serial_test {

// Allowing a range again resets its words to 0. The 64-bit counter lets a range end at the last
// address: for first 0xFFFFFFFF and count 1 the end is 0x100000000, which 32 bits would wrap to 0.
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

// Fails only reads that start exactly at this address. failReads(false) does not lift it.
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

// at() throws for an address that was not allowed, so a mistake in a test shows up at once and
// does not widen the allowed memory.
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

// Counts the attempts since the last clearLog, whether or not they succeeded.
int FakeProbe::runs()
{
    std::lock_guard<std::mutex> lock(mMutex);
    int count = 0;
    for (const auto& access : mLog)
        count += access.kind == Kind::Run ? 1 : 0;
    return count;
}

// Callers already hold mMutex, so this must not lock it again. Addresses are walked in 64 bits so
// that a range running past the top is refused: from 0xFFFFFFFF with count 2 the second address is
// 0x100000000, not 0.
bool FakeProbe::inside(std::uint32_t address, unsigned short count) const
{
    for (std::uint64_t at = address; at < std::uint64_t{address} + count; ++at)
    {
        if (at > 0xFFFFFFFFu || mWords.count(static_cast<std::uint32_t>(at)) == 0)
            return false;
    }
    return true;
}

bool FakeProbe::run()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.push_back({Kind::Run, 0, 0, {}});
    return !mFailRuns;
}

bool FakeProbe::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.push_back({Kind::Read, address, count, {}});
    // The range is checked before the failure switches, so a stray access is counted even while
    // reads are set to fail. The buffer is left untouched on either failure.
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
    std::lock_guard<std::mutex> lock(mMutex);
    // Keeps a copy of the words, so the log shows what was attempted even when the write fails and
    // memory stays unchanged.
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
    return true;
}

int FakeProbe::getState()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLog.push_back({Kind::State, 0, 0, {}});
    return mState;
}

} // namespace emu_serial_test
