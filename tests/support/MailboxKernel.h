#pragma once

#include "support/FakeProbe.h"
#include "support/RaKernelLink.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace emu_test {

// A flasher kernel in target RAM behind the mailbox of the emulator serial channel, as a debug probe
// sees it. The host's bytes are RA frames; each complete frame is a command, answered by the script's
// replies, framed the same way. The kernel's RAM buffers are plain memory the host may write.
//
// Continuous [A, L]: word A is the turn (1: the kernel's block at A + 1 is ready for the host, 2: the host
// is done and its block at A + L/2 + 1 waits); the kernel answers at once when the host writes 2 at A.
// Stepped [T, R]: the host writes its bytes at T + 1 and their count at T; while reply bytes wait at R the
// target stands at a breakpoint (state 3) until the host lets it run.
class MailboxKernel : public FakeProbe
{
public:
    using Words = RaKernelLink::Words;
    using Script = RaKernelLink::Script;

    enum class Protocol
    {
        Continuous,
        Stepped,
    };

    // Words at T that a stepped host may fill in one write.
    static constexpr std::uint32_t kSteppedSendWords = 1024;

    // `first`, `second`: [A, L] or [T, R]. The script answers a ping with 0x7E and nothing else.
    MailboxKernel(Protocol protocol, std::uint32_t first, std::uint32_t second);

    void setScript(Script script);
    // Makes [address, address + units) a RAM buffer the host may write.
    void addBuffer(std::uint32_t address, std::uint32_t units);
    // The commands received, in order.
    std::vector<Words> commands();

protected:
    void written(std::uint32_t address, unsigned short count) override;
    void ran() override;
    int currentState() override;

private:
    void take(std::uint32_t address, std::uint32_t count);
    void fillContinuousBlock();
    // Puts the next reply bytes at R; false when none wait.
    bool fillSteppedBlock();

    Protocol mProtocol;
    std::uint32_t mFirst;
    std::uint32_t mSecond;
    RaKernelLink mLink;
    std::deque<unsigned char> mOutgoing;
    bool mAtBreakpoint = false;
};

} // namespace emu_test
