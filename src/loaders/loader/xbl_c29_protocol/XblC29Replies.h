#pragma once

#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "torvex/targets/ChipDef.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What both XBL-C29 loaders make of the kernel's replies before they act: each judgment gives the text
// that ends the run, or what the next stage is.
namespace xblc29 {

// The security states of a chip config reply; any other value is HS-SE.
inline constexpr std::uint16_t kSecurityHsKp = 3;
inline constexpr std::uint16_t kSecurityHsFs = 10;

// Word 0 is `command` plus 0x40.
bool isReply(const Words& reply, std::uint16_t command);
// An answer to the 0x3D request `subCode`: 0x7D and the sub-code repeated.
bool isExtendedReply(const Words& reply, std::uint16_t subCode);

// A chip ID reply of 3 or 7 words.
struct ChipIdVerdict
{
    enum Kind
    {
        Invalid,             // not a chip ID reply
        UnsupportedRevision, // word 2 of a 7-word reply is set: no identity to check
        Refused,             // the part or the revision does not fit: `text`
        Identified,          // `id` and `revision` for the TargetIdentified event
        Anonymous,           // part and revision 0
    };
    Kind kind = Invalid;
    std::string text;
    std::string id;
    std::string revision;
};
ChipIdVerdict judgeChipId(const Words& reply, const ChipDef& chip, std::uint32_t minRevId, std::int32_t topMode);

// The "Device configuration:" report of a chip config reply.
std::string deviceConfigurationText(std::uint16_t bankModeCode, std::uint16_t securityState, std::int32_t topMode);

// What the path after the chip config depends on.
struct ChipConfigFacts
{
    std::int32_t topMode;
    std::int32_t mode;
    std::uint16_t securityState;
    // -1: a code that names no bank mode, which matches none.
    int deviceBankMode;
    std::uint16_t flashBankMode;
    bool chunks;
    bool blocks;
    const std::set<std::string>& activeDomains;
    // The chip's security-configuration regions (chipSeccfgBlockNames).
    const std::vector<std::string>& seccfgNames;
};

struct ChipConfigDecision
{
    enum Action
    {
        Fail,                  // `text` ends the run
        SecurityConfiguration, // report `text`, then secure provisioning of the security configurations
        DownloadHsmRuntime,    // report `text`, then program the blocks
        SetBankMode,           // set the flash bank mode
        ChangeBankMode,        // report `text`, set the flash bank mode and commit it before the download
    };
    Action action;
    std::string text;
};
// The first matching row of the decision on the device's configuration.
ChipConfigDecision decideAfterChipConfig(const ChipConfigFacts& facts);

// A commit flash bank mode reply of at least 3 words with good status: nothing; else the text that ends
// the run.
std::optional<std::string> commitBankModeFailure(const Words& reply);
// "Flash bank mode committed to: <mode>".
std::string bankModeCommittedText(std::uint32_t mode);
// The version word of a get flash API reply as "<high byte>.<low byte>" in hex.
std::string flashApiVersion(std::uint16_t word);
// The tag of erasable sector `index` in bank 0 for the erase report; "?" when the chip names none.
std::string erasedSectorTag(const ChipDef& chip, std::uint16_t index);

// An erase reply of 2 or 3 words with good status: nothing; else the text that ends the run.
std::optional<std::string> eraseReplyFailure(const Words& reply);
// A program reply of 4 or 5 words answering `command` at `address` with good status: nothing; else the text.
std::optional<std::string> programReplyFailure(const Words& reply, std::uint16_t command, std::uint32_t address);
// An HSM runtime activation reply: "Invalid activate HSMrt response." or the failed status; nothing when it
// reports the runtime launched (hsmRuntimeText).
std::optional<std::string> activationFailure(const Words& reply);
// The failure when the flasher answers none of `attempts` pings, `spacingMs` apart within `windowMs`.
std::string pingNoReplyText(std::int32_t windowMs, std::int32_t attempts, std::int32_t spacingMs);
// The failure when an HSM runtime activation gets no reply; `hsmrtSwrv` 0 when the container names no revision.
std::string activationNoReplyText(std::uint32_t hsmrtSwrv);
// In code provisioning, the bank mode the started HSM runtime reports against the target's; checked when an
// active domain other than "HSM" is to be programmed. Nothing when it passes.
std::optional<std::string> activationBankModeFailure(const Words& reply, const std::set<std::string>& activeDomains,
                                                     std::uint16_t flashBankMode);
// A write keys reply: invalid, failed status or an OTP-KW error code; nothing when the keys were written.
std::optional<std::string> keyWritingFailure(const Words& reply);
// The certificate reply 1/65535: the certificate authenticated but the HSM did not erase the CPU's flash.
bool isCertificateRefusal(const Words& reply);
// The reply of a 0x3D chunk command `subCode` (status at word 2): `invalid` for one of another shape, the
// status text after `failed`, or nothing.
std::optional<std::string> chunkReplyFailure(const Words& reply, std::uint16_t subCode, const char* invalid,
                                             const char* failed);

} // namespace xblc29
