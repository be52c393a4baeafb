// The command stages from the ping to the end of the job, without secure provisioning.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"
#include "loaders/loader/xbl_c29_loader/XblC29Replies.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace
{

using xblc29::kCommandTimeoutMs;
constexpr unsigned kEraseTimeoutMs = 5000;
constexpr unsigned kHsmTimeoutMs = 10000;
// Time between sending the reset and reporting the job as completed.
constexpr auto kResetWait = std::chrono::milliseconds(100);
// Word 3 of the buffer query: the buffer's size in 16-bit words; the top bit alone leaves the blocks as
// they are.
constexpr std::uint16_t kBufferSizeBits = 0x7FFF;

// A command's failures: its own text when no reply came, "No response." for any other error.
loader::Failures noResponse(const std::string& text)
{
    return {{text, true}, {"No response.", true}};
}

} // namespace

void XblEmuC29Loader::ping(unsigned timeoutMs, unsigned attempts)
{
    // The figures in the text are literals: 10 attempts at 1000 ms each make 10000 ms.
    const std::string noReply =
        (boost::format("No response to ping. The flasher was downloaded but did not answer within %1% ms (%2% "
                       "attempts, %3% ms apart), so the device booted and accepted the download but the flasher did "
                       "not start or could not reply.") %
         10000 % 10 % 1000)
            .str();
    sendCommand({xblc29::Ping}, timeoutMs, noResponse(noReply), [this](const Words& reply) { onPing(reply); },
                attempts);
}

// The connection is reported only on a valid ping reply, and every later stage hangs off this one.
void XblEmuC29Loader::onPing(const Words& reply)
{
    if (!xblc29::isReply(reply, xblc29::Ping))
    {
        fail("Invalid ping response.");
        return;
    }
    report(LoaderEvent::makeConnectionEstablished());
    getProgramBufferInfo();
}

void XblEmuC29Loader::getProgramBufferInfo()
{
    sendCommand({xblc29::GetProgramBufferInfo}, kCommandTimeoutMs, noResponse("No response to get program buf info."),
                [this](const Words& reply) { onProgramBufferInfo(reply); });
}

// Learns where the kernel's buffer is and how large, re-cuts the image to fit it, then picks the
// path for the mode. The reply must have exactly four words: the reply code, two address words and
// the size.
void XblEmuC29Loader::onProgramBufferInfo(const Words& reply)
{
    if (reply.size() != 4 || !xblc29::isReply(reply, xblc29::GetProgramBufferInfo))
    {
        fail("Invalid get program buf info response.");
        return;
    }
    mProgramBufferAddress = xblc29::join(reply[1], reply[2]);
    if (mChip.getType() == "concerto")
    {
        fail("Concerto not yet supported.");
        return;
    }
    // Converts words to bytes; the 16-bit cast drops the top bit. A reply of 0x0400 gives 2048
    // bytes, 0x8400 gives the same, and 0x8000 gives 0, which makes programBlock send the data
    // inside the command.
    mProgramBufferSize = static_cast<std::uint16_t>(reply[3] * 2u);
    if ((reply[3] & kBufferSizeBits) != 0)
    {
        // Each block must fit the buffer.
        mPayload.blocks.clear();
        if (!mImage || !mImage->getBinaryDataForProgramming(mProgramBufferSize, mPayload.blocks, false))
        {
            // Cleared again so that a failed split leaves no partial set of blocks behind.
            mPayload.blocks.clear();
            fail("Unable to re-packetize binary data.");
            return;
        }
    }
    // ModeKp and ModeCp leave here, so they skip chip identification, the bank mode and the sector
    // erase. Other modes go through all the checks that follow.
    if (mParams.mode == ModeKp)
    {
        info("Downloading keys...");
        programFirstBlock();
    }
    else if (mParams.mode == ModeCp)
        startSecureProvisioning();
    else
        getChipId();
}

void XblEmuC29Loader::getChipId()
{
    sendCommand({xblc29::GetChipId}, kCommandTimeoutMs, noResponse("No response to get chip ID."),
                [this](const Words& reply) { onChipId(reply); });
}

// Invalid and Refused end the job; the other three verdicts fall out of the switch and continue
// with the chip configuration.
void XblEmuC29Loader::onChipId(const Words& reply)
{
    const xblc29::ChipIdVerdict verdict = xblc29::judgeChipId(reply, mChip, mParams.minRevId, mParams.topMode);
    switch (verdict.kind)
    {
    case xblc29::ChipIdVerdict::Invalid:
        fail("Invalid get chip ID response.");
        return;
    case xblc29::ChipIdVerdict::Refused:
        fail(verdict.text);
        return;
    case xblc29::ChipIdVerdict::UnsupportedRevision:
        // A warning: the job goes on.
        info(verdict.text);
        break;
    case xblc29::ChipIdVerdict::Identified:
        report(LoaderEvent::makeTargetIdentified(verdict.id, verdict.revision));
        break;
    case xblc29::ChipIdVerdict::Anonymous:
        report(LoaderEvent::makeNoEvent());
        break;
    }
    getChipConfig();
}

void XblEmuC29Loader::getChipConfig()
{
    sendCommand({xblc29::Extended, xblc29::GetChipConfig}, kCommandTimeoutMs,
                noResponse("No response to get chip config."), [this](const Words& reply) { onChipConfig(reply); });
}

// An extended reply spends its first two words on identification, so the bank mode code is in word
// 2 and the device configuration in word 3.
void XblEmuC29Loader::onChipConfig(const Words& reply)
{
    if (reply.size() != 4 || !xblc29::isExtendedReply(reply, xblc29::GetChipConfig))
    {
        fail("Invalid get chip config response.");
        return;
    }
    info(xblc29::deviceConfigurationText(reply[2], reply[3], mParams.topMode));
    const std::vector<std::string> regions = seccfgBlockNames(mChip);
    // The choice rests on the modes, the device's answer and what the payload holds. The switch
    // below only carries it out.
    const xblc29::ChipConfigDecision decision = xblc29::decideAfterChipConfig(
        {mParams.topMode, mParams.mode, reply[3], xblc29::bankModeFromCode(reply[2]), mPayload.flashBankMode,
         !mPayload.chunks.empty(), !mPayload.blocks.empty(), mParams.activeDomains, regions});
    switch (decision.action)
    {
    case xblc29::ChipConfigDecision::Fail:
        fail(decision.text);
        break;
    case xblc29::ChipConfigDecision::SecurityConfiguration:
        info(decision.text);
        startSecureProvisioning();
        break;
    case xblc29::ChipConfigDecision::DownloadHsmRuntime:
        downloadHsmRuntime(decision.text);
        break;
    case xblc29::ChipConfigDecision::ChangeBankMode:
        info(decision.text);
        // Must be set before the command goes out, because onFlashBankModeSet reads it. With the
        // flag, the bank mode is committed at once and the HSM runtime downloaded; without it, the
        // flash is erased and programmed first and the commit comes last.
        mBankModeChangePending = true;
        setFlashBankMode();
        break;
    case xblc29::ChipConfigDecision::SetBankMode:
        setFlashBankMode();
        break;
    }
}

void XblEmuC29Loader::setFlashBankMode()
{
    sendCommand({xblc29::Extended, xblc29::SetFlashBankMode, mPayload.flashBankMode}, kCommandTimeoutMs,
                noResponse("No response to set flash bank mode."),
                [this](const Words& reply) { onFlashBankModeSet(reply); });
}

void XblEmuC29Loader::onFlashBankModeSet(const Words& reply)
{
    if (reply.size() != 2 || !xblc29::isExtendedReply(reply, xblc29::SetFlashBankMode))
    {
        fail("Invalid set flash bank mode response.");
        return;
    }
    // The flag set in onChipConfig decides between committing now and going on to the erase.
    if (mBankModeChangePending)
        commitFlashBankMode();
    else
        getFlashApi();
}

// Reached from two places: directly after setting a pending bank mode, and after programming in
// modes other than ModeHsmRt and ModeKp. The reply handler tells them apart by
// mBankModeChangePending.
void XblEmuC29Loader::commitFlashBankMode()
{
    sendCommand({xblc29::Extended, xblc29::CommitFlashBankMode}, kCommandTimeoutMs,
                noResponse("No response to commit flash bank mode."),
                [this](const Words& reply) { onFlashBankModeCommitted(reply); });
}

void XblEmuC29Loader::onFlashBankModeCommitted(const Words& reply)
{
    if (const auto failure = xblc29::commitBankModeFailure(reply))
    {
        fail(*failure);
        return;
    }
    info(xblc29::bankModeCommittedText(mChip.getFlashBankMode()));
    if (mBankModeChangePending)
    {
        // Cleared before the download, so that a commit following that programming takes the
        // normal ending instead of starting the download again.
        mBankModeChangePending = false;
        downloadHsmRuntime("Downloading HSMrt...");
    }
    else if (mParams.mode == ModeApp && !mPayload.chunks.empty())
    {
        // The application blocks are already committed here; the remaining chunks go through the
        // secure provisioning steps, which end the job themselves.
        info("Starting security configuration programming (unsecure device)...");
        startSecureProvisioning();
    }
    else if (mParams.finalStage)
        resetTarget();
    else
        goPassive();
}

void XblEmuC29Loader::getFlashApi()
{
    sendCommand({xblc29::GetFlashApi}, kCommandTimeoutMs, noResponse("No response to get flash API."),
                [this](const Words& reply) { onFlashApi(reply); });
}

// Last check before flash is changed: the erase starts from here with the full sector mask.
void XblEmuC29Loader::onFlashApi(const Words& reply)
{
    if (reply.size() != 2 || !xblc29::isReply(reply, xblc29::GetFlashApi))
    {
        fail("Invalid get flash API response.");
        return;
    }
    report(LoaderEvent::makeFlashApiIdentified(xblc29::flashApiVersion(reply[1])));
    eraseNextSector(0, mParams.sectorMask);
}

// Erases one sector per command. Bit 0 of mask belongs to sector index, so both must advance
// together. Mask 0x3 from index 0 erases sector 0, then sector 1 with mask 0x1, then arrives with
// mask 0 and moves on to programming. A mask that is empty from the start sends no erase command
// but still reports completion.
void XblEmuC29Loader::eraseNextSector(std::uint16_t index, std::uint64_t mask)
{
    if (mask == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        programFirstBlock();
        return;
    }
    // Only valid after the zero test above, since an empty mask has no next sector to find. Both
    // arguments are updated in place, and the updated pair is what the callback captures.
    xblc29::skipToNextSector(index, mask);
    sendCommand(xblc29::eraseWords(index), kEraseTimeoutMs, noResponse("No response to erase flash."),
                [this, index, mask](const Words& reply) { onSectorErased(reply, index, mask); });
}

void XblEmuC29Loader::onSectorErased(const Words& reply, std::uint16_t index, std::uint64_t mask)
{
    if (const auto failure = xblc29::eraseReplyFailure(reply))
    {
        fail(*failure);
        return;
    }
    report(LoaderEvent::makeSomeFlashErased({xblc29::erasedSectorTag(mChip, index)}));
    // Shifting the finished sector's bit out is what makes the recursion end.
    eraseNextSector(static_cast<std::uint16_t>(index + 1), mask >> 1);
}

void XblEmuC29Loader::downloadHsmRuntime(const std::string& text)
{
    info(text);
    programFirstBlock();
}

// Restarts the block count so that progress is measured against this pass alone.
void XblEmuC29Loader::programFirstBlock()
{
    mProgrammedBlocks = 0;
    programBlock(mPayload.blocks.cbegin());
}

// Programs one block, then continues from its reply, so a single command is outstanding at a time.
// The iterator is held across the exchanges, so mPayload.blocks must not be cleared or rebuilt
// until the end is reached.
void XblEmuC29Loader::programBlock(BlockMap::const_iterator block)
{
    // An empty block map lands here at once and is treated as finished programming.
    if (block == mPayload.blocks.cend())
    {
        afterProgramming();
        return;
    }
    // A pointer to a literal, so the copy captured below stays valid after this method returns.
    const char* const noReply = "No response to program flash.";
    // Without a buffer size the block's bytes travel inside the command. Otherwise the probe
    // writes them to the buffer, and the command carries only address, length and checksum.
    if (mProgramBufferSize == 0)
    {
        sendCommand(xblc29::programBlockWords(block->first, block->second), kCommandTimeoutMs, noResponse(noReply),
                    [this, block](const Words& reply) { onBlockProgrammed(reply, block, xblc29::ProgramBlock); });
        return;
    }
    writeBlockToBuffer(block->second,
                       [this, block, noReply](std::uint16_t length, std::uint16_t crc)
                       {
                           // length and crc describe what was written, padding included. In ModeKp
                           // a 10-byte block with an alignment of 16 is sent as 16, so
                           // block->second.size() would not match the buffer's content.
                           sendCommand({xblc29::ProgramFromBuffer, xblc29::high(block->first),
                                        xblc29::low(block->first), length, crc},
                                       kCommandTimeoutMs, noResponse(noReply),
                                       [this, block](const Words& reply)
                                       { onBlockProgrammed(reply, block, xblc29::ProgramFromBuffer); });
                       });
}

// command names which of the two programming commands was sent, so that the reply is checked
// against the right one.
void XblEmuC29Loader::onBlockProgrammed(const Words& reply, BlockMap::const_iterator block, std::uint16_t command)
{
    if (const auto failure = xblc29::programReplyFailure(reply, command, block->first))
    {
        fail(*failure);
        return;
    }
    ++mProgrammedBlocks;
    // The divisor cannot be 0, because a block of this map was just programmed. Three blocks of
    // twelve give 0.25.
    mProgress = static_cast<double>(mProgrammedBlocks) / static_cast<double>(mPayload.blocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(block->first), block->second.size()));
    programBlock(std::next(block));
}

// The same block loop serves three purposes, and the stage's mode decides what the downloaded data
// is for: a runtime to activate, keys to write, or flash content whose bank mode is still to be
// committed.
void XblEmuC29Loader::afterProgramming()
{
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    if (mParams.mode == ModeHsmRt)
        activateHsmRuntime();
    else if (mParams.mode == ModeKp)
        writeKeys();
    else
        commitFlashBankMode();
}

void XblEmuC29Loader::activateHsmRuntime()
{
    sendCommand(xblc29::activateHsmRuntimeWords(mParams.hsmRtBaseAddr), kHsmTimeoutMs,
                {{xblc29::activationNoReplyText(mParams.hsmrtSwrv), false}, {"No response.", true}},
                [this](const Words& reply) { onHsmRuntimeActivated(reply); });
}

void XblEmuC29Loader::onHsmRuntimeActivated(const Words& reply)
{
    if (const auto failure = xblc29::activationFailure(reply))
    {
        fail(*failure);
        return;
    }
    // This loader's launch report ends without a line break.
    std::string launched = xblc29::hsmRuntimeText(reply);
    // The empty test must come first, as back() on an empty string is undefined.
    if (!launched.empty() && launched.back() == '\n')
        launched.pop_back();
    info(launched);
    // Tests topMode because this stage itself runs in ModeHsmRt. The launch text is already
    // reported by then, so it appears even when the bank mode check fails the job.
    if (mParams.topMode == ModeCp)
        if (const auto failure =
                xblc29::activationBankModeFailure(reply, mParams.activeDomains, mPayload.flashBankMode))
        {
            fail(*failure);
            return;
        }
    // Finishes directly rather than through endJob, so no reset follows the activation even when
    // finalStage is set.
    finish(Completed, LoaderEvent::makeApplicationLaunched());
}

// Runs after the key blocks are in the buffer. The dry run and the commit differ only in the mode
// word and the announcement; both share one reply handler and one success text.
void XblEmuC29Loader::writeKeys()
{
    const KeyWriterModes mode = mParams.dryRun ? DryRun : Commit;
    info(mode == DryRun ? "Initiating key programming dry-run..." : "Committing keys...");
    sendCommand(xblc29::writeKeysWords(mParams.hsmRtBufAddr, static_cast<std::uint16_t>(mPayload.byteCount), mode),
                kHsmTimeoutMs, noResponse("No response to write keys."),
                [this](const Words& reply) { onKeysWritten(reply); });
}

void XblEmuC29Loader::onKeysWritten(const Words& reply)
{
    if (const auto failure = xblc29::keyWritingFailure(reply))
    {
        fail(*failure);
        return;
    }
    info("OTP-KW operation completed successfully.");
    endJob();
}

// Only the final stage resets the device; an earlier stage completes and leaves it running for the
// next one.
void XblEmuC29Loader::endJob()
{
    if (mParams.finalStage)
        resetTarget();
    else
        finish(Completed, LoaderEvent::makeApplicationLaunched());
}

// Uses a plain send instead of sendCommand, since a resetting device cannot be relied on to
// answer. Completion follows the put and a short wait, not a reply.
void XblEmuC29Loader::resetTarget()
{
    info("Resetting target (firmware XRSn)...");
    send(xbl::request({xblc29::Reset}, targetAddress()),
         [this](const boost::system::error_code& code, const Unit&)
         {
             // A cancel is the one error that matters here; it ends the job as canceled and starts
             // no timer.
             if (isAborted(code))
             {
                 canceled();
                 return;
             }
             // The device may reset while the command is in transit: a failed put still ends the job done.
             mResetTimer = std::make_unique<boost::asio::steady_timer>(*mNetAdapter->getIoContext(), kResetWait);
             // The timer lives in a member because a local one would be destroyed on return, which
             // cancels the wait and would leave the job without an end.
             mResetTimer->async_wait(
                 [this](const boost::system::error_code& expired)
                 {
                     // Aborted only when the loader let go of the timer: then it may be gone too.
                     if (expired == boost::asio::error::operation_aborted)
                         return;
                     finish(Completed, LoaderEvent::makeApplicationLaunched());
                 });
         });
}

// Ending for a stage that is not final after its bank mode commit: the flasher is put into passive
// mode instead of being reset, and completion waits until that message has gone through.
void XblEmuC29Loader::goPassive()
{
    sendParameter(modeMessage("passive"), [this] { finish(Completed, LoaderEvent::makeApplicationLaunched()); },
                  {"Unable to go passive."});
}
