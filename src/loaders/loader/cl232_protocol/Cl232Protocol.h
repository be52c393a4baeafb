#pragma once

#include "target_access/TargetAccess.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The request and reply language of the CL232 flash kernel. A payload is a sequence of 16-bit words, high
// byte first; word 0 is the command code, and a reply repeats it unchanged.
namespace cl232 {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<unsigned char>;

enum Command : std::uint16_t
{
    Ping = 0x00D0,
    EraseSector = 0x00D1,
    ProgramShort = 0x00D2, // 16-bit block address
    SecurityAccess = 0x00D4,
    ProgramLong = 0x00D5, // 32-bit block address
    GetChipId = 0x00D6,
    GetFlashApi = 0x00D7,
    ChangeBaudRate = 0x00D9,
    GetProgramBufInfo = 0x00DA,
    ProgramFromBuffer = 0x00DB, // the block already sits in the kernel's program buffer
};

// How one command travels and what its failures say.
struct CommandRules
{
    unsigned timeoutMs;
    unsigned attempts;
    const char* noReply; // after the last time-out
    bool noReplyIsLink;
    const char* otherError; // any other transport error
    bool otherErrorIsLink;
    const char* invalidReply;
};

const CommandRules& rulesOf(Command command);

inline constexpr unsigned char kHostAddress = 0;
inline constexpr unsigned char kDefaultTargetAddress = 1;
// The most answer bytes of a target-access module that a security request carries.
inline constexpr unsigned kAccessBytes = 16;
// The erase request names a sector by one bit of a 16-bit word.
inline constexpr unsigned kErasableSectors = 16;

Words baudRateRequest(std::uint32_t rate);
// [0xD1, 1 << sector]; only sectors below kErasableSectors have a bit.
Words eraseRequest(unsigned sector);
// Moves `sector` up to the lowest set bit of `remaining`, shifting `remaining` alike: the next sector of
// the mask to erase. `remaining` is not 0.
void skipToNextSector(unsigned& sector, std::uint32_t& remaining);
// [0xD2, address, data] up to 0xFFFF, else [0xD5, address high, address low, data]; byte 2i is the high
// byte of data word i (blocks hold whole words).
Words programRequest(std::uint32_t address, const std::vector<std::uint8_t>& block);
Command programCommand(std::uint32_t address);
// 0x00 0xD4, then what the module answers to an empty challenge: 16 zero bytes when it leaves the length
// alone (a challenge module), its key bytes otherwise. The module's result is not looked at.
Bytes securityRequest(TargetAccess& access);
// The same request, or nothing when the module reports that it has no answer.
std::optional<Bytes> checkedSecurityRequest(TargetAccess& access);
// [0xDB, address high, address low, data word count, CRC-16/CCITT-FALSE of the data words' bytes].
Words bufferProgramRequest(std::uint32_t address, std::uint16_t wordCount, std::uint16_t crc);

// The reply checks: nothing when the reply passes, else the failure text (an ordinary error).
std::optional<std::string> checkPing(const Words& reply);
// `rate` is the rate the kernel switched to.
std::optional<std::string> checkBaudRate(const Words& reply, std::uint32_t& rate);
// `id` as "0x%X", `revision` in decimal.
std::optional<std::string> checkChipId(const Words& reply, std::string& id, std::string& revision);
std::optional<std::string> checkSecurity(const Words& reply);
// `version` as "%X.%X", high byte first.
std::optional<std::string> checkFlashApi(const Words& reply, std::string& version);
std::optional<std::string> checkErase(const Words& reply);
// Exactly [0xDA, address high, address low, size in words]; size 0: the kernel has no program buffer.
std::optional<std::string> checkProgramBufInfo(const Words& reply, std::uint32_t& address, std::uint16_t& words);
// The status first, then the address the kernel wrote against the block's.
std::optional<std::string> checkProgram(Command command, std::uint32_t address, const Words& reply);
// The reply to a block programmed through a debug probe's mailbox: 0xD2 as checkProgram; 0xD5 and 0xDB
// (at least 4 words) compare the address first ("Address out of sequence."), then the status.
std::optional<std::string> checkMailboxProgram(Command command, std::uint32_t address, const Words& reply);

} // namespace cl232
