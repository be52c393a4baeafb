#pragma once

#include "image/ElfData.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Byte layout of the ELF32 structures. Every multi-byte field is little-endian in the files this system
// reads and writes, whatever the header's data-encoding byte says.
namespace elf_layout
{
inline constexpr size_t kHeaderSize = 52;
inline constexpr size_t kProgramHeaderSize = 32;
inline constexpr size_t kSectionHeaderSize = 40;
inline constexpr size_t kSymbolSize = 16;
inline constexpr size_t kNoteHeaderSize = 12;
inline constexpr size_t kNoteNameFieldSize = 16;

inline constexpr uint32_t kPtLoad = 1;
inline constexpr uint32_t kPtNote = 4;
inline constexpr uint32_t kShtStrtab = 3;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint32_t kNoteText = 3;
inline constexpr uint32_t kNoteLoader = 4;
inline constexpr uint16_t kMachineC28x = 141;
inline constexpr uint16_t kMachineArm = 40;

inline uint16_t readLe16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline uint32_t readLe32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline void writeLe16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

inline void writeLe32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Decoders of exactly the structure's size in bytes.
Elf32_Ehdr_t decodeHeader(const uint8_t* bytes);
Elf32_Phdr_t decodeProgramHeader(const uint8_t* bytes);
Elf32_Shdr_t decodeSectionHeader(const uint8_t* bytes);
Elf32_Sym_t decodeSymbol(const uint8_t* bytes);

std::vector<uint8_t> encodeHeader(const Elf32_Ehdr_t& header);
std::vector<uint8_t> encodeProgramHeader(const Elf32_Phdr_t& header);
} // namespace elf_layout
