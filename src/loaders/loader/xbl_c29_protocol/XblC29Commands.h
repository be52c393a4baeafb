#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The words of the C29 flasher kernel's requests and the texts made from its replies. A request is a
// sequence of 16-bit words, high byte first; every 0x3D request carries a sub-code and is answered by 0x7D
// with that sub-code repeated.
namespace xblc29 {

using Words = std::vector<std::uint16_t>;

enum Command : std::uint16_t
{
    ChangeBaudRate = 0x01,
    GetChipId = 0x04,
    Reset = 0x11,
    GetFlashApi = 0x20,
    EraseSector = 0x21,
    ProgramBlock = 0x23,
    GetProgramBufferInfo = 0x24,
    ProgramFromBuffer = 0x25,
    GetLongProgramSize = 0x26,
    Extended = 0x3D,
    Ping = 0x3E,
};

enum ExtendedCommand : std::uint16_t
{
    GetChipConfig = 1,
    SetFlashBankMode = 2,
    CommitFlashBankMode = 3,
    ActivateHsmRuntime = 4,
    WriteKeys = 5,
    ProcessCertificate = 6,
    ProgramData = 7,
    Verify = 8,
    ProgramSecurityConfig = 9,
};

// Time allowed for the reply to a command that neither programs nor runs on the security module.
inline constexpr unsigned kCommandTimeoutMs = 1000;

inline constexpr std::uint16_t kReplyOffset = 0x40;
inline constexpr std::uint16_t kExtendedReply = Extended + kReplyOffset;

inline std::uint16_t high(std::uint32_t value) { return static_cast<std::uint16_t>(value >> 16); }
inline std::uint16_t low(std::uint32_t value) { return static_cast<std::uint16_t>(value); }
inline std::uint32_t join(std::uint16_t high, std::uint16_t low) { return std::uint32_t{high} << 16 | low; }

// [0x21, 2^index in 16-bit groups, low group first: two groups, three from sector 32, four from 48].
Words eraseWords(std::uint16_t index);
// Moves `index` up to the lowest set bit of `mask`, shifting `mask` alike: the next sector to erase.
// `mask` is not 0.
void skipToNextSector(std::uint16_t& index, std::uint64_t& mask);
// [0x23, address high, low, bytes two by two, the earlier byte high]; an odd last byte goes with 0xFF.
Words programBlockWords(std::uint32_t address, const std::vector<std::uint8_t>& block);
// Bytes a chunk segment carries for a packet length in words.
std::size_t segmentBytes(std::uint16_t packetLength);
// [0x23, (buffer + offset) high, low, `count` bytes from `offset` two by two]; an odd last byte goes with
// 0x00.
Words chunkSegmentWords(std::uint32_t buffer, const std::vector<std::uint8_t>& chunk, std::size_t offset,
                        std::size_t count);

// [0x3D, 4, base high, low]: starts the HSM runtime programmed at `base`.
Words activateHsmRuntimeWords(std::uint32_t base);
// [0x3D, 5, buffer high, low, byte count, `mode`]: writes the keys in the HSM runtime's buffer.
Words writeKeysWords(std::uint32_t buffer, std::uint16_t byteCount, std::uint16_t mode);
// [0x3D, `subCode`, buffer high, low, length]: has the HSM runtime take a chunk from its buffer.
Words chunkCommandWords(std::uint16_t subCode, std::uint32_t buffer, std::uint16_t length);

// Flash bank modes 0 to 3 from the codes 3, 6, 9 and 12; -1 for any other code.
int bankModeFromCode(std::uint16_t code);

// "<what>: status" or, with a detail word after the status, "<what>: status/detail".
std::string statusText(const char* what, const Words& reply, std::size_t statusIndex);

// The launch report of an HSM runtime from an activation reply of at least 7 words.
std::string hsmRuntimeText(const Words& reply);

// The OTP-KW error code and its phase, module, stage and customer key extension fields.
std::string otpKwErrorText(std::uint32_t code);

} // namespace xblc29
