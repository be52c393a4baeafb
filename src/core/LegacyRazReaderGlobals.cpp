/*
 * Turns the flash use of an image into Lua-style global-data lines, and holds the JSON and tag
 * output helpers. The script method collects the sectors that the segments touch in one mask,
 * derives the erasable and OTP masks from it, and writes each as nested braces through the table
 * encoder. Keys come last and may be replaced by words read from the image itself. The order of
 * the lines matters, because the erasable mask is written once before and once after the caller's
 * sector selection is applied to it.
 */
#include "core/LegacyRazReaderData.h"

#include "image/JsonParse.h"

#include <boost/format.hpp>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <iostream>

namespace {

// Whether every key is `value`; true for no keys.
bool allKeysAre(const std::vector<uint16_t>& keys, uint16_t value)
{
    for (uint16_t key : keys)
        if (key != value)
            return false;
    return true;
}

// The keys as the image holds them at `address` (16-bit units, two bytes each, high byte first), from the
// first segment that holds them all; false when none does.
bool keysFromImage(const ProgData::SegmentMap& segments, uint32_t address, std::vector<uint16_t>& keys)
{
    for (const auto& [start, bytes] : segments)
    {
        // A segment starting above the address cannot hold the keys, and skipping it keeps the
        // unsigned subtraction below from wrapping.
        if (start > address)
            continue;
        // Addresses count 16-bit units but the segment holds bytes, hence the factor 2. With start
        // 0x1000, address 0x1008 and 8 keys, the offset is 16 and the segment needs at least 32
        // bytes.
        const uint64_t offset = (uint64_t(address) - start) * 2;
        if (offset + uint64_t(keys.size()) * 2 > bytes.size())
            continue;
        // The size of `keys` on entry decides how many words are read; bytes 0x12, 0x34 become
        // 0x1234.
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = static_cast<uint16_t>((bytes[offset + 2 * i] << 8) | bytes[offset + 2 * i + 1]);
        return true;
    }
    return false;
}

} // namespace

// Returns true with nothing written when the chip has no flash. On failure the stream may already
// hold lines, since the OTP refusal comes after the image masks are written. `keys` is both input
// and output: the caller sees any words taken from the image.
bool LegacyRazReaderData::createGlobalsAndFormsScript(ChipDef& chip, ProgData::SegmentMap segments,
    uint64_t sectorMaskBits, bool automaticSectorMask, bool otpAllowed, std::vector<uint16_t>& keys,
    std::ostream& script)
{
    if (!chip.hasFlashMemory())
        return true;
    SectorMask imageMask;
    for (const auto& [address, bytes] : segments)
    {
        if (!chip.updateFlashSectorMask(address, static_cast<uint32_t>(bytes.size()), imageMask))
            return fail((boost::format("Sector violation (0x%X, len=0x%X).") % address % bytes.size()).str());
    }
    SectorMask erasable;
    SectorMask otp;
    chip.getEraseableSectorMask(imageMask, erasable);
    const bool touchesOtp = chip.getOtpSectorMask(imageMask, otp);
    if (touchesOtp)
    {
        script << "  target:addGlobalData(\"image_otp_sector_mask\", {";
        encodeBooleanTable(otp, script);
        script << "})\n";
    }
    script << "  target:addGlobalData(\"image_erasable_sector_mask\", {";
    encodeBooleanTable(erasable, script);
    script << "})\n";
    if (touchesOtp && !otpAllowed)
        return fail("Writing to OTP requested but not allowed/enabled.");

    // The caller's bits replace the first bank only; later banks keep the mask derived from the
    // image. Bits 0x5 over four sectors give true, false, true, false. Sectors from 64 on become
    // false, as shifting a 64-bit value that far is undefined.
    if (!automaticSectorMask && !erasable.empty())
    {
        std::vector<bool>& first = erasable.front();
        for (size_t sector = 0; sector < first.size(); ++sector)
            first[sector] = sector < 64 && ((sectorMaskBits >> sector) & 1) != 0;
    }
    script << "  target:addGlobalData(\"sector_mask\", {";
    encodeBooleanTable(erasable, script);
    script << "})\n";

    const std::string type = chip.getType();
    // Only keys that are uniformly one of these two values give way to the image's words. If no
    // segment holds the zone's key address range, they stay as passed.
    if ((type == "c280" || type.empty()) && (allKeysAre(keys, 0xFFFF) || allKeysAre(keys, 0x0000)))
    {
        std::string tag;
        uint32_t keyAddress = 0;
        if (chip.getSecurityZoneInfo(0, tag, keyAddress))
            keysFromImage(segments, keyAddress, keys);
    }
    if (!keys.empty())
    {
        script << "  target:addGlobalData(\"keys\", {";
        // Hex output is not zero-padded, so 0x00FF is written as 0xff. The stream returns to
        // decimal after each key, so the setting does not leak to the caller.
        for (size_t i = 0; i < keys.size(); ++i)
            script << (i == 0 ? "" : ", ") << "0x" << std::hex << keys[i] << std::dec;
        script << "})\n";
    }
    return true;
}

// Writes one braced list per bank and leaves the outer braces to the caller: banks of {true,
// false} and {true} give "{true, false}, {true}". An empty mask writes nothing, which leaves the
// caller an empty table.
void LegacyRazReaderData::encodeBooleanTable(const SectorMask& masks, std::ostream& out)
{
    for (size_t bank = 0; bank < masks.size(); ++bank)
    {
        out << (bank == 0 ? "{" : ", {");
        for (size_t sector = 0; sector < masks[bank].size(); ++sector)
            out << (sector == 0 ? "" : ", ") << (masks[bank][sector] ? "true" : "false");
        out << "}";
    }
}

std::string LegacyRazReaderData::jsonToString(const rapidjson::Value& value, bool pretty)
{
    if (!pretty)
        return toCompactJson(value);
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// An empty tag still takes up its line, so the position of each value is fixed.
void LegacyRazReaderData::print() const
{
    std::cout << "-> Tags:\n"
              << mAuthor << "\n"
              << mDate << "\n"
              << mToolVersion << "\n"
              << mTarget << "\n"
              << "LAU in bytes: " << mLauInBytes << std::endl;
}
