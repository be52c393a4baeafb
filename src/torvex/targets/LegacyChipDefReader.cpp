/*
 * Translates the XML description of a chip into lines of Lua calls on a `chip` object, without
 * running them. The public class is a thin shell: load creates a fresh data object, lets it parse,
 * and the getters read the name and script from it. Parsing visits the elements in a fixed order
 * and writes lines as it goes; that order matters because later lines use the Lua locals `flash`
 * and `bank` declared by earlier ones. Missing elements and exceptions thrown while parsing both
 * end as a false return with a message, which load prefixes and keeps.
 */
#include "torvex/targets/LegacyChipDefReader.h"

#include "torvex/targets/ChipDefData.h"
#include "torvex/targets/LegacyChipDefReaderData.h"
#include "image/XmlParse.h"
#include "torvex/targets/LegacyValues.h"
#include "utils/LuaLiteral.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <sstream>
#include <utility>

namespace {

using Node = rapidxml::xml_node<char>;

// A decimal element value; anything but an optionally signed integer throws boost::bad_lexical_cast.
int decimalValue(const Node* element)
{
    // The cast must consume the whole text, so "16 " with a trailing space throws as well. The
    // exception is caught in LegacyChipDefReaderData::parse and becomes an ordinary failure.
    return boost::lexical_cast<int>(xmlnode::text(element));
}

std::string hexRange(uint32_t start, uint32_t end)
{
    return "{0x" + legacy::lowerHex(start) + ", 0x" + legacy::lowerHex(end) + "}";
}

} // namespace

// Both are defined here because the header only declares LegacyChipDefReaderData, and destroying
// the unique_ptr needs the complete type.
LegacyChipDefReader::LegacyChipDefReader() = default;
LegacyChipDefReader::~LegacyChipDefReader() = default;

bool LegacyChipDefReader::load(std::string xml, std::string defaultArchitecture)
{
    // A new object for each load keeps the name and script of an earlier chip from showing
    // through. mLastError lives outside it and therefore survives.
    mData = std::make_unique<LegacyChipDefReaderData>();
    if (mData->parse(std::move(xml), std::move(defaultArchitecture)))
        return true;
    mLastError = legacy::kLoadFailurePrefix + mData->mLastError;
    return false;
}

std::string LegacyChipDefReader::getChipName() const
{
    return mData ? mData->mChipName : std::string();
}

std::string LegacyChipDefReader::getChipDefScript() const
{
    return mData ? mData->getChipDefScript() : std::string();
}

// Returns false so that a caller can record the message and leave in one statement.
bool LegacyChipDefReaderData::fail(std::string message)
{
    mLastError = std::move(message);
    return false;
}

bool LegacyChipDefReaderData::parse(std::string xml, std::string defaultArchitecture)
{
    try
    {
        // The nodes belong to this document, so it has to outlive parseChipDef. What is kept from
        // them is copied into strings before it goes.
        XmlDocument document(std::move(xml));
        const Node* chip = document.topElement("chip");
        if (chip == nullptr)
            return fail("chip section missing");
        return parseChipDef(chip, mScript, std::move(defaultArchitecture));
    }
    catch (const std::exception& error)
    {
        return fail(std::string("Exception caught: ") + error.what());
    }
}

// Both children are looked up before either output is written, so a failure for a missing one
// leaves `start` and `end` unchanged. The messages come from the caller, which knows what kind of
// range it is reading.
bool LegacyChipDefReaderData::readRange(const Node* element, const char* startMissing, const char* endMissing,
                                        uint32_t& start, uint32_t& end)
{
    const Node* startElement = xmlnode::child(element, "start");
    if (startElement == nullptr)
        return fail(startMissing);
    const Node* endElement = xmlnode::child(element, "end");
    if (endElement == nullptr)
        return fail(endMissing);
    start = legacy::readHexNumber(xmlnode::text(startElement));
    end = legacy::readHexNumber(xmlnode::text(endElement));
    return true;
}

bool LegacyChipDefReaderData::parseChipDef(const Node* chip, std::string& script, std::string defaultArchitecture)
{
    const Node* name = xmlnode::child(chip, "name");
    if (name == nullptr)
        return fail("Chip name undefined");
    // Stored before the rest is read, so the name can be set even though a later element makes the
    // parse fail.
    mChipName = xmlnode::text(name);

    std::string architecture = xmlnode::text(xmlnode::child(chip, "type"));
    if (architecture.empty())
        architecture = std::move(defaultArchitecture);
    // Wide enough that the products with alignment and block size below cannot overflow.
    int64_t dataWidth = 2;
    // The element gives bits and the script takes bytes: 16 becomes 2, which is also the default,
    // and 32 becomes 4.
    if (const Node* width = xmlnode::child(chip, "datawidth"))
        dataWidth = decimalValue(width) / 8;

    std::ostringstream lines;
    lines << "  chip:setArchitecture(" << luaStringLiteral(architecture) << ", " << dataWidth << ", true)\n";
    if (const Node* script64 = xmlnode::child(chip, "script64"))
        lines << "  chip:setScript(" << luaStringLiteral(xmlnode::text(script64)) << ")\n";

    const Node* csmBlock = xmlnode::child(chip, "csmblock");
    // The maximum stands for "no CSM start known" and leaves the CRC range below uncut. It is
    // replaced only if both the key number and the CSM block are present.
    uint32_t csmStart = UINT32_MAX;
    if (const Node* keyNumber = xmlnode::child(chip, "keynumber"))
    {
        const int keys = decimalValue(keyNumber);
        if (keys < 0 || keys > ChipDefData::kMaxKeys)
            return fail("Invalid value for num_keys.");
        lines << "  chip:setCsm(2, " << keys << ")\n";
        if (csmBlock != nullptr)
        {
            uint32_t end = 0;
            if (!readRange(csmBlock, "Security CSM start undefined", "Security CSM end undefined", csmStart, end))
                return false;
            // Places the zone so that its `keys` addresses are the last ones of the block: an end
            // of 0x3F7FFF with 8 keys gives 0x3F7FF8. The number is written to the script in
            // decimal.
            const uint32_t zoneBase = end + 1u - static_cast<uint32_t>(keys);
            lines << "  local zone = chip:addCsmZone(\"Zone 1\", " << zoneBase << ")\n";
        }
    }

    const Node* sectors = xmlnode::child(chip, "sectors");
    const Node* otp = xmlnode::child(chip, "otp");
    if ((sectors != nullptr && xmlnode::child(sectors, "sector") != nullptr) || otp != nullptr)
    {
        // Alignment and block size are given in units of the data width, so a width of 2 bytes and
        // an alignment of 4 give 8. Without the element, one data width is used.
        int64_t alignment = dataWidth;
        if (const Node* element = xmlnode::child(chip, "alignment"))
            alignment *= decimalValue(element);
        int64_t blockSize = dataWidth;
        if (const Node* element = xmlnode::child(chip, "blocksize"))
            blockSize *= decimalValue(element);
        lines << "  local flash = chip:addFlash(" << alignment << ", " << blockSize << ")\n";
        lines << "  local bank = flash:addBank(\"Bank0\")\n";

        uint32_t lowestStart = UINT32_MAX;
        uint32_t highestEnd = 0;
        for (const Node* sector : xmlnode::childElements(sectors))
        {
            const Node* tag = xmlnode::child(sector, "tag");
            if (tag == nullptr)
                return fail("Sector tag undefined");
            uint32_t start = 0;
            uint32_t end = 0;
            if (!readRange(sector, "Sector start undefined", "Sector end undefined", start, end))
                return false;
            // Only the exact text "true" makes a one-time sector; a missing attribute or another
            // spelling such as "TRUE" gives an ordinary one.
            const auto* otpAttribute = sector->first_attribute("otp");
            const bool isOtp = otpAttribute != nullptr
                               && std::string(otpAttribute->value(), otpAttribute->value_size()) == "true";
            lines << "  bank:addSector(" << luaStringLiteral(xmlnode::text(tag)) << ", " << hexRange(start, end)
                  << (isOtp ? ", true)\n" : ", false)\n");
            // One-time sectors from this list widen the CRC range too. The separate OTP range is
            // added after the loop and does not.
            lowestStart = std::min(lowestStart, start);
            highestEnd = std::max(highestEnd, end);
        }
        if (sectors != nullptr && otp != nullptr)
        {
            uint32_t start = 0;
            uint32_t end = 0;
            if (!readRange(otp, "OTP start undefined", "OTP end undefined", start, end))
                return false;
            lines << "  bank:addSector(\"OTP\", " << hexRange(start, end) << ", true)\n";
        }
        unsigned blockNumber = 0;
        for (const Node* block : xmlnode::childElements(xmlnode::child(chip, "protblocks")))
        {
            uint32_t start = 0;
            uint32_t end = 0;
            if (!readRange(block, "Protected block start undefined", "Protected block end undefined", start, end))
                return false;
            // Numbers the blocks from 0 in document order: protected-0, protected-1 and so on.
            const std::string blockName = (boost::format("protected-%1%") % blockNumber++).str();
            lines << "  bank:addProtected(" << luaStringLiteral(blockName) << ", " << hexRange(start, end) << ")\n";
        }
        // The block is read again because the first reading happens only when a key number is
        // given, while the protection is wanted without one too.
        if (csmBlock != nullptr)
        {
            uint32_t start = 0;
            uint32_t end = 0;
            if (!readRange(csmBlock, "Protected block start undefined", "Protected block end undefined", start, end))
                return false;
            lines << "  bank:addProtected(\"CSM\", " << hexRange(start, end) << ")\n";
        }
        // Stops the CRC range just before the CSM block when the sectors reach it. With a highest
        // end of 0x3F7FFF and a CSM start of 0x3F7F80, the range ends at 0x3F7F7F.
        const uint32_t crcEnd = highestEnd < csmStart ? highestEnd : csmStart - 1u;
        lines << "  flash[\"crc_range\"] = " << hexRange(lowestStart, crcEnd) << "\n";
    }

    // RAM blocks are handled outside the flash branch, so a chip without sectors still gets them.
    for (const Node* block : xmlnode::childElements(xmlnode::child(chip, "ramblocks")))
    {
        const Node* tag = xmlnode::child(block, "tag");
        if (tag == nullptr)
            return fail("RAM block tag undefined");
        uint32_t start = 0;
        uint32_t end = 0;
        if (!readRange(block, "RAM block start undefined", "RAM block end undefined", start, end))
            return false;
        lines << "  chip:addRam(" << luaStringLiteral(xmlnode::text(tag)) << ", " << hexRange(start, end) << ")\n";
    }

    if (const Node* certBlock = xmlnode::child(chip, "certblock"))
    {
        uint32_t start = 0;
        uint32_t end = 0;
        if (!readRange(certBlock, "Certificate block start undefined", "Certificate block end undefined", start, end))
            return false;
        lines << "  chip:addCertBlocks(" << hexRange(start, end) << ")\n";
    }

    script = lines.str();
    return true;
}
