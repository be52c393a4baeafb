// The device steps: identification, the flash API and the erase, and writing the image.
#include "loaders/loader/xbl_protocol/XblSequence.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace
{

constexpr unsigned kProgramTimeoutMs = 1000;
// Applies to blocks that travel inside the command; the command for a filled buffer is sent once.
constexpr unsigned kProgramAttempts = 2;
constexpr unsigned kEraseAttempts = 2;
// The short command that announces a filled buffer. Its reply code is this value plus
// xbl::kReplyOffset.
constexpr std::uint16_t kProgramFromBuffer = 0x25;
const char* const kGoPassiveFailed = "Unable to go passive.";

// Pairs the text of one step with the general one, in the form sendCommand takes.
loader::Failures noResponse(const char* text)
{
    return {{text, true}, {"No response.", true}};
}

} // namespace

// Accepts two reply forms: three words with a 16-bit ID and revision, or seven words with 32-bit
// ones. Only a missing or malformed reply stops the job; an unknown or unsupported chip does not.
void XblSequence::identify(std::function<void()> then)
{
    sendCommand({xbl::GetChipId}, mRules.identifyTimeoutMs, 1, noResponse("No response to get chip ID."),
                [this, then = std::move(then)](const Words& reply)
                {
                    if ((reply.size() != 3 && reply.size() != 7) || reply[0] != xbl::replyCode(xbl::GetChipId))
                    {
                        fail("Invalid get chip ID response.");
                        return;
                    }
                    // The short form is assumed first; the long form overwrites both values below.
                    std::uint32_t id = reply[1];
                    std::uint32_t revision = reply[2];
                    bool identified = true;
                    if (reply.size() == 7)
                    {
                        // In the long form word 2 is a status, not the revision. If it is not 0,
                        // the warning replaces the identification report.
                        if (reply[2] != 0)
                        {
                            // A warning: the job goes on, and a host ends a job on an error event.
                            report(LoaderEvent::makeInfo("Unsupported chip revision."));
                            identified = false;
                        }
                        // The high word comes first: 0x0001 and 0x2345 make 0x00012345, reported
                        // as "0x12345".
                        id = std::uint32_t{reply[3]} << 16 | reply[4];
                        revision = std::uint32_t{reply[5]} << 16 | reply[6];
                    }
                    if (identified)
                    {
                        // A kernel that answers with zeros only has not named its chip, so no
                        // identity is reported.
                        if (id == 0 && revision == 0)
                            report(LoaderEvent::makeNoEvent());
                        else
                            report(LoaderEvent::makeTargetIdentified((boost::format("0x%X") % id).str(),
                                                                     std::to_string(revision)));
                    }
                    then();
                });
}

// The erase starts only after a valid flash API reply. With an empty sector mask the API is still
// queried, and the erase is then reported as completed without any erase command.
void XblSequence::eraseFlash(std::function<void()> then)
{
    sendCommand({xbl::GetFlashApi}, mRules.identifyTimeoutMs, 1, noResponse("No response to get flash API."),
                [this, then = std::move(then)](const Words& reply)
                {
                    if (reply.size() != 2 || reply[0] != xbl::replyCode(xbl::GetFlashApi))
                    {
                        fail("Invalid get flash API response.");
                        return;
                    }
                    // The high byte is the major and the low byte the minor number, both in
                    // hexadecimal: 0x0100 gives "1.0" and 0x010A gives "1.A".
                    report(LoaderEvent::makeFlashApiIdentified(
                        (boost::format("%X.%X") % (reply[1] >> 8) % (reply[1] & 0xFF)).str()));
                    eraseNextSector(0, parameters().sectorMask, then);
                });
}

// Erases one sector per command and calls itself from the reply. Bit 0 of `remaining` always
// stands for `sector`. With mask 0xA the first call skips to sector 1 and erases it, the next
// starts at sector 2 with 0x2 left, skips to 3 and erases that, and the last finds 0 and finishes.
void XblSequence::eraseNextSector(unsigned sector, std::uint64_t remaining, std::function<void()> then)
{
    // Must come before the loop below, which would never end on 0.
    if (remaining == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        then();
        return;
    }
    while (!(remaining & 1))
    {
        ++sector;
        remaining >>= 1;
    }
    sendCommand(xbl::eraseRequest(sector), mRules.eraseTimeoutMs, kEraseAttempts,
                noResponse("No response to erase flash."),
                [this, sector, remaining, then = std::move(then)](const Words& reply)
                {
                    if (const auto failure = xbl::checkEraseReply(reply))
                    {
                        fail(*failure);
                        return;
                    }
                    std::string tag;
                    // The tag serves the report only, so a sector the chip definition cannot name
                    // shows as "?" and the erase goes on.
                    if (!mChip.getErasableSectorTag(0, sector, tag))
                        tag = "?";
                    report(LoaderEvent::makeSomeFlashErased({tag}));
                    // Moves the number and the mask on together, past the sector just erased.
                    eraseNextSector(sector + 1, remaining >> 1, then);
                });
}

void XblSequence::program(std::function<void()> then)
{
    // Starts the count again, so that the progress of a repeated run does not build on the
    // previous one.
    mBlocksProgrammed = 0;
    programBlock(mBlocks.begin(), std::move(then));
}

// Sends one block and leaves the next to onProgramReply, so a single block is under way at a time.
// The iterator is kept across replies: mBlocks must not change until the last block is done.
void XblSequence::programBlock(BlockMap::const_iterator block, std::function<void()> then)
{
    // An empty image ends here at once, so the progress division in onProgramReply never sees a
    // block count of 0.
    if (block == mBlocks.end())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        then();
        return;
    }
    if (mProgramBufferSize != 0)
    {
        programThroughBuffer(block, std::move(then));
        return;
    }
    sendCommand(xbl::programRequest(block->first, block->second), kProgramTimeoutMs, kProgramAttempts,
                noResponse("No response to program flash."),
                [this, block, then = std::move(then)](const Words& reply)
                { onProgramReply(block, xbl::replyCode(xbl::ProgramFlash), reply, then); });
}

// Has the probe write the block into the kernel's RAM, then sends a short command naming the flash
// address, the word count and the CRC. The command goes out only from the completion of the write,
// since the kernel programs what the buffer holds.
void XblSequence::programThroughBuffer(BlockMap::const_iterator block, std::function<void()> then)
{
    // Blocks are cut to the buffer's size, itself below 65536 bytes.
    const auto count = static_cast<std::uint16_t>(block->second.size() / 2);
    transport().writeRam(
        {mProgramBufferAddress,
         [block] { return std::optional<std::vector<std::uint16_t>>(xbl::blockWords(block->second)); },
         {kGoPassiveFailed},
         {"Unable to write memory.", true},
         {kGoPassiveFailed}},
        [this, block, count, then = std::move(then)]
        {
            // Sent as two words, high one first: 0x00082000 becomes 0x0008 and 0x2000.
            const std::uint32_t address = block->first;
            // Sent once: the kernel may have programmed the buffer already.
            sendCommand({kProgramFromBuffer, static_cast<std::uint16_t>(address >> 16),
                         static_cast<std::uint16_t>(address), count, xbl::blockCrc(block->second)},
                        kProgramTimeoutMs, 1, noResponse("No response to program flash."),
                        [this, block, then](const Words& reply)
                        { onProgramReply(block, kProgramFromBuffer + xbl::kReplyOffset, reply, then); });
        });
}

// Judges the reply for both ways of programming; they differ only in the expected reply code. On
// success it starts the next block.
void XblSequence::onProgramReply(BlockMap::const_iterator block, std::uint16_t replyCode, const Words& reply,
                                 std::function<void()> then)
{
    // The words are the reply code, the address (high, low), the status and, in the longer form, a
    // second error value.
    if ((reply.size() != 4 && reply.size() != 5) || reply[0] != replyCode)
    {
        fail("Invalid program flash response.");
        return;
    }
    const std::uint32_t address = block->first;
    const std::uint32_t replied = std::uint32_t{reply[1]} << 16 | reply[2];
    const bool wrongAddress = replied != address;
    const bool failed = reply[3] != 0;
    // When both the address and the status are wrong, the rule decides which is reported. A wrong
    // address with status 0 fails the job under either rule.
    if (wrongAddress && !(failed && mRules.statusBeforeAddress))
    {
        fail((boost::format("Address out of sequence (got response to 0x%x instead of 0x%x).") % replied % address)
                 .str());
        return;
    }
    if (failed)
    {
        // Names the address from the reply, which may differ from the block's own when the status
        // is judged first.
        fail(reply.size() == 4
                 ? (boost::format("Flash program error at 0x%x: %d") % replied % reply[3]).str()
                 : (boost::format("Flash program error at 0x%x: %d/%d") % replied % reply[3] % reply[4]).str());
        return;
    }
    ++mBlocksProgrammed;
    // Counted in blocks, not bytes: the third of four gives 0.75, whatever their sizes.
    mProgress = static_cast<double>(mBlocksProgrammed) / static_cast<double>(mBlocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), block->second.size()));
    programBlock(std::next(block), then);
}
