#pragma once

#include "comm/ra_packet/RaPacketCodec.h"
#include "emu/NullEmuAdapter.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace cl232emu_stack
{

// A device behind a debug probe whose RAM runs the CL232 kernel on the stepped mailboxes [T, R]: the host's
// RA frames arrive as bytes at T + 1 with their count at T; the kernel's reply frames wait at R (count at R,
// then up to 47 bytes), and the CPU reports a breakpoint (state 3) until the host took them and let it run.
// Only the first ping is answered. Blocks announced by 0xDB are taken from the program buffer, checked by their CRC and
// programmed. Only the two mailboxes and the buffer exist: any other access, and two probe calls at once, count as
// violations.
class Cl232MailboxKernel : public NullEmuAdapter
{
public:
    Cl232MailboxKernel(std::uint32_t toTarget, std::uint32_t toHost, std::uint32_t buffer, std::uint16_t bufferWords);

    bool run() override;
    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    int getState() override;

    // Programmed words by address.
    std::map<std::uint32_t, std::uint16_t> flash();
    // The command codes received, in order.
    std::vector<std::uint16_t> codes();
    // The sector bits of the erase requests.
    std::vector<std::uint16_t> erased();
    int violations();

private:
    using Words = std::vector<std::uint16_t>;

    // Counts a call that overlaps another.
    struct Call
    {
        explicit Call(Cl232MailboxKernel& kernel);
        ~Call();
        Cl232MailboxKernel& kernel;
    };

    bool inside(std::uint32_t address, unsigned short count) const;
    void take(std::uint16_t count);
    Words answer(const Words& request);
    void queueReply(const Words& reply);
    void offerReply();
    void program(std::uint32_t address, Words::const_iterator first, Words::const_iterator last);

    const std::uint32_t mToTarget;
    const std::uint32_t mToHost;
    const std::uint32_t mBuffer;
    const std::uint16_t mBufferWords;
    std::atomic<int> mCalls{0};
    std::atomic<int> mOverlaps{0};
    std::mutex mMutex;
    std::map<std::uint32_t, std::uint16_t> mMemory;
    std::unique_ptr<RaPacketCodec> mDecoder;
    std::deque<unsigned char> mOutgoing;
    std::map<std::uint32_t, std::uint16_t> mFlash;
    std::vector<std::uint16_t> mCodes;
    std::vector<std::uint16_t> mErased;
    int mViolations = 0;
    int mPinged = 0;
};

} // namespace cl232emu_stack
