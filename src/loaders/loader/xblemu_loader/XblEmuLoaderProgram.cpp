// Programming, inside the commands or through the kernel's RAM buffer, and the finish.
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace
{

// This command carries only address, word count and CRC; the data must already be in the kernel's
// buffer.
constexpr std::uint16_t kProgramFromBuffer = 0x25;
const char* const kGoPassiveFailed = "Unable to go passive.";
const char* const kWriteFailed = "Unable to write memory.";

const loader::Failures kProgramFailures{{"No response to program flash.", true}, {"No response.", true}};

// The block's bytes as the kernel's words, first byte of each pair high.
std::vector<unsigned short> blockWords(const std::vector<std::uint8_t>& block)
{
    // The bytes 0x12, 0x34 become 0x1234. An odd last byte would be left out, which the
    // even-length check in getProgramBufferInfo rules out.
    std::vector<unsigned short> words;
    words.reserve(block.size() / 2);
    for (std::size_t i = 0; i + 1 < block.size(); i += 2)
        words.push_back(static_cast<unsigned short>(block[i] << 8 | block[i + 1]));
    return words;
}

} // namespace

// Programs one block; onProgramReply calls it again for the next, so the handlers together form
// the loop over mBlocks. The iterators point into mBlocks, which must therefore not be cleared or
// cut again once programming has begun.
void XblEmuLoader::programBlock(BlockMap::const_iterator block, unsigned timeoutMs, unsigned attempts)
{
    if (block == mBlocks.begin())
        mBlocksProgrammed = 0;
    // With no blocks at all, begin equals end and the job goes straight to its finish.
    if (block == mBlocks.end())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        finishJob();
        return;
    }
    // A size of zero means there is no usable buffer, and the data then travels inside the
    // command. The buffer path takes no attempt count, since it sends its command once.
    if (mProgramBufferSize != 0)
    {
        programThroughBuffer(block, timeoutMs);
        return;
    }
    sendCommand(xbl::programRequest(block->first, block->second), timeoutMs, attempts, kProgramFailures,
                [this, block](const Words& reply) { onProgramReply(block, xbl::replyCode(xbl::ProgramFlash), reply); });
}

void XblEmuLoader::programThroughBuffer(BlockMap::const_iterator block, unsigned timeoutMs)
{
    // The kernel's buffer is written while the emulator serial adapter leaves the device alone.
    sendParameter(
        modeMessage("passive"),
        [this, block, timeoutMs]
        {
            std::vector<unsigned short> words = blockWords(block->second);
            // Blocks are cut to the buffer's size, itself below 65536 bytes.
            const auto count = static_cast<unsigned short>(words.size());
            // A missing emulator, a refused write and an exception all leave this false and end
            // the run the same way.
            bool written = false;
            try
            {
                written = mEmulator && mEmulator->writeMemory(mProgramBufferAddress, words.data(), count);
            }
            catch (const std::exception&)
            {
                written = false;
            }
            if (!written)
            {
                fail(kWriteFailed, true);
                return;
            }
            const std::uint32_t address = block->first;
            // The address goes high word first: 0x000A4000 is sent as 0x000A, 0x4000. The count is
            // in words, so a block of 1024 bytes gives 512.
            const Words command{kProgramFromBuffer, static_cast<std::uint16_t>(address >> 16),
                                static_cast<std::uint16_t>(address), count, blockCrc(block->second)};
            // The adapter has to be active again before the command can travel through the
            // mailbox. The command is captured by value because this handler's locals are gone by
            // then.
            sendParameter(modeMessage("active"),
                          [this, block, timeoutMs, command]
                          {
                              // Sent once: the kernel may have programmed the buffer already.
                              sendCommand(command, timeoutMs, 1, kProgramFailures,
                                          [this, block](const Words& reply)
                                          { onProgramReply(block, kProgramFromBuffer + xbl::kReplyOffset, reply); });
                          },
                          {kGoPassiveFailed});
        },
        {kGoPassiveFailed});
}

// Serves both ways of programming, which differ only in the reply code they expect. After that
// code come the address in two words, a status, and in the longer form a second error number.
void XblEmuLoader::onProgramReply(BlockMap::const_iterator block, std::uint16_t replyCode, const Words& reply)
{
    if ((reply.size() != 4 && reply.size() != 5) || reply[0] != replyCode)
    {
        fail("Invalid program flash response.");
        return;
    }
    const std::uint32_t replied = std::uint32_t{reply[1]} << 16 | reply[2];
    // The status is tested before the address, so a flash error is reported with the address the
    // device gave, not the block's own.
    if (reply[3] != 0)
    {
        fail(reply.size() == 4
                 ? (boost::format("Flash program error at 0x%x: %d") % replied % reply[3]).str()
                 : (boost::format("Flash program error at 0x%x: %d/%d") % replied % reply[3] % reply[4]).str());
        return;
    }
    const std::uint32_t address = block->first;
    if (replied != address)
    {
        fail((boost::format("Address out of sequence (got response to 0x%x instead of 0x%x).") % replied % address)
                 .str());
        return;
    }
    ++mBlocksProgrammed;
    // After 3 of 12 blocks this is 0.25. The divisor cannot be zero, because a block of the map
    // has just been acknowledged.
    mProgress = static_cast<double>(mBlocksProgrammed) / static_cast<double>(mBlocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), block->second.size()));
    programBlock(std::next(block), kCommandTimeoutMs, kProgramAttempts);
}

void XblEmuLoader::finishJob()
{
    // The adapter goes passive first because the reset is done by the emulator, not by a command
    // to the kernel.
    sendParameter(modeMessage("passive"),
                  [this]
                  {
                      // The reset through the chip's target script starts the new program; without a script,
                      // or without an emulator, the device is left as it is.
                      bool scripted = false;
                      bool reset = false;
                      try
                      {
                          // The reset is tried only when there is a script. If it throws, scripted
                          // is already true and the job fails below.
                          scripted = mEmulator && mEmulator->hasScript();
                          reset = scripted && mEmulator->reset();
                      }
                      catch (const std::exception&)
                      {
                          reset = false;
                      }
                      if (scripted && !reset)
                      {
                          fail("Unable reset target.");
                          return;
                      }
                      finish(Completed, LoaderEvent::makeApplicationLaunched());
                  },
                  {kGoPassiveFailed});
}
