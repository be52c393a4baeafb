/*
 * Decodes the host's bytes into commands, asks the script for replies and queues those as frames.
 * A byte that completes no frame returns early from take; one that does runs the rest at once, so
 * the replies are in `outgoing` when take returns.
 */
#include "support/RaKernelLink.h"

namespace emu_test {

namespace {

std::unique_ptr<RaPacketCodec> newDecoder()
{
    return std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
}

} // namespace

RaKernelLink::RaKernelLink() : mDecoder(newDecoder())
{
    mScript = [](const Words& command) {
        return !command.empty() && command[0] == 0x3E ? std::vector<Words>{{0x7E}} : std::vector<Words>{};
    };
}

void RaKernelLink::setScript(Script script)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScript = std::move(script);
}

std::vector<RaKernelLink::Words> RaKernelLink::commands()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCommands;
}

void RaKernelLink::take(unsigned char byte, std::deque<unsigned char>& outgoing)
{
    boost::shared_ptr<PacketDataUnit> unit;
    unsigned short rawRemaining = 0;
    int errors = 0;
    if (!mDecoder->decode(byte, unit, rawRemaining, errors))
        return;
    // Each frame is decoded by a fresh decoder, so nothing of the last one carries over.
    mDecoder = newDecoder();

    Words command;
    // A last odd byte is dropped: five bytes make two words.
    for (std::size_t i = 0; i + 1 < unit->mData.size(); i += 2)
        command.push_back(static_cast<std::uint16_t>(unit->mData[i] << 8 | unit->mData[i + 1]));
    std::vector<Words> replies;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCommands.push_back(command);
        // The script runs with mMutex held, so it must not call setScript or commands on this
        // link.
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
        auto indication = PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, bytes, 0, unit->mTA);
        if (RaPacketCodec::encode(indication, 0, frame))
            outgoing.insert(outgoing.end(), frame.begin(), frame.end());
    }
}

} // namespace emu_test
