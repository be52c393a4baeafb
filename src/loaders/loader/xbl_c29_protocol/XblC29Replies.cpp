/*
 * Judges the 16-bit words of a reply and turns them into a verdict, a decision or a text, without
 * sending anything or keeping state between calls. The judges check that a word is present before
 * they read it, then look at the status, and only then at the values behind it. Those that return
 * an optional text give nothing on success and the text of the failure otherwise. The choice of
 * the next stage works differently: it takes facts already gathered about the device and the job,
 * and the order of its tests decides which answer wins.
 */
#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"

#include "loaders/loader/xbl_c29_protocol/XblC29Preparation.h"

#include <boost/format.hpp>

namespace xblc29 {

namespace {

// Upper-case digits without leading zeros: 0x1a2b gives "0x1A2B", and 0 gives "0x0".
std::string hexId(std::uint32_t id)
{
    return (boost::format("0x%X") % id).str();
}

} // namespace

bool isReply(const Words& reply, std::uint16_t command)
{
    // The sum is wider than 16 bits, so a large command cannot wrap round to a small reply word.
    // Command 0x01 is answered by 0x41.
    return !reply.empty() && reply[0] == command + kReplyOffset;
}

bool isExtendedReply(const Words& reply, std::uint16_t subCode)
{
    // Word 0 is the same for every extended answer, so the repeated sub-code is what ties a reply
    // to its request.
    return reply.size() >= 2 && reply[0] == kExtendedReply && reply[1] == subCode;
}

ChipIdVerdict judgeChipId(const Words& reply, const ChipDef& chip, std::uint32_t minRevId, std::int32_t topMode)
{
    ChipIdVerdict verdict;
    // A reply of another command or length leaves the verdict at its default kind, Invalid.
    if (!isReply(reply, GetChipId) || (reply.size() != 3 && reply.size() != 7))
        return verdict;
    if (reply.size() == 3)
    {
        // The short form carries one word each for part and revision, and neither is held against
        // the chip or minRevId. Words 1 and 2 of 0x12 and 1 give id "0x12" and revision "1".
        verdict.kind = reply[1] != 0 || reply[2] != 0 ? ChipIdVerdict::Identified : ChipIdVerdict::Anonymous;
        verdict.id = hexId(reply[1]);
        verdict.revision = std::to_string(reply[2]);
        return verdict;
    }
    // Tested before words 3 to 6 are used, since they hold no identity to judge in this case.
    if (reply[2] != 0)
    {
        verdict.kind = ChipIdVerdict::UnsupportedRevision;
        verdict.text = "Unsupported chip revision.";
        return verdict;
    }
    const std::uint32_t id = join(reply[3], reply[4]);
    const std::uint32_t revision = join(reply[5], reply[6]);
    // Set ahead of both checks so that either early return already carries the refusal; it is
    // replaced only once part and revision have passed.
    verdict.kind = ChipIdVerdict::Refused;
    if (!chip.checkPartId(id, verdict.text))
        return verdict;
    // A revision equal to the minimum passes, and a minimum of 0 refuses none because both values
    // are unsigned. The top mode changes only the wording, not the check.
    if (revision < minRevId)
    {
        const char* const text =
            topMode == Kinds::ModeKp
                ? "The device reports silicon revision ID %1%, and key provisioning requires revision ID %2% or "
                  "later because Torvex cannot program a key-provisioned device of an earlier revision."
                : "The device reports silicon revision ID %1%, and the HSM runtime this target uses requires "
                  "revision ID %2% or later.";
        verdict.text = (boost::format(text) % revision % minRevId).str();
        return verdict;
    }
    // Drops whatever the part check may have put there, so an accepted chip carries no refusal
    // text.
    verdict.text.clear();
    // One nonzero value is enough to identify the device. The id and revision texts are filled in
    // for an anonymous one too, as "0x0" and "0".
    verdict.kind = id != 0 || revision != 0 ? ChipIdVerdict::Identified : ChipIdVerdict::Anonymous;
    verdict.id = hexId(id);
    verdict.revision = std::to_string(revision);
    return verdict;
}

std::string deviceConfigurationText(std::uint16_t bankModeCode, std::uint16_t securityState, std::int32_t topMode)
{
    std::string value;
    std::string state;
    // The bank mode code is not looked at in this state, so the report says why there is no number
    // instead of decoding it.
    if (securityState == kSecurityHsKp)
    {
        value = topMode == Kinds::ModeCp ? "set by the HSM runtime" : "not readable in HS-KP";
        state = "HS-KP";
    }
    else
    {
        // A code that names no mode comes back negative and is shown raw, so an unknown 0x1f reads
        // "Unknown (0x1f)".
        const int mode = bankModeFromCode(bankModeCode);
        value = mode >= 0 ? std::to_string(mode) : (boost::format("Unknown (0x%x)") % bankModeCode).str();
        state = securityState == kSecurityHsFs ? "HS-FS" : "HS-SE";
    }
    return "Device configuration:\n- Active flash bank mode: " + value + "\n- Security state: " + state + "\n";
}

// Works as a table read from top to bottom: the first row that matches returns, so narrower rows
// must stay above the general ones they overlap. Application jobs are settled completely in the
// first branch, and the later rows see only the other top modes.
ChipConfigDecision decideAfterChipConfig(const ChipConfigFacts& facts)
{
    using Decision = ChipConfigDecision;
    const bool hsFs = facts.securityState == kSecurityHsFs;
    const bool bankModeMatches = facts.deviceBankMode >= 0 && facts.deviceBankMode == int{facts.flashBankMode};
    const char* const mismatch = "Flash bank mode mismatch for security configuration programming.";
    // The path of an application image with its security configurations.
    const auto appPath = [&]() -> Decision {
        // Only a job with chunks and no blocks goes straight to the security configuration. With
        // blocks present, or with neither, the bank mode is set first.
        if (!facts.blocks && facts.chunks)
            return {Decision::SecurityConfiguration, "Starting security configuration programming (unsecure device)..."};
        return {Decision::SetBankMode, ""};
    };
    const Decision hsmRuntime{Decision::DownloadHsmRuntime, "Downloading HSMrt..."};

    if (facts.topMode == Kinds::ModeApp)
    {
        if (!hsFs)
            return {Decision::Fail, "DFU not possible on a secured device."};
        // A bank mode mismatch is fatal only when there are chunks to program. Without them the
        // job goes on to set the mode.
        if (facts.mode == Kinds::ModeApp)
            return facts.chunks && !bankModeMatches ? Decision{Decision::Fail, mismatch} : appPath();
        if (facts.mode == Kinds::ModeHsmRt)
            return hsmRuntime;
        return {Decision::SetBankMode, ""};
    }

    // Starting from "not empty" makes a chip without such regions count as incomplete; the loop
    // alone would leave the flag true. With regions A and B and only A active, the result is
    // false.
    bool seccfgComplete = !facts.seccfgNames.empty();
    for (const auto& name : facts.seccfgNames)
        seccfgComplete = seccfgComplete && facts.activeDomains.count(name) != 0;

    if (facts.topMode == Kinds::ModeCp && hsFs)
        return {Decision::Fail,
                "The device reports HS-FS, and code provisioning requires a key-provisioned device: an HS-FS device "
                "is programmed with dared, whose --seccfg option carries the security configuration, and a device "
                "key provisioned since its last power cycle reports HS-FS until the next one."};
    if (facts.mode == Kinds::ModeApp && facts.chunks && !bankModeMatches)
        return {Decision::Fail, mismatch};
    // Stands before the HS-KP row, so a key-provisioned device asked to take keys again gets this
    // text and not the one about missing security configurations.
    if (!hsFs && facts.activeDomains.count("KEYS") != 0)
        return {Decision::Fail, "Device is already key provisioned."};
    // Every region must be active in the job. An empty list gets its own text, because the second
    // one would have no regions to name.
    if (facts.securityState == kSecurityHsKp && !seccfgComplete)
    {
        if (facts.seccfgNames.empty())
            return {Decision::Fail,
                    "A device in HS-KP accepts the HSM flash image once its security configuration has taken it to "
                    "HS-SE: load a CPU target's security configuration and power-cycle the device first."};
        return {Decision::Fail, (boost::format("A device in HS-KP accepts code provisioning only together with the "
                                               "%1% security configurations.") %
                                 regionLabel(facts.seccfgNames))
                                    .str()};
    }
    // Must come before the plain runtime download, which would otherwise take this case. An
    // unknown device mode counts as a mismatch here as well. With the device in mode 0 and a
    // target mode of 1, the text announces a change to 1.
    if (facts.mode == Kinds::ModeHsmRt && facts.topMode == Kinds::ModeKp && hsFs && !bankModeMatches)
        return {Decision::ChangeBankMode,
                (boost::format("Changing flash bank mode to %d for key provisioning...") % facts.flashBankMode).str()};
    if (facts.mode == Kinds::ModeHsmRt)
        return hsmRuntime;
    if (facts.mode == Kinds::ModeApp)
        return appPath();
    return {Decision::SetBankMode, ""};
}

std::optional<std::string> eraseReplyFailure(const Words& reply)
{
    if ((reply.size() != 2 && reply.size() != 3) || !isReply(reply, EraseSector))
        return "Invalid erase flash response.";
    if (reply[1] != 0)
        return statusText("Flash erase error", reply, 1);
    return std::nullopt;
}

std::optional<std::string> programReplyFailure(const Words& reply, std::uint16_t command, std::uint32_t address)
{
    if ((reply.size() != 4 && reply.size() != 5) || !isReply(reply, command))
        return "Invalid program flash response.";
    const std::uint32_t replied = join(reply[1], reply[2]);
    // The status is judged before the address, so a failed write is reported at the address the
    // device names, even if that is not the expected one.
    if (reply[3] != 0)
    {
        // The second status number exists only in the five-word form, so word 4 is read only here.
        if (reply.size() == 5)
            return (boost::format("Flash program error at 0x%x: %d/%d") % replied % reply[3] % reply[4]).str();
        return (boost::format("Flash program error at 0x%x: %d") % replied % reply[3]).str();
    }
    // A good status for another address is still a failure. If 0x10000000 was sent and 0x10000200
    // is answered, the text names both.
    if (replied != address)
        return (boost::format("Address out of sequence (got response to 0x%x instead of 0x%x).") % replied % address)
            .str();
    return std::nullopt;
}

std::optional<std::string> activationFailure(const Words& reply)
{
    if (reply.size() < 4 || !isExtendedReply(reply, ActivateHsmRuntime))
        return "Invalid activate HSMrt response.";
    // A zero status in a reply shorter than seven words also fails: status 0 followed by 5 gives
    // "activate HSMrt failed: 0/5".
    if (reply[2] != 0 || reply.size() < 7)
        return (boost::format("activate HSMrt failed: %d/%d") % reply[2] % reply[3]).str();
    return std::nullopt;
}

std::string pingNoReplyText(std::int32_t windowMs, std::int32_t attempts, std::int32_t spacingMs)
{
    return (boost::format("No response to ping. The flasher was downloaded but did not answer within %1% ms (%2% "
                          "attempts, %3% ms apart), so the device booted and accepted the download but the flasher "
                          "did not start or could not reply.") %
            windowMs % attempts % spacingMs)
        .str();
}

std::string activationNoReplyText(std::uint32_t hsmrtSwrv)
{
    const std::string revision =
        hsmrtSwrv == 0 ? std::string("the revision of this container's HSM runtime")
                       : (boost::format("%1%, the revision of this container's HSM runtime (dared-cp --hsmrt-swrv)") %
                          hsmrtSwrv)
                             .str();
    return (boost::format("No response to activate HSMrt. Check that the keyset is the one the device was "
                          "provisioned with, and that the device's HSM runtime minimum software revision is not above "
                          "%1%; after a failed load, power-cycle the device and load again.") %
            revision)
        .str();
}

std::optional<std::string> activationBankModeFailure(const Words& reply, const std::set<std::string>& activeDomains,
                                                     std::uint16_t flashBankMode)
{
    // With no active domain, or with "HSM" alone, the flag stays false and the reply is not
    // examined at all.
    bool otherDomain = false;
    for (const auto& name : activeDomains)
        otherDomain = otherDomain || name != "HSM";
    if (!otherDomain)
        return std::nullopt;
    // Guards the reads of words 7 to 9 below; the activation judge accepts replies from seven
    // words on.
    if (reply.size() < 10)
        return "The flasher in this container does not report the flash bank mode; rebuild the container with this "
               "version of Torvex.";
    // Comes before the comparison, because the mode in word 7 means nothing when it was not
    // established. Both conditions are needed: a 3 with bit 0 of word 8 set goes on to the
    // comparison.
    if (reply[9] == 3 && (reply[8] & 1) == 0)
        return "The committed flash bank mode could not be determined because the HSM runtime did not establish it; "
               "power-cycle the device before retrying.";
    const int deviceMode = bankModeFromCode(reply[7]);
    if (deviceMode != int{flashBankMode})
        return (boost::format("Flash bank mode mismatch for code provisioning: the device is in bank mode %1%, the "
                              "target in bank mode %2%; power-cycle the device before retrying.") %
                deviceMode % flashBankMode)
            .str();
    return std::nullopt;
}

std::optional<std::string> keyWritingFailure(const Words& reply)
{
    if (reply.size() < 4 || !isExtendedReply(reply, WriteKeys))
        return "Invalid write keys response.";
    // Word 3 is a status detail here. A zero status with only four words fails too, since the
    // error code below needs word 4.
    if (reply[2] != 0 || reply.size() < 5)
        return (boost::format("OTP-KW operation error: %d/%d") % reply[2] % reply[3]).str();
    // After a good status, words 3 and 4 together form one error code, and only zero means
    // success.
    const std::uint32_t error = join(reply[3], reply[4]);
    if (error != 0)
        return otpKwErrorText(error);
    return std::nullopt;
}

std::optional<std::string> chunkReplyFailure(const Words& reply, std::uint16_t subCode, const char* invalid,
                                             const char* failed)
{
    if (reply.size() < 3 || !isExtendedReply(reply, subCode))
        return invalid;
    if (reply[2] != 0)
        return statusText(failed, reply, 2);
    return std::nullopt;
}

std::optional<std::string> commitBankModeFailure(const Words& reply)
{
    if (reply.size() < 3 || !isExtendedReply(reply, CommitFlashBankMode))
        return "Invalid commit flash bank mode response.";
    if (reply[2] != 0)
        return statusText("Flash bank mode write failed", reply, 2);
    return std::nullopt;
}

std::string bankModeCommittedText(std::uint32_t mode)
{
    return (boost::format("Flash bank mode committed to: %d") % mode).str();
}

std::string flashApiVersion(std::uint16_t word)
{
    // The low byte is not padded: 0x0123 gives "1.23", but 0x0105 gives "1.5".
    return (boost::format("%X.%X") % (word >> 8) % (word & 0xFF)).str();
}

std::string erasedSectorTag(const ChipDef& chip, std::uint16_t index)
{
    std::string tag;
    if (!chip.getErasableSectorTag(0, index, tag))
        tag = "?";
    return tag;
}

bool isCertificateRefusal(const Words& reply)
{
    // chunkReplyFailure would treat this reply as an ordinary bad status, so a caller that wants
    // the special text has to ask here first.
    return reply.size() >= 4 && isExtendedReply(reply, ProcessCertificate) && reply[2] == 1 && reply[3] == 0xFFFF;
}

} // namespace xblc29
