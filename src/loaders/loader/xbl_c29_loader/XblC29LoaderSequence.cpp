// The kernel sequence from the long program size to the end of the run, without secure provisioning.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"
#include "loaders/loader/xbl_c29_loader/XblC29Replies.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

namespace {

constexpr unsigned kProgramTimeoutMs = 5000;
constexpr unsigned kHsmTimeoutMs = 10000;
const char* const kRepacketizeFailed = "Unable to re-packetize binary data.";

} // namespace

// The steps from here on share one pattern: a send method hands its reply to the matching handler,
// which either ends the run or sends the next command. No step waits for another, so whatever a
// later step needs has to be in a member or in the callback's capture.
void XblC29Loader::sendGetLongProgramSize(unsigned timeoutMs)
{
    const char* const noResponse = "No response to get long program flash size.";
    sendRequest({xblc29::GetLongProgramSize}, timeoutMs, {noResponse, true, noResponse, true},
                [this](const Words& reply) { onGetLongProgramSizeResponse(reply); });
}

// Chooses how the payload is cut and which way the mode goes: cp provisions its chunks, kp
// programs its blocks at once, and app and hsmrt first query the chip.
void XblC29Loader::onGetLongProgramSizeResponse(const Words& reply)
{
    if (reply.size() != 2 || !xblc29::isReply(reply, xblc29::GetLongProgramSize))
    {
        // The kernel does not know the command: the blocks prepared with the image go out as they are.
        programFirstBlock();
        return;
    }
    // Below 18 words no block or segment would carry data.
    const unsigned words = xbl::repacketizedWords(reply[1]);
    if (words == 0)
    {
        fail(kRepacketizeFailed);
        return;
    }
    // Stored ahead of the branches below, since both the chunk segments and the new blocks are
    // sized from it.
    mPacketLength = static_cast<std::uint16_t>(words);
    log("Repacketizing for length [words]: " + std::to_string(mPacketLength), 1);
    mPayload.blocks.clear();
    if (mParams.mode == ModeCp)
    {
        info("Starting security configuration provisioning...");
        startSecureProvisioning();
        return;
    }
    // The image is cut anew to the kernel's packet size, given in bytes: a length of 128 words
    // asks for 256. On failure the map is emptied again, so no partly filled set of blocks stays
    // behind.
    if (!mImage || !mImage->getBinaryDataForProgramming(2 * mPacketLength, mPayload.blocks, false))
    {
        mPayload.blocks.clear();
        fail(kRepacketizeFailed);
        return;
    }
    if (mParams.mode == ModeKp)
    {
        info("Downloading keys...");
        programFirstBlock();
        return;
    }
    sendGetChipId(xblc29::kCommandTimeoutMs);
}

void XblC29Loader::sendGetChipId(unsigned timeoutMs)
{
    sendRequest({xblc29::GetChipId}, timeoutMs, {"No response to get chip ID.", true, "No response.", true},
                [this](const Words& reply) { onGetChipIdResponse(reply); });
}

// Identified and anonymous chips both go on to the configuration query; the other verdicts end the
// run with their text.
void XblC29Loader::onGetChipIdResponse(const Words& reply)
{
    const xblc29::ChipIdVerdict verdict = xblc29::judgeChipId(reply, mChip, mParams.minRevId, mParams.topMode);
    switch (verdict.kind)
    {
    case xblc29::ChipIdVerdict::Invalid:
        fail("Invalid get chip ID response.");
        return;
    case xblc29::ChipIdVerdict::UnsupportedRevision:
    case xblc29::ChipIdVerdict::Refused:
        fail(verdict.text);
        return;
    case xblc29::ChipIdVerdict::Identified:
        report(LoaderEvent::makeTargetIdentified(verdict.id, verdict.revision));
        break;
    // The chip stays unnamed here, yet an event is still reported and the sequence goes on.
    case xblc29::ChipIdVerdict::Anonymous:
        report(LoaderEvent::makeNoEvent());
        break;
    }
    sendGetChipConfig(xblc29::kCommandTimeoutMs);
}

void XblC29Loader::sendGetChipConfig(unsigned timeoutMs)
{
    sendRequest({xblc29::Extended, xblc29::GetChipConfig}, timeoutMs,
                {"No response to get chip config.", true, "No response.", true},
                [this](const Words& reply) { onGetChipConfigResponse(reply); });
}

// An extended reply puts its data after two leading words, so the bank mode code is word 2 and the
// security state word 3.
void XblC29Loader::onGetChipConfigResponse(const Words& reply)
{
    if (reply.size() != 4 || !xblc29::isExtendedReply(reply, xblc29::GetChipConfig))
    {
        fail("Invalid get chip config response.");
        return;
    }
    info(xblc29::deviceConfigurationText(reply[2], reply[3], mParams.topMode));
    decideAfterChipConfig(xblc29::bankModeFromCode(reply[2]), reply[3]);
}

// Collects the facts about device, payload and job, leaves the choice to the free function of the
// same name and carries the result out. The xblc29:: prefix is needed, because inside the class
// the plain name finds this method.
void XblC29Loader::decideAfterChipConfig(int deviceBankMode, std::uint16_t security)
{
    const std::vector<std::string> regions = defaultSeccfgBlockNames(mChip);
    const xblc29::ChipConfigDecision decision = xblc29::decideAfterChipConfig(
        {mParams.topMode, mParams.mode, security, deviceBankMode, mPayload.flashBankMode, !mPayload.chunks.empty(),
         !mPayload.blocks.empty(), mParams.activeDomains, regions});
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
        downloadHsmRuntime();
        break;
    case xblc29::ChipConfigDecision::ChangeBankMode:
        info(decision.text);
        // Has to be set before the command goes out, because the reply handler reads it. With it
        // set, the path is set, commit, then the HSM runtime; SetBankMode leaves it false, and the
        // path is set, flash API, erase, program.
        mBankModeChangePending = true;
        sendSetFlashBankMode(xblc29::kCommandTimeoutMs);
        break;
    case xblc29::ChipConfigDecision::SetBankMode:
        sendSetFlashBankMode(xblc29::kCommandTimeoutMs);
        break;
    }
}

// The mode sent is the payload's, not the one the device reported.
void XblC29Loader::sendSetFlashBankMode(unsigned timeoutMs)
{
    sendRequest({xblc29::Extended, xblc29::SetFlashBankMode, mPayload.flashBankMode}, timeoutMs,
                {"No response to set flash bank mode.", true, "No response.", true},
                [this](const Words& reply) { onSetFlashBankModeResponse(reply); });
}

void XblC29Loader::onSetFlashBankModeResponse(const Words& reply)
{
    if (reply.size() != 2 || !xblc29::isExtendedReply(reply, xblc29::SetFlashBankMode))
    {
        fail("Invalid set flash bank mode response.");
        return;
    }
    // A pending change is committed at once. In the normal case the commit waits until the blocks
    // have been programmed, and afterProgramming() sends it.
    if (mBankModeChangePending)
        sendCommitFlashBankMode(xblc29::kCommandTimeoutMs);
    else
        sendGetFlashApi(xblc29::kCommandTimeoutMs);
}

void XblC29Loader::sendCommitFlashBankMode(unsigned timeoutMs)
{
    sendRequest({xblc29::Extended, xblc29::CommitFlashBankMode}, timeoutMs,
                {"No response to commit flash bank mode.", true, "No response.", true},
                [this](const Words& reply) { onCommitFlashBankModeResponse(reply); });
}

// Reached from two places: a bank mode change that comes before the HSM runtime download, and the
// end of application programming. The pending flag tells them apart.
void XblC29Loader::onCommitFlashBankModeResponse(const Words& reply)
{
    if (const auto failure = xblc29::commitBankModeFailure(reply))
    {
        fail(*failure);
        return;
    }
    info(xblc29::bankModeCommittedText(mChip.getFlashBankMode()));
    if (mBankModeChangePending)
    {
        // Cleared before the download so that a later reply to a set or commit command takes the
        // normal path.
        mBankModeChangePending = false;
        downloadHsmRuntime();
    }
    else if (mParams.mode != ModeApp)
        fail("Unsupported mode.");
    else if (mPayload.chunks.empty())
        finish();
    else
    {
        // The application is in flash and committed by now, so the configuration chunks come last;
        // without chunks the run has ended above.
        info("Starting security configuration programming (unsecure device)...");
        startSecureProvisioning();
    }
}

void XblC29Loader::sendGetFlashApi(unsigned timeoutMs)
{
    sendRequest({xblc29::GetFlashApi}, timeoutMs, {"No response to get flash API.", true, "No response.", true},
                [this](const Words& reply) { onGetFlashApiResponse(reply); });
}

void XblC29Loader::onGetFlashApiResponse(const Words& reply)
{
    if (reply.size() != 2 || !xblc29::isReply(reply, xblc29::GetFlashApi))
    {
        fail("Invalid get flash API response.");
        return;
    }
    report(LoaderEvent::makeFlashApiIdentified(xblc29::flashApiVersion(reply[1])));
    // The erase starts at sector 0 with the whole mask, and programming begins only when no bit of
    // it is left.
    eraseNextSector(0, mParams.sectorMask, xblc29::kCommandTimeoutMs);
}

// Bit 0 of the mask stands for the sector at index, and both move together. For mask 0b1010 the
// first call skips to index 1 with mask 0b101 and erases sector 1; the next starts at index 2 with
// mask 0b10, skips to index 3 and erases sector 3; then the mask is 0.
void XblC29Loader::eraseNextSector(std::uint16_t index, std::uint64_t mask, unsigned timeoutMs)
{
    // Also covers a job without sectors to erase. Past this test the mask has a set bit for the
    // skip to find.
    if (mask == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        programFirstBlock();
        return;
    }
    xblc29::skipToNextSector(index, mask);
    sendRequest(xblc29::eraseWords(index), timeoutMs, {"No response to erase flash.", true, "No response.", true},
                [this, index, mask](const Words& reply) { onEraseResponse(reply, index, mask); });
}

// Index and mask were captured after the skip, so they describe the sector just erased. Moving
// both by one place keeps bit 0 matched to the index.
void XblC29Loader::onEraseResponse(const Words& reply, std::uint16_t index, std::uint64_t mask)
{
    if (const auto failure = xblc29::eraseReplyFailure(reply))
    {
        fail(*failure);
        return;
    }
    report(LoaderEvent::makeSomeFlashErased({xblc29::erasedSectorTag(mChip, index)}));
    eraseNextSector(static_cast<std::uint16_t>(index + 1), mask >> 1, xblc29::kCommandTimeoutMs);
}

// The runtime's blocks take the same path as an application's; the job's mode decides in
// afterProgramming() what comes after them.
void XblC29Loader::downloadHsmRuntime()
{
    info("Downloading HSMrt...");
    programFirstBlock();
}

void XblC29Loader::programFirstBlock()
{
    mProgrammedBlocks = 0;
    programNextBlock(mPayload.blocks.cbegin(), kProgramTimeoutMs);
}

// Sends one block per exchange and keeps the iterator in the callback, so mPayload.blocks must not
// change until the reply is in. An empty map goes straight to afterProgramming().
void XblC29Loader::programNextBlock(BlockMap::const_iterator block, unsigned timeoutMs)
{
    if (block == mPayload.blocks.cend())
    {
        afterProgramming();
        return;
    }
    sendRequest(xblc29::programBlockWords(block->first, block->second), timeoutMs,
                {"No response to program flash.", true, "No response.", true},
                [this, block](const Words& reply) { onProgramResponse(reply, block); });
}

void XblC29Loader::onProgramResponse(const Words& reply, BlockMap::const_iterator block)
{
    // The block's address is passed along so that the reply can be judged against the block it
    // belongs to.
    if (const auto failure = xblc29::programReplyFailure(reply, xblc29::ProgramBlock, block->first))
    {
        fail(*failure);
        return;
    }
    ++mProgrammedBlocks;
    // Counts blocks, not bytes: 3 of 4 blocks give 0.75 whatever their sizes. The divisor is not
    // 0, since a block has just been programmed.
    mProgress = static_cast<double>(mProgrammedBlocks) / static_cast<double>(mPayload.blocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(block->first), block->second.size()));
    programNextBlock(std::next(block), kProgramTimeoutMs);
}

// Programming is only half of the work in each mode: the HSM runtime still has to be activated,
// the keys written, and an application's bank mode committed.
void XblC29Loader::afterProgramming()
{
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    if (mParams.mode == ModeHsmRt)
        sendActivateHsmRuntime(kHsmTimeoutMs);
    else if (mParams.mode == ModeKp)
        sendWriteKeys(kHsmTimeoutMs, mParams.dryRun ? DryRun : Commit);
    else
        sendCommitFlashBankMode(xblc29::kCommandTimeoutMs);
}

// The text for a missing reply is built from hsmrtSwrv and goes without the link flag, while other
// errors keep it.
void XblC29Loader::sendActivateHsmRuntime(unsigned timeoutMs)
{
    const std::string noResponse = xblc29::activationNoReplyText(mParams.hsmrtSwrv);
    sendRequest(xblc29::activateHsmRuntimeWords(mParams.hsmRtBaseAddr), timeoutMs,
                {noResponse, false, "No response.", true},
                [this](const Words& reply) { onActivateHsmRuntimeResponse(reply); });
}

void XblC29Loader::onActivateHsmRuntimeResponse(const Words& reply)
{
    if (const auto failure = xblc29::activationFailure(reply))
    {
        fail(*failure);
        return;
    }
    info(xblc29::hsmRuntimeText(reply));
    // In a cp job the reply also has to agree with the payload's bank mode, so a runtime that was
    // activated can still end the run as failed.
    if (mParams.topMode == ModeCp)
        if (const auto failure = xblc29::activationBankModeFailure(reply, mParams.activeDomains, mPayload.flashBankMode))
        {
            fail(*failure);
            return;
        }
    // Calls the overload with a result and an event, so no reset is sent here, even in the final
    // stage.
    finish(Completed, LoaderEvent::makeApplicationLaunched());
}

// The byte count goes out as a single 16-bit word, so key data has to stay within 65535 bytes. The
// mode decides whether the keys are committed or only tried.
void XblC29Loader::sendWriteKeys(unsigned timeoutMs, KeyWriterModes mode)
{
    info(mode == DryRun ? "Initiating key programming dry-run..." : "Committing keys...");
    sendRequest(xblc29::writeKeysWords(mParams.hsmRtBufAddr, static_cast<std::uint16_t>(mPayload.byteCount), mode),
                timeoutMs, {"No response to write keys.", true, "No response.", true},
                [this](const Words& reply) { onWriteKeysResponse(reply); });
}

void XblC29Loader::onWriteKeysResponse(const Words& reply)
{
    if (const auto failure = xblc29::keyWritingFailure(reply))
    {
        fail(*failure);
        return;
    }
    info("OTP-KW operation completed successfully.");
    finish();
}

// Ends a successful run. A stage that is not the last completes at once and leaves the target
// running for the next one; the last stage resets the target first.
void XblC29Loader::finish()
{
    if (!mParams.finalStage)
    {
        finish(Completed, LoaderEvent::makeApplicationLaunched());
        return;
    }
    info("Resetting target (firmware XRSn)...");
    resetTarget();
}

void XblC29Loader::resetTarget()
{
    send(xbl::request({xblc29::Reset}, targetAddress()),
         [this](const boost::system::error_code& code, const Unit&)
         {
             // Tested first, because below this point any other error counts as success, and a
             // cancelled run would be reported as completed.
             if (isAborted(code))
             {
                 canceled();
                 return;
             }
             // The device resets as it takes the command, so a failed send still ends a programmed run.
             finish(Completed, LoaderEvent::makeApplicationLaunched());
         });
}
