/*
 * Encodes CL232 requests, keeps each command's timing and failure texts in one table, and judges
 * the replies. Nothing is remembered between calls, so the order of commands is up to the caller.
 * A check tests the length and the command code before it reads any further word, and only then
 * writes decoded fields to its reference parameters; a refused reply leaves them as they were.
 * Values of 32 bits are split and joined high word first.
 */
#include "loaders/loader/cl232_protocol/Cl232Protocol.h"

#include <boost/format.hpp>

#include <algorithm>
#include <array>

namespace cl232 {

namespace {

// Forty tries of 250 ms add up to 10 s of waiting before the ping counts as unanswered.
constexpr CommandRules kPing{250, 40, "No response to ping.", true, "No response.", true, "Invalid ping response."};
// The baud change has one attempt, and its silence is no link error: the kernel may already listen at
// the new rate.
constexpr CommandRules kBaudRate{200,   1,     "Baudrate change request failed.", false, "Baudrate change request failed.",
                                 false, "Invalid request baudrate change response."};
constexpr CommandRules kChipId{200,  1,    "No response to get chip ID.", true, "No response.",
                               true, "Invalid get chip ID response."};
// The "denied" text has two users: the exchange, for a transport error other than silence, and
// checkSecurity, for a reply with a nonzero status.
constexpr CommandRules kSecurity{200,   1,     "Security access no response.", true, "Security access denied.",
                                 false, "Invalid security access response."};
constexpr CommandRules kProgramBufInfo{200,  1,    "No response to get program buf info.", true, "No response.",
                                       true, "Invalid get program buf info response."};
constexpr CommandRules kFlashApi{200,  1,    "No response to get flash API.", true, "No response.",
                                 true, "Invalid get flash API response."};
constexpr CommandRules kErase{5000, 2,    "No response to erase flash.", true, "No response.",
                              true, "Invalid erase flash response."};
constexpr CommandRules kProgram{1000, 2,    "No response to program flash.", true, "No response.",
                                true, "Invalid program flash response."};

// The empty test must come first, as reply[0] does not exist in an empty reply; checkPing has no
// size test of its own and depends on it.
bool hasCode(const Words& reply, Command command)
{
    return !reply.empty() && reply[0] == command;
}

std::optional<std::string> invalid(Command command)
{
    return std::string(rulesOf(command).invalidReply);
}

} // namespace

const CommandRules& rulesOf(Command command)
{
    switch (command)
    {
    case Ping:
        return kPing;
    case ChangeBaudRate:
        return kBaudRate;
    case GetChipId:
        return kChipId;
    case SecurityAccess:
        return kSecurity;
    case GetFlashApi:
        return kFlashApi;
    case EraseSector:
        return kErase;
    case GetProgramBufInfo:
        return kProgramBufInfo;
    case ProgramShort:
    case ProgramLong:
    case ProgramFromBuffer:
        break;
    }
    // The three program codes share this row. A value outside the enumeration, possible because a
    // caller may cast a raw word to Command, ends up here too.
    return kProgram;
}

Words baudRateRequest(std::uint32_t rate)
{
    // The second cast keeps just the low 16 bits: 115200 is 0x1C200 and becomes [0xD9, 0x0001,
    // 0xC200].
    return {ChangeBaudRate, static_cast<std::uint16_t>(rate >> 16), static_cast<std::uint16_t>(rate)};
}

Words eraseRequest(unsigned sector)
{
    // Sector 3 gives 0x0008. From sector 16 on the word is 0, which names no sector; the test also
    // keeps the shift count within the width of the integer.
    return {EraseSector, static_cast<std::uint16_t>(sector < kErasableSectors ? 1u << sector : 0u)};
}

void skipToNextSector(unsigned& sector, std::uint32_t& remaining)
{
    // Sector 1 with remaining 0b100 takes two shifts and ends as sector 3 with remaining 1. A
    // remaining of 0 has no set bit to stop at and would loop forever, so callers test for it
    // first.
    while (!(remaining & 1))
    {
        remaining >>= 1;
        ++sector;
    }
}

Command programCommand(std::uint32_t address)
{
    // The start address alone decides: a block at 0xFFFF is still short, one at 0x10000 is long.
    return address > 0xFFFF ? ProgramLong : ProgramShort;
}

Words programRequest(std::uint32_t address, const std::vector<std::uint8_t>& block)
{
    Words words;
    // Room for the code and two address words, so even the long form grows without a reallocation.
    words.reserve(3 + block.size() / 2);
    const Command command = programCommand(address);
    words.push_back(command);
    if (command == ProgramLong)
        words.push_back(static_cast<std::uint16_t>(address >> 16));
    words.push_back(static_cast<std::uint16_t>(address));
    // Bytes 0x12 0x34 become the word 0x1234. The bound on i + 1 keeps both bytes of a pair inside
    // the block.
    for (std::size_t i = 0; i + 1 < block.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(block[i] << 8 | block[i + 1]));
    return words;
}

namespace {

// Builds the request whether or not the module answered and passes the module's result out in
// `answered`, so the two public builders differ only in whether they heed it.
Bytes askSecurity(TargetAccess& access, bool& answered)
{
    std::array<unsigned char, kAccessBytes> answer{};
    unsigned length = kAccessBytes;
    answered = access.getChallengeResponse(nullptr, 0, kAccessBytes, answer.data(), &length);
    // The length serves as an iterator offset below, so it may not exceed the array: a module that
    // reports 20 still contributes 16 bytes.
    length = std::min(length, kAccessBytes);
    // Assembled as bytes rather than Words because the answer may have an odd length; the leading
    // 0x00 is the high byte of the command word.
    Bytes request{0x00, static_cast<unsigned char>(SecurityAccess)};
    request.insert(request.end(), answer.begin(), answer.begin() + length);
    return request;
}

} // namespace

Bytes securityRequest(TargetAccess& access)
{
    bool answered = false;
    return askSecurity(access, answered);
}

std::optional<Bytes> checkedSecurityRequest(TargetAccess& access)
{
    bool answered = false;
    Bytes request = askSecurity(access, answered);
    if (!answered)
        return std::nullopt;
    return request;
}

Words bufferProgramRequest(std::uint32_t address, std::uint16_t wordCount, std::uint16_t crc)
{
    return {ProgramFromBuffer, static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address),
            wordCount, crc};
}

std::optional<std::string> checkPing(const Words& reply)
{
    // No length is demanded here, unlike in the other checks: words after the code are accepted.
    if (!hasCode(reply, Ping))
        return invalid(Ping);
    return std::nullopt;
}

std::optional<std::string> checkBaudRate(const Words& reply, std::uint32_t& rate)
{
    if (reply.size() != 3 || !hasCode(reply, ChangeBaudRate))
        return invalid(ChangeBaudRate);
    // The high word is widened before the shift. Left as 16 bits it would be promoted to int, and
    // a value from 0x8000 up would run into the sign bit.
    rate = std::uint32_t{reply[1]} << 16 | reply[2];
    return std::nullopt;
}

std::optional<std::string> checkChipId(const Words& reply, std::string& id, std::string& revision)
{
    if (reply.size() != 3 || !hasCode(reply, GetChipId))
        return invalid(GetChipId);
    // The reply [0xD6, 0x0A0B, 3] yields the id "0xA0B", without padding, and the revision "3".
    id = (boost::format("0x%X") % reply[1]).str();
    revision = (boost::format("%1%") % reply[2]).str();
    return std::nullopt;
}

std::optional<std::string> checkSecurity(const Words& reply)
{
    if (reply.size() != 2 || !hasCode(reply, SecurityAccess))
        return invalid(SecurityAccess);
    // The kernel's reason is not shown: granted or denied is all it tells.
    if (reply[1] != 0)
        return std::string(rulesOf(SecurityAccess).otherError);
    return std::nullopt;
}

std::optional<std::string> checkFlashApi(const Words& reply, std::string& version)
{
    if (reply.size() != 2 || !hasCode(reply, GetFlashApi))
        return invalid(GetFlashApi);
    // Both halves are printed in hexadecimal without leading zeros: 0x0210 gives "2.10" and 0x0201
    // gives "2.1".
    version = (boost::format("%X.%X") % (reply[1] >> 8) % (reply[1] & 0xFF)).str();
    return std::nullopt;
}

std::optional<std::string> checkErase(const Words& reply)
{
    if (reply.size() != 2 || !hasCode(reply, EraseSector))
        return invalid(EraseSector);
    // The status appears in decimal, so 0x0010 reads "Flash erase error: 16".
    if (reply[1] != 0)
        return (boost::format("Flash erase error: %1%") % reply[1]).str();
    return std::nullopt;
}

std::optional<std::string> checkProgramBufInfo(const Words& reply, std::uint32_t& address, std::uint16_t& words)
{
    if (reply.size() != 4 || !hasCode(reply, GetProgramBufInfo))
        return invalid(GetProgramBufInfo);
    address = std::uint32_t{reply[1]} << 16 | reply[2];
    words = reply[3];
    return std::nullopt;
}

std::optional<std::string> checkProgram(Command command, std::uint32_t address, const Words& reply)
{
    const bool isLong = command == ProgramLong;
    // A long reply has two address words before the status, a short one has one. The size test
    // below asks for a minimum, so additional words do not fail the reply.
    const std::size_t statusIndex = isLong ? 3 : 2;
    if (reply.size() < statusIndex + 1 || !hasCode(reply, command))
        return invalid(command);
    // [0xD5, 0x0001, 0x2000, 0] gives 0x12000 with status 0.
    const std::uint32_t replied = isLong ? std::uint32_t{reply[1]} << 16 | reply[2] : reply[1];
    const std::uint16_t status = reply[statusIndex];
    if (status != 0)
        return (boost::format("Flash program error at 0x%x: %d") % replied % status).str();
    // A good status is not enough: a reply about another address would otherwise count as
    // confirmation of this block.
    if (replied != address)
    {
        if (!isLong)
            return std::string("Address out of sequence.");
        return (boost::format("Address out of sequence (got response to 0x%x instead of 0x%x).") % replied % address)
            .str();
    }
    return std::nullopt;
}

std::optional<std::string> checkMailboxProgram(Command command, std::uint32_t address, const Words& reply)
{
    if (command == ProgramShort)
        return checkProgram(command, address, reply);
    if (reply.size() < 4 || !hasCode(reply, command))
        return invalid(command);
    const std::uint32_t replied = std::uint32_t{reply[1]} << 16 | reply[2];
    if (replied != address)
        return std::string("Address out of sequence.");
    // The address has matched by now, so this text names the requested block, whereas checkProgram
    // names whatever address the kernel sent.
    if (reply[3] != 0)
        return (boost::format("Flash program error at 0x%x: %d") % replied % reply[3]).str();
    return std::nullopt;
}

} // namespace cl232
