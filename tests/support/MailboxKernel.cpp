#include "support/MailboxKernel.h"

#include <algorithm>

namespace emu_test {

namespace {

constexpr std::uint16_t kTargetDone = 1;
constexpr std::uint16_t kHostDone = 2;
constexpr std::uint32_t kSteppedBlockWords = 48;

std::unique_ptr<RaPacketCodec> newDecoder()
{
    return std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
}

} // namespace

MailboxKernel::MailboxKernel(Protocol protocol, std::uint32_t first, std::uint32_t second)
    : mProtocol(protocol), mFirst(first), mSecond(second), mDecoder(newDecoder())
{
    mScript = [](const Words& command) {
        return !command.empty() && command[0] == 0x3E ? std::vector<Words>{{0x7E}} : std::vector<Words>{};
    };
    if (protocol == Protocol::Continuous)
    {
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
    std::lock_guard<std::mutex> lock(mKernelMutex);
    mScript = std::move(script);
}

void MailboxKernel::addBuffer(std::uint32_t address, std::uint32_t units)
{
    allow(address, units);
}

std::vector<MailboxKernel::Words> MailboxKernel::commands()
{
    std::lock_guard<std::mutex> lock(mKernelMutex);
    return mCommands;
}

void MailboxKernel::written(std::uint32_t address, unsigned short count)
{
    if (mProtocol == Protocol::Continuous)
    {
        if (address != mFirst || count == 0 || word(mFirst) != kHostDone)
            return;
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
    if (!mAtBreakpoint)
        mAtBreakpoint = fillSteppedBlock();
}

void MailboxKernel::ran()
{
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
    for (std::uint32_t i = 0; i < count; ++i)
    {
        boost::shared_ptr<PacketDataUnit> unit;
        unsigned short rawRemaining = 0;
        int errors = 0;
        if (!mDecoder->decode(static_cast<unsigned char>(word(address + i) & 0xFF), unit, rawRemaining, errors))
            continue;
        answer(unit->mData, unit->mTA);
        mDecoder = newDecoder();
    }
}

void MailboxKernel::answer(const std::vector<unsigned char>& payload, unsigned char node)
{
    Words command;
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2)
        command.push_back(static_cast<std::uint16_t>(payload[i] << 8 | payload[i + 1]));
    std::vector<Words> replies;
    {
        std::lock_guard<std::mutex> lock(mKernelMutex);
        mCommands.push_back(command);
        replies = mScript(command);
    }
    for (const Words& reply : replies)
    {
        std::vector<unsigned char> bytes;
        for (const std::uint16_t value : reply)
        {
            bytes.push_back(static_cast<unsigned char>(value >> 8));
            bytes.push_back(static_cast<unsigned char>(value));
        }
        std::vector<char> frame;
        auto unit = PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, bytes, 0, node);
        if (RaPacketCodec::encode(unit, 0, frame))
            mOutgoing.insert(mOutgoing.end(), frame.begin(), frame.end());
    }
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
    word(mFirst + 1) = static_cast<std::uint16_t>(count);
}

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
