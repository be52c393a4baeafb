/*
 * Plays the target side of a mailbox in probe memory, in one of two protocols. A host write
 * reaches written, which passes the bytes to the link; replies queue in mOutgoing and are copied
 * into the block that the host reads. Continuous answers within the host's write, while Stepped
 * shows each block by reporting a breakpoint and moves on when the host runs the target. The hooks
 * already hold the probe's lock.
 */
#include "support/MailboxKernel.h"

#include <algorithm>

namespace emu_test {

namespace {

constexpr std::uint16_t kTargetDone = 1;
constexpr std::uint16_t kHostDone = 2;
// Includes the count word, so a block carries 47 bytes.
constexpr std::uint32_t kSteppedBlockWords = 48;

} // namespace

// The meaning of `second` depends on the protocol: the size in words of the one area for
// Continuous, the address of the target's block for Stepped.
MailboxKernel::MailboxKernel(Protocol protocol, std::uint32_t first, std::uint32_t second)
    : mProtocol(protocol), mFirst(first), mSecond(second)
{
    if (protocol == Protocol::Continuous)
    {
        // The words must exist before poke, which throws otherwise.
        allow(first, second);
        poke(first, {kTargetDone, 0});
    }
    else
    {
        allow(first, kSteppedSendWords);
        allow(second, kSteppedBlockWords);
        setState(EmuPort::StateRunning);
    }
}

void MailboxKernel::setScript(Script script)
{
    mLink.setScript(std::move(script));
}

void MailboxKernel::addBuffer(std::uint32_t address, std::uint32_t units)
{
    allow(address, units);
}

std::vector<MailboxKernel::Words> MailboxKernel::commands()
{
    return mLink.commands();
}

void MailboxKernel::written(std::uint32_t address, unsigned short count)
{
    if (mProtocol == Protocol::Continuous)
    {
        if (address != mFirst || count == 0 || word(mFirst) != kHostDone)
            return;
        // Each half holds a count and its data after one leading word. With mFirst 0x100 and
        // mSecond 64, the target's count is at 0x101, the host's at 0x121, and each has room for
        // 30 bytes.
        const std::uint32_t hostBlock = mFirst + mSecond / 2 + 1;
        take(hostBlock + 1, std::min<std::uint32_t>(word(hostBlock), mSecond / 2 - 2));
        word(hostBlock) = 0;
        fillContinuousBlock();
        word(mFirst) = kTargetDone;
        return;
    }
    // The count comes last: the bytes before it are complete.
    if (address != mFirst || count != 1)
        return;
    take(mFirst + 1, std::min<std::uint32_t>(word(mFirst), kSteppedSendWords - 1));
    word(mFirst) = 0;
    // A block still shown at a breakpoint is not overwritten; new replies wait in mOutgoing.
    if (!mAtBreakpoint)
        mAtBreakpoint = fillSteppedBlock();
}

void MailboxKernel::ran()
{
    // The host has to zero the count before it runs the target, or the same block stays up. With
    // nothing left to send, the state becomes running.
    if (mProtocol == Protocol::Stepped && mAtBreakpoint && word(mSecond) == 0)
        mAtBreakpoint = fillSteppedBlock();
}

int MailboxKernel::currentState()
{
    if (mProtocol == Protocol::Stepped)
        return mAtBreakpoint ? EmuPort::StateBreakpoint : EmuPort::StateRunning;
    return state();
}

void MailboxKernel::take(std::uint32_t address, std::uint32_t count)
{
    // One byte per word, in the low half: 0x1241 passes on 0x41.
    for (std::uint32_t i = 0; i < count; ++i)
        mLink.take(static_cast<unsigned char>(word(address + i) & 0xFF), mOutgoing);
}

void MailboxKernel::fillContinuousBlock()
{
    const std::uint32_t capacity = mSecond / 2 - 2;
    std::uint32_t count = 0;
    while (count < capacity && !mOutgoing.empty())
    {
        word(mFirst + 2 + count++) = static_cast<unsigned char>(mOutgoing.front());
        mOutgoing.pop_front();
    }
    // Written even when it is 0, so an old count cannot be read again.
    word(mFirst + 1) = static_cast<std::uint16_t>(count);
}

// Returns whether there was anything to show. A reply of 100 bytes goes out as 47, 47 and 6.
bool MailboxKernel::fillSteppedBlock()
{
    if (mOutgoing.empty())
        return false;
    std::uint16_t count = 0;
    while (count < kSteppedBlockWords - 1 && !mOutgoing.empty())
    {
        word(mSecond + 1 + count++) = static_cast<unsigned char>(mOutgoing.front());
        mOutgoing.pop_front();
    }
    word(mSecond) = count;
    return true;
}

} // namespace emu_test
