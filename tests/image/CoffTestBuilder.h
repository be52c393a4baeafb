#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Builds small C28x COFF files for tests, following TI's layout: file header (22 bytes), optional header
// (28 bytes, entry point at 16), section headers (48 bytes for version 0xC2, 40 for 0xC1), raw data,
// symbol table (18-byte entries), string table (4-byte size, then zero-terminated names). Every field is
// little endian. No outside tool reads or writes TI COFF, so this builder is the reference the reader is
// checked against.
namespace cofftest {

struct Section
{
    std::string name;
    uint32_t address = 0;            // s_vaddr, units
    uint32_t flags = 0x20;           // text
    uint16_t page = 0;
    std::vector<uint8_t> fileBytes;  // raw data as stored, each unit low byte first
    int64_t sizeOverride = -1;       // s_size in units when not derived from fileBytes
    int64_t dataOffsetOverride = -1; // s_scnptr
};

struct Symbol
{
    std::string name;
    uint32_t value = 0;
    uint16_t section = 0; // counted from 1
    uint8_t auxCount = 0;
    std::vector<uint8_t> aux = std::vector<uint8_t>(18, 0);
};

struct CoffFile
{
    uint16_t version = 0xC2;
    uint16_t target = 0x9D;
    uint16_t flags = 0x100;
    bool optionalHeader = false;
    uint32_t entryPoint = 0;
    std::vector<Section> sections;
    std::vector<Symbol> symbols;
    int64_t symbolCountOverride = -1;

    std::vector<uint8_t> build() const;
};

// Raw data of a zero-terminated text written one character per unit, as the C28x compiler stores it.
std::vector<uint8_t> textUnits(const std::string& text);

} // namespace cofftest
