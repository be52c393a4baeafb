#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The device side of the UDS boot loader that the UDS loader programs: the answer to each request and the
// state it changes (session, security access, the routines, one download at a time). It keeps no memory
// image: the data of a download are counted and folded into a CRC-16, nothing else. No I/O: the simulator
// plug-in carries the requests and answers, so the same model serves the tests and the fuzz harness.
class XcblDevice
{
public:
    using Bytes = std::vector<std::uint8_t>;
    using Key = std::array<std::uint8_t, 8>;

    // The seed that a locked device sends for SecurityAccess requestSeed. Fixed and non-zero: a zero seed
    // tells the tester that the device is unlocked already.
    static constexpr Key kSeed{0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x7B, 0x24, 0xC8};

    struct Answer
    {
        enum Kind
        {
            Reply,          // send `reply`, then wait for the next request
            NoReply,        // send nothing, wait for the next request
            PendingReply,   // send 7F 31 78 (response pending), then `reply` once that went out
            EmptyRequest,   // a request without bytes: serving ends
            UnknownService, // a first byte outside the service table: serving ends
        };
        Kind kind = Reply;
        Bytes reply;
        // A line for the operator ("Transfer started at ..."), empty when none.
        std::string notice;
    };

    // The key that unlocks the device; without one every key is answered with invalidKey.
    void setExpectedKey(std::optional<Key> key) { mExpectedKey = key; }
    // The state after start: default session, locked, no seed requested, no download, no failed keys.
    void reset();
    Answer serve(const Bytes& request);

private:
    Bytes sessionControl(const Bytes& request, bool& suppressed);
    Bytes ecuReset(const Bytes& request);
    Bytes securityAccess(const Bytes& request);
    Answer routineControl(const Bytes& request);
    Bytes requestDownload(const Bytes& request, std::string& notice);
    Bytes transferData(const Bytes& request);
    Bytes requestTransferExit();

    std::optional<Key> mExpectedKey;

    bool mDownloadActive = false;
    unsigned short mCrc = 0xFFFF;
    std::uint32_t mDownloadSize = 0;
    std::uint32_t mReceived = 0;
    std::uint32_t mDownloadAddress = 0;
    std::uint8_t mLastBlockCounter = 0;
    std::uint16_t mSession = 1;
    bool mUnlocked = false;
    bool mSeedRequested = false;
    std::uint16_t mFailedKeyAttempts = 0;
    // Busy answers still to give for the results of routine 0304.
    std::int32_t mRoutineCountdown = 0;
};
