// Target mailboxes of the emulator serial channel. The probe's memory is the mailbox alone: any access
// outside it, or more bytes received than a turn may carry, aborts.
#include "emu/NullEmuAdapter.h"
#include "kxserial/serial/emu_serial/EmuMailbox.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class MailboxMemory : public NullEmuAdapter
{
public:
    MailboxMemory(std::uint32_t first, std::vector<std::uint16_t> words, int state, unsigned failures)
        : mFirst(first), mWords(std::move(words)), mState(state), mFailures(failures)
    {
    }

    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override
    {
        check(address, count);
        if (fails())
            return false;
        for (unsigned short i = 0; i < count; ++i)
            buffer[i] = mWords[address - mFirst + i];
        return true;
    }
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override
    {
        check(address, count);
        if (fails())
            return false;
        for (unsigned short i = 0; i < count; ++i)
            mWords[address - mFirst + i] = buffer[i];
        return true;
    }
    bool run() override { return !fails(); }
    int getState() override { return mState; }

private:
    void check(std::uint32_t address, unsigned short count) const
    {
        if (address < mFirst || std::uint64_t{address} + count > std::uint64_t{mFirst} + mWords.size())
            abort();
    }
    // Bit by bit, the failure pattern decides which probe calls fail.
    bool fails()
    {
        const bool fail = (mFailures & 1u) != 0;
        mFailures = (mFailures >> 1) | (fail ? 0x80u : 0u);
        return fail;
    }

    std::uint32_t mFirst;
    std::vector<std::uint16_t> mWords;
    int mState;
    unsigned mFailures;
};

} // namespace

// Byte 0: bit 0 protocol (continuous, stepped), bits 1-3 target state; byte 1: probe failure pattern;
// byte 2: bytes queued by the host; rest: the mailbox words, two bytes each, low byte first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const bool continuous = (data[0] & 1u) == 0;
    const int state = (data[0] >> 1) & 7;
    std::vector<std::uint16_t> words;
    for (size_t i = 3; i + 1 < size && words.size() < 4096; i += 2)
        words.push_back(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8)));
    if (words.size() < (continuous ? 4u : emu_mailbox::kSteppedBlockWords))
        return 0;

    constexpr std::uint32_t kFirst = 0x1000;
    MailboxMemory memory(kFirst, words, state, data[1]);
    emu_mailbox::SendQueue sendQueue(emu_mailbox::kQueueCapacity);
    emu_mailbox::ReceiveQueue receiveQueue(emu_mailbox::kQueueCapacity);
    for (unsigned i = 0; i < data[2]; ++i)
        sendQueue.push(static_cast<char>(i), 0);

    if (continuous)
    {
        emu_mailbox::ContinuousMailbox mailbox;
        const std::vector<std::uint32_t> buffer{kFirst, static_cast<std::uint32_t>(words.size())};
        if (!emu_mailbox::continuousMailbox(buffer, mailbox))
            abort();
        emu_mailbox::pollContinuous(memory, mailbox, sendQueue, receiveQueue);
        if (receiveQueue.size() > mailbox.capacity)
            abort();
    }
    else
    {
        emu_mailbox::pollStepped(memory, kFirst, receiveQueue);
        if (receiveQueue.size() > emu_mailbox::kSteppedMaxBytes)
            abort();
        // The host block goes into the same words, which hold room for what was queued only when large.
        if (words.size() > data[2])
            emu_mailbox::sendStepped(memory, kFirst, sendQueue);
    }
    return 0;
}
