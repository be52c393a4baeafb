// The job's steps after the mailbox set-up, in the order a run takes them.
#include "loaders/loader/cl232emu_loader/Cl232EmuLoader.h"

#include "loaders/loader/cl232_protocol/Cl232Reports.h"

// First command over the mailbox, sent once the script has taken both the buffer addresses and the
// active mode. The connection is reported only after checkPing accepts the reply; as in the later
// steps, a refused reply calls fail and returns, so no further step starts.
void Cl232EmuLoader::stepPing()
{
    command({cl232::Ping},
            [this](const Words& reply)
            {
                if (const auto failure = cl232::checkPing(reply))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeConnectionEstablished());
                stepProgramBufInfo();
            });
}

// The reply fills mBufferAddress and mBufferWords, which later decide how stepProgram sends the
// blocks. With mBufferWords at 0 the blocks cut by setProgData stay as they are and go inline.
void Cl232EmuLoader::stepProgramBufInfo()
{
    command({cl232::GetProgramBufInfo},
            [this](const Words& reply)
            {
                if (const auto failure = cl232::checkProgramBufInfo(reply, mBufferAddress, mBufferWords))
                {
                    fail(*failure);
                    return;
                }
                if (mBufferWords != 0)
                {
                    // Each block fills the kernel's buffer at most. Blocks of 32 bytes were whole words, so blocks of
                    // an even size are too.
                    mBlocks.clear();
                    // The limit is in bytes and the buffer's size in words, hence the factor of
                    // two: 512 words give blocks of at most 1024 bytes. The cut has to happen
                    // before stepProgram, whose iterators point into mBlocks.
                    if (!mImage || !mImage->getBinaryDataForProgramming(2u * mBufferWords, mBlocks, false))
                    {
                        fail("Unable to re-packetize binary data.");
                        return;
                    }
                }
                // In "mbl" mode the run goes straight to the flash API and the erase, without chip
                // identification or unlock.
                if (mMode == cl232::ModeMbl)
                    stepFlashApi();
                else
                    stepChipId();
            });
}

void Cl232EmuLoader::stepChipId()
{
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
                stepSecurity();
            });
}

// Needs the target access taken from the "global" parameter; without it the run ends before a
// request is built.
void Cl232EmuLoader::stepSecurity()
{
    if (!mTargetAccess)
    {
        fail("Invalid target access configured.");
        return;
    }
    // A module without an answer would have the kernel judge zeros as the key.
    const auto request = cl232::checkedSecurityRequest(*mTargetAccess);
    if (!request)
    {
        fail("Security access denied.");
        return;
    }
    command(cl232::SecurityAccess, cl232::requestUnit(*request, cl232::kDefaultTargetAddress),
            [this](const Words& reply)
            {
                if (const auto failure = cl232::checkSecurity(reply))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeAccessAuthorized());
                // In "sbl" mode nothing is erased: the first block follows the unlock directly.
                // The remaining mode, "bl", goes through stepFlashApi and the erase first.
                if (mMode == cl232::ModeSbl)
                    stepProgram(mBlocks.begin());
                else
                    stepFlashApi();
            });
}

void Cl232EmuLoader::stepFlashApi()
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
                stepErase(0, mSectorMask);
            });
}

// Erases one sector per call and calls itself again from the reply handler. Bit 0 of remaining
// stands for sector, so the two move together. With mask 0b101, sector 0 goes first, then
// stepErase(1, 0b10) skips to sector 2 with 0b1 left, and stepErase(3, 0) ends the erase.
void Cl232EmuLoader::stepErase(unsigned sector, std::uint32_t remaining)
{
    // A mask of zero from the start sends no erase request, yet still reports the erase as
    // completed. The test also has to precede skipToNextSector, which needs a set bit to find.
    if (remaining == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        stepProgram(mBlocks.begin());
        return;
    }
    cl232::skipToNextSector(sector, remaining);
    command(cl232::eraseRequest(sector),
            [this, sector, remaining](const Words& reply)
            {
                if (const auto failure = cl232::checkErase(reply))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeSomeFlashErased({cl232::erasedSectorTag(mChip, sector)}));
                stepErase(sector + 1, remaining >> 1);
            });
}

// Sends one block; the next follows only from blockProgrammed, after the kernel's reply. An empty
// map makes begin equal to end, so the run finishes at once.
void Cl232EmuLoader::stepProgram(BlockMap::const_iterator block)
{
    if (block == mBlocks.begin())
        mBlocksProgrammed = 0;
    if (block == mBlocks.end())
    {
        stepFinish();
        return;
    }
    if (mBufferWords != 0)
        programThroughBuffer(block);
    else
        programInline(block);
}

// Sends address and data in one command through the mailbox. The command code depends on the
// address and is kept for the handler, because the reply is checked against it.
void Cl232EmuLoader::programInline(BlockMap::const_iterator block)
{
    const std::uint32_t address = block->first;
    const cl232::Command code = cl232::programCommand(address);
    command(cl232::programRequest(address, block->second),
            [this, block, address, code](const Words& reply)
            {
                if (const auto failure = cl232::checkMailboxProgram(code, address, reply))
                {
                    fail(*failure);
                    return;
                }
                blockProgrammed(block);
            });
}

// Both ways of programming meet here after an accepted reply. The count rises before the division,
// so four blocks give 0.25, 0.5, 0.75 and 1.0; mBlocks holds at least this block, so the divisor
// is not zero.
void Cl232EmuLoader::blockProgrammed(BlockMap::const_iterator block)
{
    ++mBlocksProgrammed;
    mProgress = static_cast<double>(mBlocksProgrammed) / static_cast<double>(mBlocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(block->first), block->second.size()));
    // The iterator lives on through the handlers, so mBlocks must not be recut or cleared while
    // blocks are being programmed.
    stepProgram(std::next(block));
}

void Cl232EmuLoader::stepFinish()
{
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    // The kernel has no start command: the job is done once the image is written.
    finish(Completed, LoaderEvent::makeApplicationLaunched());
}
