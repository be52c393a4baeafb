#pragma once
// Older "raz-data" package documents for the legacy reader's tests, made from their parts: hex records
// by srec_cat, Base64 by coreutils, boot tables word by word as the boot ROM reads them.
#include "../hex/HexTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace legacyraz {

// Intel-hex records from an srec_cat data generator ("-generate 0x3F0000 0x3F0010 -constant 0x11" ...).
inline std::vector<std::string> hexRecords(const std::string& generators)
{
    int status = -1;
    const std::string text = hextest::runCommand("srec_cat " + generators + " -o - -intel", &status);
    EXPECT_EQ(0, status) << generators;
    std::vector<std::string> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            records.push_back(line);
    return records;
}

inline std::string joined(const std::vector<std::string>& records, const std::string& separator = "\n")
{
    std::string text;
    for (const std::string& record : records)
        text += record + separator;
    return text;
}

inline std::string base64(const std::string& bytes)
{
    hextest::TemporaryDirectory directory;
    hextest::writeFile(directory / "in", bytes);
    return hextest::runCommand("base64 -w 60 '" + (directory / "in").string() + "'");
}

// A boot table as text: each 16-bit word as four hex digits, low byte first; key, eight reserved words,
// the 32-bit entry point, one block, the terminator.
inline std::string bootTable(uint32_t entry, uint32_t address, const std::vector<uint16_t>& words)
{
    std::vector<uint16_t> table = {0x08AA, 0, 0, 0, 0, 0, 0, 0, 0, uint16_t(entry >> 16), uint16_t(entry),
        uint16_t(words.size()), uint16_t(address >> 16), uint16_t(address)};
    table.insert(table.end(), words.begin(), words.end());
    table.push_back(0);
    std::string text;
    char digits[5];
    for (uint16_t word : table)
    {
        snprintf(digits, sizeof digits, "%02X%02X", word & 0xFF, word >> 8);
        text += digits;
        text += ' ';
    }
    return text;
}

// Four flash sectors of 0x2000 words from 0x3F0000, the CSM keys in the last eight words of the last one.
inline const std::string kChip = "<name>F28-legacy</name><keynumber>8</keynumber>"
                                 "<csmblock><start>3F7FF8</start><end>3F7FFF</end></csmblock>"
                                 "<alignment>4</alignment><blocksize>8</blocksize><sectors>"
                                 "<sector><tag>A</tag><start>3F0000</start><end>3F1FFF</end></sector>"
                                 "<sector><tag>B</tag><start>3F2000</start><end>3F3FFF</end></sector>"
                                 "<sector><tag>C</tag><start>3F4000</start><end>3F5FFF</end></sector>"
                                 "<sector><tag>D</tag><start>3F6000</start><end>3F7FFF</end></sector></sectors>"
                                 "<ramblocks><r><tag>M0</tag><start>0</start><end>3FF</end></r></ramblocks>";

struct Document
{
    std::string target = "Board-1";
    std::string crc = "false";
    std::string otpAllowed = "false";
    std::string sectorMask = "auto";
    std::optional<std::string> keys;         // the children of "keys"
    std::optional<std::vector<std::string>> hex; // one record per child element of "hex"
    std::optional<std::string> crcMode;
    std::string dataWidth = "16";
    std::string chip = kChip;
    std::string targetConfExtra;             // further children of "targetconf" ("script", ...)
    std::string protocol = "<loadclass>com.x.CL232ProgramLoader</loadclass><port>/dev/ttyS0</port>";
    std::vector<std::string> omit;           // top-level elements left out

    bool omitted(const std::string& name) const
    {
        for (const std::string& o : omit)
            if (o == name)
                return true;
        return false;
    }

    std::string element(const std::string& name, const std::string& content) const
    {
        return omitted(name) ? std::string() : "<" + name + ">" + content + "</" + name + ">\n";
    }

    std::string text() const
    {
        std::string hexElement;
        if (hex)
        {
            hexElement = "<hex>\n";
            for (const std::string& record : *hex)
                hexElement += "  <r>" + record + "</r>\n";
            hexElement += "</hex>\n";
        }
        std::string conf = chip + (crcMode ? "<crcmode>" + *crcMode + "</crcmode>" : "") + targetConfExtra;
        if (!omitted("datawidth"))
            conf += "<datawidth>" + dataWidth + "</datawidth>";
        if (!omitted("protocols"))
            conf += "<protocols>" + (omitted("protocol") ? std::string() : "<protocol>" + protocol + "</protocol>")
                + "</protocols>";
        return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<raz-data>\n" + element("author", "A. Writer")
            + element("date", "2014-03-01") + element("torvexver", "3.2.1") + element("target", target)
            + element("crc", crc) + element("otp-allowed", otpAllowed) + element("sector-mask", sectorMask)
            + (keys ? "<keys>" + *keys + "</keys>\n" : "") + hexElement
            + (omitted("targetconf") ? std::string() : "<targetconf>" + conf + "</targetconf>\n") + "</raz-data>\n";
    }
};

} // namespace legacyraz
