// Commands through the mailbox, and data straight into the kernel's RAM buffers through the probe.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include "image/Crc16.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"

#include <limits>

namespace
{

// One probe call writes at most this many units.
constexpr std::uint64_t kMaxUnits = std::numeric_limits<unsigned short>::max();

} // namespace

void XblEmuC29Loader::sendCommand(Words words, unsigned timeoutMs, const Failures& failures,
                                  std::function<void(const Words& reply)> onReply, unsigned attempts)
{
    const std::uint16_t command = words.empty() ? 0 : words[0];
    exchange(xbl::request(std::move(words), targetAddress()),
             {timeoutMs, attempts, failures, xbl::replyJudgeFor(command)},
             [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}

bool XblEmuC29Loader::writeUnits(std::uint32_t address, std::vector<std::uint16_t>& units)
{
    // A job whose emulator never came has nothing to write with.
    if (!mEmulator || units.size() > kMaxUnits)
        return false;
    try
    {
        return mEmulator->writeMemory(address, units.data(), static_cast<unsigned short>(units.size()));
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void XblEmuC29Loader::writeBlockToBuffer(const std::vector<std::uint8_t>& block,
                                         std::function<void(std::uint16_t units, std::uint16_t crc)> next)
{
    sendParameter(
        modeMessage("passive"),
        [this, block, next = std::move(next)]
        {
            std::uint64_t length = block.size();
            if (mParams.mode == ModeKp)
            {
                const std::uint64_t alignment = mParams.bufferAlignment;
                length = (length + alignment - 1) / alignment * alignment;
            }
            // Checked before the padding is made: a huge alignment must not allocate, and a padded block must
            // not run past the kernel's buffer into the RAM after it.
            if (length > kMaxUnits || (mProgramBufferSize != 0 && length > mProgramBufferSize))
            {
                fail("Unable to write memory.", true);
                return;
            }
            std::vector<std::uint16_t> units(block.begin(), block.end());
            units.resize(static_cast<std::size_t>(length), 0xFF);
            unsigned short crc = 0;
            Crc16::init(crc);
            for (const std::uint16_t unit : units)
                Crc16::update(static_cast<unsigned char>(unit), crc);
            if (!writeUnits(mProgramBufferAddress, units))
            {
                fail("Unable to write memory.", true);
                return;
            }
            const auto count = static_cast<std::uint16_t>(length);
            sendParameter(modeMessage("active"), [next, count, crc] { next(count, crc); },
                          {"Unable to return to active mode."});
        },
        {"Unable to go passive."});
}

// Every error of the two mode messages of a chunk, the cancel included, fails the job.
void XblEmuC29Loader::writeChunkToBuffer(std::size_t chunk, std::function<void()> next)
{
    if (chunk >= mPayload.chunks.size())
    {
        fail("Unable to write chunk to memory.");
        return;
    }
    sendParameterFailingOnCancel(
        modeMessage("passive"),
        [this, chunk, next = std::move(next)]
        {
            const std::vector<std::uint8_t>& bytes = mPayload.chunks[chunk];
            std::vector<std::uint16_t> units(bytes.begin(), bytes.end());
            if (!writeUnits(mParams.hsmRtBufAddr, units))
            {
                fail("Unable to write chunk to memory.");
                return;
            }
            sendParameterFailingOnCancel(modeMessage("active"), next, {"Unable to return to active mode."});
        },
        {"Unable to go passive for chunk loading."});
}
