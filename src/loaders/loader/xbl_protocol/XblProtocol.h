#pragma once

#include "comm/units/NetDataUnit.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The request and reply language of the XBL boot-loader kernel on C2000 devices. A payload is a sequence of
// 16-bit words, high byte first; word 0 is the command code and a reply carries the code + 0x40.
namespace xbl {

enum Command : std::uint16_t
{
    ChangeBaudRate = 0x01,
    GetChallenge = 0x02,
    SendKey = 0x03,
    GetChipId = 0x04,
    SecurityProbe = 0x05,
    Branch = 0x10,
    RunStep = 0x11,
    GetFlashApi = 0x20,
    EraseSector = 0x21,
    ProgramFlash = 0x23,
    GetLongProgramSize = 0x26,
    Ping = 0x3E,
};

inline constexpr std::uint16_t kReplyOffset = 0x40;
inline constexpr std::uint16_t kNegativeReply = 0x7F;
// The reason a kernel gives for a command it does not know.
inline constexpr std::uint16_t kNotSupported = 0x11;
inline constexpr std::uint16_t kRunStepVerify = 2;
inline constexpr std::uint16_t kRunStepReset = 1;
// Parameter messages go to the packet adapter under this address.
inline constexpr unsigned char kPacketAdapterAddress = 15;
inline constexpr unsigned char kHostAddress = 0;

constexpr std::uint16_t replyCode(Command command)
{
    return static_cast<std::uint16_t>(command + kReplyOffset);
}

// What an exchange does with a received unit.
enum class ReplyKind
{
    Reply,    // goes to the reply handler
    Skip,     // no reply (an echo of the request, or empty): wait on
    Negative, // the target refused the command: the job fails with words 1 and 2
};

// A negative reply to the long program size request (command not supported) is that command's reply, unless
// `longSizeRefusalIsReply` is false: a kernel reached through a probe's mailbox is never asked for it.
ReplyKind classifyReply(const std::vector<std::uint16_t>& words, bool longSizeRefusalIsReply = true);

// A request unit of words to `target`.
boost::shared_ptr<NetDataUnit> request(std::vector<std::uint16_t> words, unsigned char target);
// A request unit of bytes (the key message).
boost::shared_ptr<NetDataUnit> requestBytes(std::vector<unsigned char> bytes, unsigned char target);
// A parameter message for the packet adapter: {"param":name, "value":value} as the kernel's peers spell it.
boost::shared_ptr<NetDataUnit> parameterMessage(const std::string& json);
std::string parameterJson(const std::string& name, std::uint32_t value);

// [0x21, the 64-bit value 2^sector in 16-bit groups, low group first: always two, then up to the one with
// the bit].
std::vector<std::uint16_t> eraseRequest(unsigned sector);
// [0x05, otp mask, mask low group first: two groups, then the groups above while higher bits are set].
std::vector<std::uint16_t> securityProbeRequest(std::uint16_t otpMask, std::uint64_t sectorMask);
// [0x23, address high, address low, data words]; byte 2i is the high byte of word i, an odd last byte is
// not sent (the loader refuses such images).
std::vector<std::uint16_t> programRequest(std::uint32_t address, const std::vector<std::uint8_t>& block);
// A block as the kernel's words: byte 2i is the high byte of word i, an odd last byte is not carried.
std::vector<std::uint16_t> blockWords(const std::vector<std::uint8_t>& block);
// CRC-16/CCITT-FALSE over the bytes of a block's words, in the order they are carried.
std::uint16_t blockCrc(const std::vector<std::uint8_t>& block);
// The zone texts of a security probe reply's flags: the zone text when bits 0 to 2 say anything, then the
// password-lock text.
std::vector<std::string> securityZoneTexts(std::uint16_t flags);
// The reply checks the XBL loaders share: nothing when the reply passes, else the failure text.
// [0x43, status]: status 0 grants access.
std::optional<std::string> checkKeyReply(const std::vector<std::uint16_t>& reply);
// [0x61, status] or [0x61, status, detail]: status 0 is erased.
std::optional<std::string> checkEraseReply(const std::vector<std::uint16_t>& reply);
// [0x51, 2, result]: result 0 is a verified image.
std::optional<std::string> checkVerifyReply(const std::vector<std::uint16_t>& reply);

// The program block length in words for the kernel's long program size n: ((n - 2) / 16) * 16, 0 below 18.
unsigned repacketizedWords(std::uint16_t size);

} // namespace xbl
