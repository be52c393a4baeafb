// The kernel sequence from the chip ID to the end of the run, without secure provisioning.
#include "loaders/loader/xbl_c29_protocol/XblC29Sequence.h"

#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"

namespace
{

using xblc29::kCommandTimeoutMs;
// Used for activating the HSM runtime and for writing keys. The other commands here wait
// kCommandTimeoutMs or, for erasing and direct programming, the limits in mRules.
constexpr unsigned kHsmTimeoutMs = 10000;

// A command's failures: its own text when no reply came, "No response." for any other error.
loader::Failures noResponse(const std::string& text)
{
    return {{text, true}, {"No response.", true}};
}

} // namespace

// Starts the command chain: each reply handler either ends the run with fail or sends the next
// command itself, so one command is outstanding at a time. judgeChipId turns the reply into a
// verdict using the chip, the minimum revision and the top mode.
void XblC29Sequence::identify()
{
    sendCommand({xblc29::GetChipId}, kCommandTimeoutMs, noResponse("No response to get chip ID."),
                [this](const Words& reply)
                {
                    const xblc29::LoaderParameters& params = parameters();
                    const xblc29::ChipIdVerdict verdict =
                        xblc29::judgeChipId(reply, mChip, params.minRevId, params.topMode);
                    switch (verdict.kind)
                    {
                    case xblc29::ChipIdVerdict::Invalid:
                        fail("Invalid get chip ID response.");
                        return;
                    case xblc29::ChipIdVerdict::Refused:
                        fail(verdict.text);
                        return;
                    case xblc29::ChipIdVerdict::UnsupportedRevision:
                        // The rule decides whether an old revision is fatal. When it is not, the
                        // break leads on to getChipConfig, as for an identified chip.
                        if (mRules.unsupportedRevisionFails)
                        {
                            fail(verdict.text);
                            return;
                        }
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
                    // The failing verdicts return from the handler instead of breaking, so this
                    // call is not reached after a fail.
                    getChipConfig();
                });
}

void XblC29Sequence::getChipConfig()
{
    sendCommand({xblc29::Extended, xblc29::GetChipConfig}, kCommandTimeoutMs,
                noResponse("No response to get chip config."), [this](const Words& reply) { onChipConfig(reply); });
}

// Picks the route for the rest of the run. The decision weighs the requested modes, the bank mode
// the device reports in reply[2], the one the payload wants, and whether the payload holds chunks
// or blocks.
void XblC29Sequence::onChipConfig(const Words& reply)
{
    // The size is tested first because reply[2] and reply[3] are read below.
    if (reply.size() != 4 || !xblc29::isExtendedReply(reply, xblc29::GetChipConfig))
    {
        fail("Invalid get chip config response.");
        return;
    }
    const xblc29::LoaderParameters& params = parameters();
    info(xblc29::deviceConfigurationText(reply[2], reply[3], params.topMode));
    const std::vector<std::string> regions = xblc29::chipSeccfgBlockNames(mChip);
    const xblc29::ChipConfigDecision decision = xblc29::decideAfterChipConfig(
        {params.topMode, params.mode, reply[3], xblc29::bankModeFromCode(reply[2]), mPayload.flashBankMode,
         !mPayload.chunks.empty(), !mPayload.blocks.empty(), params.activeDomains, regions});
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
        // Must be set before the command goes out. onFlashBankModeSet and onFlashBankModeCommitted
        // read it to tell a bank mode change, which is committed at once and followed by the HSM
        // runtime download, from an application run, which erases and programs before it commits.
        mBankModeChangePending = true;
        setFlashBankMode();
        break;
    case xblc29::ChipConfigDecision::SetBankMode:
        // Sends the same command as the case above but leaves the pending flag alone, so with the
        // flag false the run goes on to the flash API and the erase.
        setFlashBankMode();
        break;
    }
}

void XblC29Sequence::setFlashBankMode()
{
    sendCommand({xblc29::Extended, xblc29::SetFlashBankMode, mPayload.flashBankMode}, kCommandTimeoutMs,
                noResponse("No response to set flash bank mode."),
                [this](const Words& reply) { onFlashBankModeSet(reply); });
}

// Branches on the pending flag: a bank mode change is committed straight away, otherwise
// getFlashApi starts the erase and program steps, and the commit waits until afterProgramming.
void XblC29Sequence::onFlashBankModeSet(const Words& reply)
{
    if (reply.size() != 2 || !xblc29::isExtendedReply(reply, xblc29::SetFlashBankMode))
    {
        fail("Invalid set flash bank mode response.");
        return;
    }
    if (mBankModeChangePending)
        commitFlashBankMode();
    else
        getFlashApi();
}

void XblC29Sequence::commitFlashBankMode()
{
    sendCommand({xblc29::Extended, xblc29::CommitFlashBankMode}, kCommandTimeoutMs,
                noResponse("No response to commit flash bank mode."),
                [this](const Words& reply) { onFlashBankModeCommitted(reply); });
}

// Serves both commits. After a bank mode change the HSM runtime is downloaded. After an
// application download the job ends, or goes on with secure provisioning if the payload also has
// chunks.
void XblC29Sequence::onFlashBankModeCommitted(const Words& reply)
{
    if (const auto failure = xblc29::commitBankModeFailure(reply))
    {
        fail(*failure);
        return;
    }
    info(xblc29::bankModeCommittedText(mChip.getFlashBankMode()));
    if (mBankModeChangePending)
    {
        // Cleared before the download because afterProgramming commits again in modes other than
        // ModeHsmRt and ModeKp. With the flag still set, that second commit would start the
        // download over again.
        mBankModeChangePending = false;
        downloadHsmRuntime("Downloading HSMrt...");
    }
    else if (parameters().mode != ModeApp)
        fail("Unsupported mode.");
    else if (mPayload.chunks.empty())
        endApplication();
    else
    {
        info("Starting security configuration programming (unsecure device)...");
        startSecureProvisioning();
    }
}

void XblC29Sequence::getFlashApi()
{
    sendCommand({xblc29::GetFlashApi}, kCommandTimeoutMs, noResponse("No response to get flash API."),
                [this](const Words& reply)
                {
                    if (reply.size() != 2 || !xblc29::isReply(reply, xblc29::GetFlashApi))
                    {
                        fail("Invalid get flash API response.");
                        return;
                    }
                    report(LoaderEvent::makeFlashApiIdentified(xblc29::flashApiVersion(reply[1])));
                    // The erase starts with bit 0 of the mask standing for sector index 0.
                    eraseNextSector(0, parameters().sectorMask);
                });
}

// Erases one sector per call and calls itself from the reply handler. Bit 0 of mask belongs to the
// sector numbered index, so both must move together. A call that erases index 3 with mask 1 passes
// on index 4 and mask 0, which ends the erase. A mask that is zero from the start sends no command
// but still reports completion.
void XblC29Sequence::eraseNextSector(std::uint16_t index, std::uint64_t mask)
{
    if (mask == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        programBlocks();
        return;
    }
    // Needs a mask with at least one bit set, which the zero test above provides. The handler
    // below captures index and mask by value after this step, so it continues from the sector that
    // was really erased.
    xblc29::skipToNextSector(index, mask);
    sendCommand(xblc29::eraseWords(index), mRules.eraseTimeoutMs, noResponse("No response to erase flash."),
                [this, index, mask](const Words& reply)
                {
                    if (const auto failure = xblc29::eraseReplyFailure(reply))
                    {
                        fail(*failure);
                        return;
                    }
                    report(LoaderEvent::makeSomeFlashErased({xblc29::erasedSectorTag(mChip, index)}));
                    eraseNextSector(static_cast<std::uint16_t>(index + 1), mask >> 1);
                });
}

// Shares the block programming of an application download but gets there without an erase. The
// mode read in afterProgramming then decides what happens to the programmed blocks.
void XblC29Sequence::downloadHsmRuntime(const std::string& text)
{
    info(text);
    programBlocks();
}

void XblC29Sequence::programBlocks()
{
    // The count restarts with each pass over the blocks, since mProgress is computed from it.
    mProgrammedBlocks = 0;
    programBlock(mPayload.blocks.cbegin());
}

// Programs one block, and onBlockProgrammed calls back with the next. The handlers hold the
// iterator while waiting for the reply, so mPayload.blocks must not change until the chain has
// ended. An empty block map goes straight to afterProgramming.
void XblC29Sequence::programBlock(BlockMap::const_iterator block)
{
    if (block == mPayload.blocks.cend())
    {
        afterProgramming();
        return;
    }
    const char* const noReply = "No response to program flash.";
    // Without a program buffer, address and data travel in one command. With one, the data is
    // written to the buffer first, and the command then carries just address, length and CRC.
    if (mProgramBufferSize == 0)
    {
        sendCommand(xblc29::programBlockWords(block->first, block->second), mRules.programTimeoutMs,
                    noResponse(noReply),
                    [this, block](const Words& reply) { onBlockProgrammed(reply, block, xblc29::ProgramBlock); });
        return;
    }
    writeBlockToBuffer(block->second,
                       [this, block, noReply](std::uint16_t length, std::uint16_t crc)
                       {
                           sendCommand({xblc29::ProgramFromBuffer, xblc29::high(block->first),
                                        xblc29::low(block->first), length, crc},
                                       kCommandTimeoutMs, noResponse(noReply),
                                       [this, block](const Words& reply)
                                       { onBlockProgrammed(reply, block, xblc29::ProgramFromBuffer); });
                       });
}

// Common end of both ways to program. The command is passed in because the reply is checked
// against the one that was sent as well as against the block's address.
void XblC29Sequence::onBlockProgrammed(const Words& reply, BlockMap::const_iterator block, std::uint16_t command)
{
    if (const auto failure = xblc29::programReplyFailure(reply, command, block->first))
    {
        fail(*failure);
        return;
    }
    ++mProgrammedBlocks;
    // With four blocks, the third reply gives 3 / 4 = 0.75. The divisor cannot be zero, because
    // this handler runs for a block of that map.
    mProgress = static_cast<double>(mProgrammedBlocks) / static_cast<double>(mPayload.blocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(block->first), block->second.size()));
    programBlock(std::next(block));
}

// The mode selects the closing step: ModeHsmRt starts the downloaded runtime, ModeKp has the keys
// written, and any other mode commits the bank mode.
void XblC29Sequence::afterProgramming()
{
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    if (parameters().mode == ModeHsmRt)
        activateHsmRuntime();
    else if (parameters().mode == ModeKp)
        writeKeys();
    else
        commitFlashBankMode();
}

void XblC29Sequence::activateHsmRuntime()
{
    // The failures are spelled out because the text for a missing reply depends on hsmrtSwrv and
    // carries false, where noResponse would give true.
    sendCommand(xblc29::activateHsmRuntimeWords(parameters().hsmRtBaseAddr), kHsmTimeoutMs,
                {{xblc29::activationNoReplyText(parameters().hsmrtSwrv), false}, {"No response.", true}},
                [this](const Words& reply) { onHsmRuntimeActivated(reply); });
}

void XblC29Sequence::onHsmRuntimeActivated(const Words& reply)
{
    if (const auto failure = xblc29::activationFailure(reply))
    {
        fail(*failure);
        return;
    }
    std::string launched = xblc29::hsmRuntimeText(reply);
    // Drops at most one trailing newline. The empty test has to come before back(), which is
    // undefined on an empty string.
    if (mRules.trimsLaunchReport && !launched.empty() && launched.back() == '\n')
        launched.pop_back();
    info(launched);
    const xblc29::LoaderParameters& params = parameters();
    // Just ModeCp compares the bank mode after activation. The launch text has been logged by
    // then, so it appears even when this check fails the run.
    if (params.topMode == ModeCp)
        if (const auto failure = xblc29::activationBankModeFailure(reply, params.activeDomains, mPayload.flashBankMode))
        {
            fail(*failure);
            return;
        }
    finish(Completed, LoaderEvent::makeApplicationLaunched());
}

// The command carries the buffer address, the byte count and the mode, not the payload itself,
// whose blocks were programmed earlier in the chain. A dry run differs from a commit in the mode
// word and the first log text; the reply is judged the same way.
void XblC29Sequence::writeKeys()
{
    const KeyWriterModes mode = parameters().dryRun ? DryRun : Commit;
    info(mode == DryRun ? "Initiating key programming dry-run..." : "Committing keys...");
    sendCommand(xblc29::writeKeysWords(parameters().hsmRtBufAddr, static_cast<std::uint16_t>(mPayload.byteCount), mode),
                kHsmTimeoutMs, noResponse("No response to write keys."),
                [this](const Words& reply)
                {
                    if (const auto failure = xblc29::keyWritingFailure(reply))
                    {
                        fail(*failure);
                        return;
                    }
                    info("OTP-KW operation completed successfully.");
                    endJob();
                });
}
