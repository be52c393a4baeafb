#pragma once

#include "emu/NullEmuAdapter.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace emu_serial_test {

// A debug probe over a word array. Only the words of the ranges the test allows exist; any access
// outside them is counted as a violation and touches nothing. Every call is logged.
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

    bool run() override;
    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    int getState() override;

private:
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
};

} // namespace emu_serial_test
