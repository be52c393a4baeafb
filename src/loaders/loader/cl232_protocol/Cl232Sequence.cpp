// The steps from the ping on, in the order a run takes them.
#include "loaders/loader/cl232_protocol/Cl232Sequence.h"

#include "loaders/loader/cl232_protocol/Cl232Commands.h"
#include "loaders/loader/cl232_protocol/Cl232Reports.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace
{

const char* const kGoPassiveFailed = "Unable to go passive.";

} // namespace

Cl232Sequence::Cl232Sequence(std::string className, std::string logFormat, RunOptions options, const Rules& rules)
    : LoaderRun(std::move(className), std::move(logFormat), options), mRules(rules)
{
}

Cl232Sequence::~Cl232Sequence() = default;

void Cl232Sequence::command(cl232::Command code, const Unit& request, std::function<void(const Words&)> onReply)
{
    // Once the run has ended nothing is sent and onReply is not called, which stops the chain of
    // steps at this point.
    if (ended())
        return;
    // The code only: a security request carries the key.
    if (mRules.logsCommands)
        commLog(2, (boost::format("Command 0x%04X") % code).str());
    loader::ExchangeRules rules = cl232::exchangeRules(code);
    // A buffered block has two tries, of which its passive and active switches take one each before the
    // 0xDB: it is sent once.
    if (code == cl232::ProgramFromBuffer)
        rules.attempts = 1;
    // The callback takes ownership of onReply, so the handler does not depend on this call's stack
    // frame when the reply is delivered.
    transport().exchange(request, rules,
                         [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}

void Cl232Sequence::command(const Words& words, std::function<void(const Words&)> onReply)
{
    // The code that selects the rules is read from the request itself, so the two cannot disagree;
    // at() throws on an empty request instead of reading past its end.
    command(static_cast<cl232::Command>(words.at(0)), cl232::requestUnit(words, mSettings.targetAddress),
            std::move(onReply));
}

void Cl232Sequence::ping(std::function<void()> then)
{
    command({cl232::Ping},
            [this, then = std::move(then)](const Words& reply)
            {
                // A refused reply fails the run and `then` is never called. After a good one the
                // connection is reported first, so that event precedes whatever `then` reports.
                if (const auto failure = cl232::checkPing(reply))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeConnectionEstablished());
                then();
            });
}

void Cl232Sequence::identify()
{
    // Like the later steps, this one starts its successor from inside its own reply handler, so
    // the next command goes out only after this reply has passed its check.
    command({cl232::GetChipId},
            [this](const Words& reply)
            {
                std::string id, revision;
                if (const auto failure = cl232::checkChipId(reply, id, revision))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeTargetIdentified(id, revision));
                unlock();
            });
}

void Cl232Sequence::unlock()
{
    // Tested ahead of both request builders, since each takes the module by reference and a null
    // pointer must not be dereferenced.
    if (!mTargetAccess)
    {
        fail("Invalid target access configured.");
        return;
    }
    cl232::Bytes request;
    if (mRules.refusesMissingKey)
    {
        // A module without an answer would have the kernel judge zeros as the key.
        auto checked = cl232::checkedSecurityRequest(*mTargetAccess);
        if (!checked)
        {
            fail("Security access denied.");
            return;
        }
        request = std::move(*checked);
    }
    else
    {
        request = cl232::securityRequest(*mTargetAccess);
    }
    command(cl232::SecurityAccess, cl232::requestUnit(std::move(request), mSettings.targetAddress),
            [this](const Words& reply)
            {
                if (const auto failure = cl232::checkSecurity(reply))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeAccessAuthorized());
                // Only "sbl" skips the erase; "mbl" and "bl" take the same path through the flash
                // API query.
                if (mSettings.mode == cl232::ModeSbl)
                    program();
                else
                    eraseFlash();
            });
}

void Cl232Sequence::eraseFlash()
{
    command({cl232::GetFlashApi},
            [this](const Words& reply)
            {
                std::string version;
                if (const auto failure = cl232::checkFlashApi(reply, version))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeFlashApiIdentified(version));
                // The mask is passed by value and used up in the copies, so mSectorMask itself
                // keeps its bits.
                eraseNextSector(0, mSectorMask);
            });
}

// Repeats itself through the reply handler, with bit 0 of `remaining` standing for `sector`. Mask
// 0b101 erases sector 0, continues with sector 1 and 0b10, skips to sector 2, erases it, and then
// finds 0 left at sector 3.
void Cl232Sequence::eraseNextSector(unsigned sector, std::uint32_t remaining)
{
    // An empty mask arrives here at once: completion is reported without an erase command and
    // programming starts. The test also keeps 0 away from skipToNextSector.
    if (remaining == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        program();
        return;
    }
    cl232::skipToNextSector(sector, remaining);
    // The handler captures the values as they are after the skip, so its report names the sector
    // that was erased.
    command(cl232::eraseRequest(sector),
            [this, sector, remaining](const Words& reply)
            {
                if (const auto failure = cl232::checkErase(reply))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeSomeFlashErased({cl232::erasedSectorTag(mChip, sector)}));
                eraseNextSector(sector + 1, remaining >> 1);
            });
}

void Cl232Sequence::program()
{
    // Progress is computed from this counter, so it has to restart along with the first block.
    mBlocksProgrammed = 0;
    // The iterator is carried from handler to handler until the last block, so mBlocks must not be
    // replaced or lose entries while programming runs.
    programBlock(mBlocks.begin());
}

void Cl232Sequence::programBlock(BlockMap::const_iterator block)
{
    // An empty image also ends here, without a program command, so the progress division in
    // checkProgramReply is never reached with zero blocks.
    if (block == mBlocks.end())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        // The kernel has no start command: the job is done once the image is written.
        finish(Completed, LoaderEvent::makeApplicationLaunched());
        return;
    }
    if (mBufferWords != 0)
        programThroughBuffer(block);
    else
        programInline(block);
}

void Cl232Sequence::programInline(BlockMap::const_iterator block)
{
    // Derived from the same address that programRequest uses, so the reply is checked against the
    // layout of the command that was sent.
    const cl232::Command code = cl232::programCommand(block->first);
    command(cl232::programRequest(block->first, block->second),
            [this, block, code](const Words& reply) { checkProgramReply(code, block, reply); });
}

void Cl232Sequence::programThroughBuffer(BlockMap::const_iterator block)
{
    // Blocks are cut to the buffer's size in words, itself a 16-bit count.
    const auto count = static_cast<std::uint16_t>(block->second.size() / 2);
    // The data goes into the buffer first, and 0xDB is sent only from the completion handler: sent
    // earlier, it would announce a block the buffer does not yet hold. Its count and CRC come from
    // the same block as the written words; a block of 256 bytes is announced as 128 words.
    transport().writeRam(
        {mBufferAddress,
         [block] { return std::optional<std::vector<std::uint16_t>>(xbl::blockWords(block->second)); },
         {kGoPassiveFailed},
         {"Unable to write memory.", true},
         {kGoPassiveFailed}},
        [this, block, count]
        {
            command(cl232::bufferProgramRequest(block->first, count, xbl::blockCrc(block->second)),
                    [this, block](const Words& reply) { checkProgramReply(cl232::ProgramFromBuffer, block, reply); });
        });
}

void Cl232Sequence::checkProgramReply(cl232::Command code, BlockMap::const_iterator block, const Words& reply)
{
    const std::uint32_t address = block->first;
    // The plug-in's rule picks the check, as the two differ in whether address or status is judged
    // first.
    const auto failure = mRules.mailboxProgramReplies ? cl232::checkMailboxProgram(code, address, reply)
                                                      : cl232::checkProgram(code, address, reply);
    if (failure)
    {
        fail(*failure);
        return;
    }
    ++mBlocksProgrammed;
    // Counts blocks, not bytes: three of four blocks give 0.75 whatever their sizes. A block has
    // just been programmed, so the divisor is at least 1.
    mProgress = static_cast<double>(mBlocksProgrammed) / static_cast<double>(mBlocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), block->second.size()));
    // Reached only after a good reply, so a failed block stops the job. After the last block
    // std::next yields end(), which makes programBlock finish the run.
    programBlock(std::next(block));
}
