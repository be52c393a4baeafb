/*
 * Encodes requests to the C29 flasher kernel as 16-bit words and decodes its replies into numbers
 * and report texts. Addresses are split high word first, and data bytes are packed in pairs with
 * the earlier one in the high byte. The functions share no state. Those that read replies index
 * them directly, so the reply's length has to be checked before they are called.
 */
#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace xblc29 {

Words eraseWords(std::uint16_t index)
{
    return xbl::eraseRequest(index);
}

void skipToNextSector(std::uint16_t& index, std::uint64_t& mask)
{
    // A mask of 0 would never leave this loop. Index 0 with mask 0b1100 ends at index 2 with mask
    // 0b11.
    while ((mask & 1) == 0)
    {
        ++index;
        mask >>= 1;
    }
}

Words programBlockWords(std::uint32_t address, const std::vector<std::uint8_t>& block)
{
    Words words{ProgramBlock, high(address), low(address)};
    words.reserve(3 + (block.size() + 1) / 2);
    for (std::size_t i = 0; i < block.size(); i += 2)
    {
        // Bytes 12 34 56 become 0x1234 and 0x56FF; 0xFF is the erased value of flash, so the
        // padding programs no bits.
        const std::uint8_t second = i + 1 < block.size() ? block[i + 1] : 0xFF;
        words.push_back(static_cast<std::uint16_t>(block[i] << 8 | second));
    }
    return words;
}

Words activateHsmRuntimeWords(std::uint32_t base)
{
    return {Extended, ActivateHsmRuntime, high(base), low(base)};
}

Words writeKeysWords(std::uint32_t buffer, std::uint16_t byteCount, std::uint16_t mode)
{
    return {Extended, WriteKeys, high(buffer), low(buffer), byteCount, mode};
}

Words chunkCommandWords(std::uint16_t subCode, std::uint32_t buffer, std::uint16_t length)
{
    return {Extended, subCode, high(buffer), low(buffer), length};
}

std::size_t segmentBytes(std::uint16_t packetLength)
{
    const std::size_t bytes = 2 * std::size_t{packetLength};
    // Subtracting only above 4 keeps the unsigned result from wrapping: 1024 words give 2044
    // bytes, 2 words or fewer give 0.
    return bytes > 4 ? bytes - 4 : 0;
}

Words chunkSegmentWords(std::uint32_t buffer, const std::vector<std::uint8_t>& chunk, std::size_t offset,
                        std::size_t count)
{
    const std::uint32_t address = buffer + static_cast<std::uint32_t>(offset);
    Words words{ProgramBlock, high(address), low(address)};
    words.reserve(3 + (count + 1) / 2);
    const std::size_t end = offset + count;
    for (std::size_t i = offset; i < end; i += 2)
    {
        // The padding depends on the segment's end, not the chunk's, so an odd `count` in
        // mid-chunk also ends in 0x00.
        const std::uint8_t second = i + 1 < end ? chunk[i + 1] : 0x00;
        words.push_back(static_cast<std::uint16_t>(chunk[i] << 8 | second));
    }
    return words;
}

int bankModeFromCode(std::uint16_t code)
{
    switch (code)
    {
    case 3:
        return 0;
    case 6:
        return 1;
    case 9:
        return 2;
    case 12:
        return 3;
    default:
        return -1;
    }
}

std::string statusText(const char* what, const Words& reply, std::size_t statusIndex)
{
    // The detail word is optional; the status word itself must be there.
    if (reply.size() > statusIndex + 1)
        return (boost::format("%s: %d/%d") % what % reply[statusIndex] % reply[statusIndex + 1]).str();
    return (boost::format("%s: %d") % what % reply[statusIndex]).str();
}

namespace {

const char* socType(std::uint16_t word)
{
    static const char* const kTypes[] = {"Unknown", "AM263x", "AM263p", "AM273x",
                                         "AWR294x", "F29H85x", "AM261X", "F29P32x"};
    // The high byte selects the entry; 0x07FF is the last word whose high byte, 7, lies inside the
    // table.
    return word > 0x07FF ? "Unknown" : kTypes[word >> 8];
}

const char* deviceType(std::uint8_t code)
{
    if (code == 0x00)
        return "HS-FS";
    if (code == 0xFF)
        return "HS-SE";
    return "Unknown";
}

const char* binType(std::uint8_t code)
{
    switch (code)
    {
    case 0x55:
        return "STANDARD";
    case 0xAA:
        return "CUSTOM";
    case 0x33:
        return "OTPKW";
    default:
        return "Unknown";
    }
}

} // namespace

std::string hsmRuntimeText(const Words& reply)
{
    const std::uint8_t bin = static_cast<std::uint8_t>(reply[5]);
    // The version is spread over two words: reply[3] = 0x0302 and reply[4] = 0x0104 print version
    // 1.2.3 and API version 4.
    return (boost::format("HSMrt launched successfully:\n- Soc Type = %s\n- Device Type = %s\n- HSM Type = %s\n"
                          "- Bin Type = %s\n- %s = %d.%d.%d\n- API Version = %d\n") %
            socType(reply[5]) % deviceType(static_cast<std::uint8_t>(reply[6])) %
            ((reply[6] >> 8) == 1 ? "HSM_V1" : "Unknown") % binType(bin) %
            (bin == 0x33 ? "OTP-KW Version" : "TIFS-MCU Version") % (reply[4] >> 8) % (reply[3] & 0xFF) %
            (reply[3] >> 8) % (reply[4] & 0xFF))
        .str();
}

std::string otpKwErrorText(std::uint32_t code)
{
    // The fields are cut from the low end up: 0x00312045 gives phase 5, module 0x04, stage 0x12
    // and extension 3. The top eight bits show only in the full code.
    return (boost::format("OTP-KW Error encountered: 0x%08X\n- Phase = 0x%01X\n- Module = 0x%02X\n- Stage = 0x%02X\n"
                          "- Customer key extension = 0x%01X") %
            code % (code & 0xF) % ((code >> 4) & 0xFF) % ((code >> 12) & 0xFF) % ((code >> 20) & 0xF))
        .str();
}

} // namespace xblc29
