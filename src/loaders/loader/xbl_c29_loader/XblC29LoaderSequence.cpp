// The kernel sequence from the long program size to the end of the run, without secure provisioning.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace {

constexpr unsigned kProgramTimeoutMs = 5000;
constexpr unsigned kHsmTimeoutMs = 10000;
constexpr std::uint16_t kSecurityHsKp = 3;
constexpr std::uint16_t kSecurityHsFs = 10;
const char* const kRepacketizeFailed = "Unable to re-packetize binary data.";

bool isReply(const std::vector<std::uint16_t>& reply, std::uint16_t command)
{
    return !reply.empty() && reply[0] == command + xblc29::kReplyOffset;
}

bool isExtendedReply(const std::vector<std::uint16_t>& reply, std::uint16_t subCode)
{
    return reply.size() >= 2 && reply[0] == xblc29::kExtendedReply && reply[1] == subCode;
}

} // namespace

void XblC29Loader::sendGetLongProgramSize(unsigned timeoutMs)
{
    const char* const noResponse = "No response to get long program flash size.";
    sendRequest({xblc29::GetLongProgramSize}, timeoutMs, {noResponse, true, noResponse, true},
                [this](const Words& reply) { onGetLongProgramSizeResponse(reply); });
}

void XblC29Loader::onGetLongProgramSizeResponse(const Words& reply)
{
    if (reply.size() != 2 || !isReply(reply, xblc29::GetLongProgramSize))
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
    mPacketLength = static_cast<std::uint16_t>(words);
    log("Repacketizing for length [words]: " + std::to_string(mPacketLength), 1);
    mPayload.blocks.clear();
    if (mParams.mode == ModeCp)
    {
        info("Starting security configuration provisioning...");
        startSecureProvisioning();
        return;
    }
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

void XblC29Loader::onGetChipIdResponse(const Words& reply)
{
    if (!isReply(reply, xblc29::GetChipId) || (reply.size() != 3 && reply.size() != 7))
    {
        fail("Invalid get chip ID response.");
        return;
    }
    boost::shared_ptr<LoaderEvent> event = LoaderEvent::makeNoEvent();
    if (reply.size() == 3)
    {
        if (reply[1] != 0 || reply[2] != 0)
            event = LoaderEvent::makeTargetIdentified((boost::format("0x%X") % reply[1]).str(),
                                                      std::to_string(reply[2]));
    }
    else
    {
        if (reply[2] != 0)
        {
            fail("Unsupported chip revision.");
            return;
        }
        const std::uint32_t id = xblc29::join(reply[3], reply[4]);
        const std::uint32_t revision = xblc29::join(reply[5], reply[6]);
        std::string message;
        if (!mChip.checkPartId(id, message))
        {
            fail(message);
            return;
        }
        if (revision < mParams.minRevId)
        {
            const char* const text =
                mParams.topMode == ModeKp
                    ? "The device reports silicon revision ID %1%, and key provisioning requires revision ID %2% or "
                      "later because Torvex cannot program a key-provisioned device of an earlier revision."
                    : "The device reports silicon revision ID %1%, and the HSM runtime this target uses requires "
                      "revision ID %2% or later.";
            fail((boost::format(text) % revision % mParams.minRevId).str());
            return;
        }
        if (id != 0 || revision != 0)
            event = LoaderEvent::makeTargetIdentified((boost::format("0x%X") % id).str(), std::to_string(revision));
    }
    report(event);
    sendGetChipConfig(xblc29::kCommandTimeoutMs);
}

void XblC29Loader::sendGetChipConfig(unsigned timeoutMs)
{
    sendRequest({xblc29::Extended, xblc29::GetChipConfig}, timeoutMs,
                {"No response to get chip config.", true, "No response.", true},
                [this](const Words& reply) { onGetChipConfigResponse(reply); });
}

void XblC29Loader::onGetChipConfigResponse(const Words& reply)
{
    if (reply.size() != 4 || !isExtendedReply(reply, xblc29::GetChipConfig))
    {
        fail("Invalid get chip config response.");
        return;
    }
    const int deviceMode = xblc29::bankModeFromCode(reply[2]);
    const std::uint16_t security = reply[3];
    std::string value;
    std::string state;
    if (security == kSecurityHsKp)
    {
        value = mParams.topMode == ModeCp ? "set by the HSM runtime" : "not readable in HS-KP";
        state = "HS-KP";
    }
    else
    {
        value = deviceMode >= 0 ? std::to_string(deviceMode) : (boost::format("Unknown (0x%x)") % reply[2]).str();
        state = security == kSecurityHsFs ? "HS-FS" : "HS-SE";
    }
    info("Device configuration:\n- Active flash bank mode: " + value + "\n- Security state: " + state + "\n");
    decideAfterChipConfig(deviceMode, security);
}

void XblC29Loader::decideAfterChipConfig(int deviceBankMode, std::uint16_t security)
{
    const bool chunks = !mPayload.chunks.empty();
    const bool blocks = !mPayload.blocks.empty();
    const bool bankModeDiffers = deviceBankMode != static_cast<int>(mPayload.flashBankMode);
    const char* const mismatch = "Flash bank mode mismatch for security configuration programming.";
    auto appPath = [&] {
        if (!blocks && chunks)
        {
            info("Starting security configuration programming (unsecure device)...");
            startSecureProvisioning();
        }
        else
            sendSetFlashBankMode(xblc29::kCommandTimeoutMs);
    };

    if (mParams.topMode == ModeApp)
    {
        if (security != kSecurityHsFs)
            fail("DFU not possible on a secured device.");
        else if (mParams.mode == ModeHsmRt)
            downloadHsmRuntime();
        else if (mParams.mode == ModeKp || mParams.mode == ModeCp)
            sendSetFlashBankMode(xblc29::kCommandTimeoutMs);
        else if (chunks && bankModeDiffers)
            fail(mismatch);
        else
            appPath();
        return;
    }

    const std::vector<std::string> regions = defaultSeccfgBlockNames(mChip);
    bool regionsActive = !regions.empty();
    for (const auto& name : regions)
        regionsActive = regionsActive && mParams.activeDomains.count(name) != 0;

    if (security == kSecurityHsFs && mParams.topMode == ModeCp)
        fail("The device reports HS-FS, and code provisioning requires a key-provisioned device: an HS-FS device is "
             "programmed with dared, whose --seccfg option carries the security configuration, and a device key "
             "provisioned since its last power cycle reports HS-FS until the next one.");
    else if (mParams.mode == ModeApp && chunks && bankModeDiffers)
        fail(mismatch);
    else if (security != kSecurityHsFs && mParams.activeDomains.count("KEYS") != 0)
        fail("Device is already key provisioned.");
    else if (security == kSecurityHsKp && !regionsActive)
    {
        if (regions.empty())
            fail("A device in HS-KP accepts the HSM flash image once its security configuration has taken it to "
                 "HS-SE: load a CPU target's security configuration and power-cycle the device first.");
        else
            fail((boost::format("A device in HS-KP accepts code provisioning only together with the %1% security "
                                "configurations.") %
                  regionLabel(regions))
                     .str());
    }
    else if (mParams.mode == ModeHsmRt && mParams.topMode == ModeKp && security == kSecurityHsFs && bankModeDiffers)
    {
        info((boost::format("Changing flash bank mode to %d for key provisioning...") % mChip.getFlashBankMode()).str());
        mBankModeChangePending = true;
        sendSetFlashBankMode(xblc29::kCommandTimeoutMs);
    }
    else if (mParams.mode == ModeHsmRt)
        downloadHsmRuntime();
    else if (mParams.mode == ModeApp)
        appPath();
    else
        sendSetFlashBankMode(xblc29::kCommandTimeoutMs);
}

void XblC29Loader::sendSetFlashBankMode(unsigned timeoutMs)
{
    sendRequest({xblc29::Extended, xblc29::SetFlashBankMode, mPayload.flashBankMode}, timeoutMs,
                {"No response to set flash bank mode.", true, "No response.", true},
                [this](const Words& reply) { onSetFlashBankModeResponse(reply); });
}

void XblC29Loader::onSetFlashBankModeResponse(const Words& reply)
{
    if (reply.size() != 2 || !isExtendedReply(reply, xblc29::SetFlashBankMode))
    {
        fail("Invalid set flash bank mode response.");
        return;
    }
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

void XblC29Loader::onCommitFlashBankModeResponse(const Words& reply)
{
    if (reply.size() < 3 || !isExtendedReply(reply, xblc29::CommitFlashBankMode))
    {
        fail("Invalid commit flash bank mode response.");
        return;
    }
    if (reply[2] != 0)
    {
        fail(xblc29::statusText("Flash bank mode write failed", reply, 2));
        return;
    }
    info((boost::format("Flash bank mode committed to: %d") % mChip.getFlashBankMode()).str());
    if (mBankModeChangePending)
    {
        mBankModeChangePending = false;
        downloadHsmRuntime();
    }
    else if (mParams.mode != ModeApp)
        fail("Unsupported mode.");
    else if (mPayload.chunks.empty())
        finish();
    else
    {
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
    if (reply.size() != 2 || !isReply(reply, xblc29::GetFlashApi))
    {
        fail("Invalid get flash API response.");
        return;
    }
    report(LoaderEvent::makeFlashApiIdentified((boost::format("%X.%X") % (reply[1] >> 8) % (reply[1] & 0xFF)).str()));
    eraseNextSector(0, mParams.sectorMask, xblc29::kCommandTimeoutMs);
}

void XblC29Loader::eraseNextSector(std::uint16_t index, std::uint64_t mask, unsigned timeoutMs)
{
    if (mask == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        programFirstBlock();
        return;
    }
    while ((mask & 1) == 0)
    {
        ++index;
        mask >>= 1;
    }
    sendRequest(xblc29::eraseWords(index), timeoutMs, {"No response to erase flash.", true, "No response.", true},
                [this, index, mask](const Words& reply) { onEraseResponse(reply, index, mask); });
}

void XblC29Loader::onEraseResponse(const Words& reply, std::uint16_t index, std::uint64_t mask)
{
    if ((reply.size() != 2 && reply.size() != 3) || !isReply(reply, xblc29::EraseSector))
    {
        fail("Invalid erase flash response.");
        return;
    }
    if (reply[1] != 0)
    {
        fail(xblc29::statusText("Flash erase error", reply, 1));
        return;
    }
    std::string tag;
    if (!mChip.getErasableSectorTag(0, index, tag))
        tag = "?";
    report(LoaderEvent::makeSomeFlashErased({tag}));
    eraseNextSector(static_cast<std::uint16_t>(index + 1), mask >> 1, xblc29::kCommandTimeoutMs);
}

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
    if ((reply.size() != 4 && reply.size() != 5) || !isReply(reply, xblc29::ProgramBlock))
    {
        fail("Invalid program flash response.");
        return;
    }
    const std::uint32_t address = xblc29::join(reply[1], reply[2]);
    if (reply[3] != 0)
    {
        if (reply.size() == 5)
            fail((boost::format("Flash program error at 0x%x: %d/%d") % address % reply[3] % reply[4]).str());
        else
            fail((boost::format("Flash program error at 0x%x: %d") % address % reply[3]).str());
        return;
    }
    if (address != block->first)
    {
        fail((boost::format("Address out of sequence (got response to 0x%x instead of 0x%x).") % address %
              block->first)
                 .str());
        return;
    }
    ++mProgrammedBlocks;
    mProgress = static_cast<double>(mProgrammedBlocks) / static_cast<double>(mPayload.blocks.size());
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(block->first), block->second.size()));
    programNextBlock(std::next(block), kProgramTimeoutMs);
}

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

void XblC29Loader::sendActivateHsmRuntime(unsigned timeoutMs)
{
    const std::string revision =
        mParams.hsmrtSwrv == 0
            ? std::string("the revision of this container's HSM runtime")
            : (boost::format("%1%, the revision of this container's HSM runtime (dared-cp --hsmrt-swrv)") %
               mParams.hsmrtSwrv)
                  .str();
    const std::string noResponse =
        (boost::format("No response to activate HSMrt. Check that the keyset is the one the device was provisioned "
                       "with, and that the device's HSM runtime minimum software revision is not above %1%; after a "
                       "failed load, power-cycle the device and load again.") %
         revision)
            .str();
    sendRequest({xblc29::Extended, xblc29::ActivateHsmRuntime, xblc29::high(mParams.hsmRtBaseAddr),
                 xblc29::low(mParams.hsmRtBaseAddr)},
                timeoutMs, {noResponse, false, "No response.", true},
                [this](const Words& reply) { onActivateHsmRuntimeResponse(reply); });
}

void XblC29Loader::onActivateHsmRuntimeResponse(const Words& reply)
{
    if (reply.size() < 4 || !isExtendedReply(reply, xblc29::ActivateHsmRuntime))
    {
        fail("Invalid activate HSMrt response.");
        return;
    }
    if (reply[2] != 0 || reply.size() < 7)
    {
        fail((boost::format("activate HSMrt failed: %d/%d") % reply[2] % reply[3]).str());
        return;
    }
    info(xblc29::hsmRuntimeText(reply));

    bool otherDomain = false;
    for (const auto& name : mParams.activeDomains)
        otherDomain = otherDomain || name != "HSM";
    if (mParams.topMode == ModeCp && otherDomain)
    {
        if (reply.size() < 10)
        {
            fail("The flasher in this container does not report the flash bank mode; rebuild the container with "
                 "this version of Torvex.");
            return;
        }
        if (reply[9] == 3 && (reply[8] & 1) == 0)
        {
            fail("The committed flash bank mode could not be determined because the HSM runtime did not establish "
                 "it; power-cycle the device before retrying.");
            return;
        }
        const int deviceMode = xblc29::bankModeFromCode(reply[7]);
        if (deviceMode != static_cast<int>(mPayload.flashBankMode))
        {
            fail((boost::format("Flash bank mode mismatch for code provisioning: the device is in bank mode %1%, the "
                                "target in bank mode %2%; power-cycle the device before retrying.") %
                  deviceMode % mPayload.flashBankMode)
                     .str());
            return;
        }
    }
    finish(Completed, LoaderEvent::makeApplicationLaunched());
}

void XblC29Loader::sendWriteKeys(unsigned timeoutMs, KeyWriterModes mode)
{
    info(mode == DryRun ? "Initiating key programming dry-run..." : "Committing keys...");
    sendRequest({xblc29::Extended, xblc29::WriteKeys, xblc29::high(mParams.hsmRtBufAddr),
                 xblc29::low(mParams.hsmRtBufAddr), static_cast<std::uint16_t>(mPayload.byteCount), mode},
                timeoutMs, {"No response to write keys.", true, "No response.", true},
                [this](const Words& reply) { onWriteKeysResponse(reply); });
}

void XblC29Loader::onWriteKeysResponse(const Words& reply)
{
    if (reply.size() < 4 || !isExtendedReply(reply, xblc29::WriteKeys))
    {
        fail("Invalid write keys response.");
        return;
    }
    if (reply[2] != 0 || reply.size() < 5)
    {
        fail((boost::format("OTP-KW operation error: %d/%d") % reply[2] % reply[3]).str());
        return;
    }
    const std::uint32_t error = xblc29::join(reply[3], reply[4]);
    if (error != 0)
    {
        fail(xblc29::otpKwErrorText(error));
        return;
    }
    info("OTP-KW operation completed successfully.");
    finish();
}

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
             if (isAborted(code))
             {
                 canceled();
                 return;
             }
             // The device resets as it takes the command, so a failed send still ends a programmed run.
             finish(Completed, LoaderEvent::makeApplicationLaunched());
         });
}
