#pragma once

#include "emu/NullEmuAdapter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace emu_test {

// A debug probe over a word array. Only the words of the ranges the test allows exist; any access
// outside them is counted as a violation and touches nothing. Every call is logged, and a call that
// starts while another is under way counts as an overlap (a probe serves one caller at a time). A device
// model derives from it and reacts to the calls under the probe's lock.
class FakeProbe : public NullEmuAdapter
{
public:
    enum class Kind
    {
        Read,
        Write,
        Run,
        State,
    };

    struct Access
    {
        Kind kind;
        std::uint32_t address;
        unsigned short count;
        std::vector<std::uint16_t> words; // what a write wrote
    };

    // Makes [first, first + count) addressable, zero-filled.
    void allow(std::uint32_t first, std::uint32_t count);

    void setState(int state);
    void failReads(bool fail);
    // Reads that start at `address` fail; other reads pass.
    void failReadsAt(std::uint32_t address);
    void failWrites(bool fail);
    void failRuns(bool fail);

    void poke(std::uint32_t address, std::vector<std::uint16_t> words);
    std::uint16_t peek(std::uint32_t address);
    std::vector<std::uint16_t> peek(std::uint32_t address, std::uint32_t count);

    std::vector<Access> log();
    void clearLog();
    int violations();
    int runs();
    int overlaps() const { return mOverlaps.load(); }
    // Every call lasts at least this long, so that a call from another thread meanwhile shows as an overlap.
    void setCallDuration(std::chrono::microseconds duration) { mCallDuration.store(duration.count()); }

    bool run() override;
    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    int getState() override;

protected:
    // The device model's hooks, called with the probe's lock held: after a write that changed memory, after
    // a run that succeeded; and the state getState reports.
    virtual void written(std::uint32_t address, unsigned short count);
    virtual void ran();
    virtual int currentState();
    // Memory and state for the hooks (lock held); `word` throws for a word that does not exist.
    std::uint16_t& word(std::uint32_t address) { return mWords.at(address); }
    int& state() { return mState; }

private:
    // Marks one call under way for its lifetime.
    class CallScope
    {
    public:
        explicit CallScope(FakeProbe& probe);
        ~CallScope();

    private:
        FakeProbe& mProbe;
    };

    bool inside(std::uint32_t address, unsigned short count) const;

    std::mutex mMutex;
    std::map<std::uint32_t, std::uint16_t> mWords;
    int mState = EmuPort::StateRunning;
    bool mFailReads = false;
    bool mFailReadsAtAddress = false;
    std::uint32_t mFailingReadAddress = 0;
    bool mFailWrites = false;
    bool mFailRuns = false;
    std::vector<Access> mLog;
    int mViolations = 0;
    std::atomic<int> mCallsUnderWay{0};
    std::atomic<int> mOverlaps{0};
    std::atomic<long long> mCallDuration{0};
};

} // namespace emu_test
