/*
 * Builds the kernel's requests as lists of 16-bit words and interprets its replies. The request
 * builders share one mask encoder and one byte-to-word conversion, and request or requestBytes
 * wraps a payload into an addressed unit. Received words first go through classifyReply; the check
 * functions then test the shape and status of a particular reply and return a failure text or
 * nothing.
 */
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include "image/Crc16.h"

#include <boost/format.hpp>

namespace xbl {

ReplyKind classifyReply(const std::vector<std::uint16_t>& words, bool longSizeRefusalIsReply)
{
    // A refusal is [0x7F, command, reason]. With fewer than three words it is not taken as one and
    // falls through to Reply, where a handler comparing the code word will not find its own.
    if (words.size() >= 3 && words[0] == kNegativeReply)
    {
        // The words [0x7F, 0x26, 0x11] therefore reach the step that asked for the size, which can
        // go on without it.
        if (longSizeRefusalIsReply && words[1] == GetLongProgramSize && words[2] == kNotSupported)
            return ReplyKind::Reply;
        return ReplyKind::Negative;
    }
    // The command codes are all below 0x40, so an echoed request is recognised by its first word
    // alone.
    if (words.empty() || words[0] <= kReplyOffset)
        return ReplyKind::Skip;
    return ReplyKind::Reply;
}

boost::shared_ptr<NetDataUnit> request(std::vector<std::uint16_t> words, unsigned char target)
{
    auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Request, target, kHostAddress);
    unit->setData16(std::move(words));
    return unit;
}

boost::shared_ptr<NetDataUnit> requestBytes(std::vector<unsigned char> bytes, unsigned char target)
{
    auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Request, target, kHostAddress);
    unit->setData(std::move(bytes));
    return unit;
}

boost::shared_ptr<NetDataUnit> parameterMessage(const std::string& json)
{
    auto unit =
        NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, kPacketAdapterAddress, kHostAddress);
    unit->setData(json);
    return unit;
}

std::string parameterJson(const std::string& name, std::uint32_t value)
{
    // The name is inserted without escaping, so it must not contain quotes or backslashes. A rate
    // of 9600 gives {"param":"baudrate", "value":9600}.
    return (boost::format(R"({"param":"%1%", "value":%2%})") % name % value).str();
}

namespace {

// The mask in 16-bit groups, low group first: the low two always, then up to the highest group with a bit.
void appendMaskGroups(std::vector<std::uint16_t>& words, std::uint64_t mask)
{
    unsigned groups = 2;
    // The highest group is tested first, since a mask with bits above 47 may also have bits in the
    // third group. The mask 2^35 needs three groups: 0, 0, 8.
    if (mask >> 48)
        groups = 4;
    else if (mask >> 32)
        groups = 3;
    for (unsigned i = 0; i < groups; ++i)
        words.push_back(static_cast<std::uint16_t>(mask >> (16 * i)));
}

} // namespace

std::vector<std::uint16_t> eraseRequest(unsigned sector)
{
    std::vector<std::uint16_t> words{EraseSector};
    // The & 63 keeps the shift within the 64-bit width, where a larger one would be undefined;
    // sector 64 thus encodes like sector 0. Sector 17 gives [0x21, 0x0000, 0x0002].
    appendMaskGroups(words, std::uint64_t{1} << (sector & 63));
    return words;
}

std::vector<std::uint16_t> securityProbeRequest(std::uint16_t otpMask, std::uint64_t sectorMask)
{
    std::vector<std::uint16_t> words{SecurityProbe, otpMask};
    appendMaskGroups(words, sectorMask);
    return words;
}

std::vector<std::uint16_t> programRequest(std::uint32_t address, const std::vector<std::uint8_t>& block)
{
    std::vector<std::uint16_t> words;
    // Three words for the command and the address, then one for each byte pair. Address 0x00082000
    // with bytes 0x12, 0x34 gives [0x23, 0x0008, 0x2000, 0x1234].
    words.reserve(3 + block.size() / 2);
    words.push_back(ProgramFlash);
    words.push_back(static_cast<std::uint16_t>(address >> 16));
    words.push_back(static_cast<std::uint16_t>(address));
    const std::vector<std::uint16_t> data = blockWords(block);
    words.insert(words.end(), data.begin(), data.end());
    return words;
}

std::vector<std::uint16_t> blockWords(const std::vector<std::uint8_t>& block)
{
    std::vector<std::uint16_t> words;
    words.reserve(block.size() / 2);
    // Written as i + 1 < size because size - 1 would wrap around for an empty block.
    for (std::size_t i = 0; i + 1 < block.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(block[i] << 8 | block[i + 1]));
    return words;
}

std::uint16_t blockCrc(const std::vector<std::uint8_t>& block)
{
    unsigned short crc = 0;
    Crc16::init(crc);
    // The same bound as in blockWords, so the CRC covers exactly the bytes that are carried and
    // leaves out an odd last one.
    for (std::size_t i = 0; i + 1 < block.size(); i += 2)
    {
        Crc16::update(block[i], crc);
        Crc16::update(block[i + 1], crc);
    }
    return crc;
}

std::vector<std::string> securityZoneTexts(std::uint16_t flags)
{
    std::vector<std::string> texts;
    // Bit 2 wins over the two zone bits, and both zone bits together are tested before either
    // alone. Flags 0x0B, for example, give "sectors in Z1 & Z2" and then "Z1 PWDLOCK".
    if (flags & 0x4)
        texts.emplace_back("unconfigured sectors");
    else if ((flags & 0x3) == 0x3)
        texts.emplace_back("sectors in Z1 & Z2");
    else if (flags & 0x1)
        texts.emplace_back("sectors in Z1");
    else if (flags & 0x2)
        texts.emplace_back("sectors in Z2");

    // Bits 3 and 4 always yield one text, so the result is never empty; the default case is 0x10.
    switch (flags & 0x18)
    {
    case 0x00:
        texts.emplace_back("PWDLOCKS not set");
        break;
    case 0x18:
        texts.emplace_back("Z1 & Z2 PWDLOCK");
        break;
    case 0x08:
        texts.emplace_back("Z1 PWDLOCK");
        break;
    default:
        texts.emplace_back("Z2 PWDLOCK");
        break;
    }
    return texts;
}

unsigned repacketizedWords(std::uint16_t size)
{
    // Without this guard the subtraction below would wrap around for sizes 0 and 1.
    if (size < 18)
        return 0;
    // Rounds down to a multiple of 16 words: size 100 leaves 98, which holds 6 groups, so 96
    // words.
    return (static_cast<unsigned>(size) - 2) / 16 * 16;
}

std::optional<std::string> checkKeyReply(const std::vector<std::uint16_t>& reply)
{
    // The length is tested first, so the word accesses after it are within the reply.
    if (reply.size() != 2 || reply[0] != replyCode(SendKey))
        return std::string("Invalid security access response.");
    if (reply[1] != 0)
        return std::string("Security access denied.");
    return std::nullopt;
}

std::optional<std::string> checkEraseReply(const std::vector<std::uint16_t>& reply)
{
    if ((reply.size() != 2 && reply.size() != 3) || reply[0] != replyCode(EraseSector))
        return std::string("Invalid erase flash response.");
    // The codes are printed in decimal, with the detail only when the reply has one: [0x61, 3, 7]
    // gives "Flash erase error: 3/7".
    if (reply[1] != 0)
        return reply.size() == 2 ? (boost::format("Flash erase error: %1%") % reply[1]).str()
                                 : (boost::format("Flash erase error: %1%/%2%") % reply[1] % reply[2]).str();
    return std::nullopt;
}

std::optional<std::string> checkVerifyReply(const std::vector<std::uint16_t>& reply)
{
    // Word 1 must repeat the verify step, because a reply to the reset step carries the same code
    // 0x51.
    if (reply.size() != 3 || reply[0] != replyCode(RunStep) || reply[1] != kRunStepVerify)
        return std::string("Invalid get program flash response.");
    if (reply[2] != 0)
        return std::string("Image verify error.");
    return std::nullopt;
}

} // namespace xbl
