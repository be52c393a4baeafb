/*
 * Converts ELF32 structures between their little-endian file bytes and host-order structs, field
 * by field at fixed offsets, so neither struct padding nor the host's byte order matters. The
 * decoders take a bare pointer and check no length, so the caller must first secure the whole
 * structure's bytes. The encoders return a buffer of exactly the structure's size.
 */
#include "image/ElfDataLayout.h"

#include <algorithm>

namespace elf_layout
{
Elf32_Ehdr_t decodeHeader(const uint8_t* bytes)
{
    Elf32_Ehdr_t header{};
    // The identification is a plain byte array and is copied without any byte-order conversion.
    std::copy(bytes, bytes + 16, header.e_ident);
    header.e_type = readLe16(bytes + 16);
    header.e_machine = readLe16(bytes + 18);
    header.e_version = readLe32(bytes + 20);
    header.e_entry = readLe32(bytes + 24);
    header.e_phoff = readLe32(bytes + 28);
    header.e_shoff = readLe32(bytes + 32);
    header.e_flags = readLe32(bytes + 36);
    header.e_ehsize = readLe16(bytes + 40);
    header.e_phentsize = readLe16(bytes + 42);
    header.e_phnum = readLe16(bytes + 44);
    header.e_shentsize = readLe16(bytes + 46);
    header.e_shnum = readLe16(bytes + 48);
    header.e_shstrndx = readLe16(bytes + 50);
    return header;
}

Elf32_Phdr_t decodeProgramHeader(const uint8_t* bytes)
{
    // The initialisers follow the member order of the struct, which equals the file order, so
    // reordering the members would silently mix up fields.
    return {readLe32(bytes),      readLe32(bytes + 4),  readLe32(bytes + 8),  readLe32(bytes + 12),
            readLe32(bytes + 16), readLe32(bytes + 20), readLe32(bytes + 24), readLe32(bytes + 28)};
}

Elf32_Shdr_t decodeSectionHeader(const uint8_t* bytes)
{
    return {readLe32(bytes),      readLe32(bytes + 4),  readLe32(bytes + 8),  readLe32(bytes + 12),
            readLe32(bytes + 16), readLe32(bytes + 20), readLe32(bytes + 24), readLe32(bytes + 28),
            readLe32(bytes + 32), readLe32(bytes + 36)};
}

Elf32_Sym_t decodeSymbol(const uint8_t* bytes)
{
    // The two single bytes at 12 and 13 shift the last 16-bit field to offset 14.
    return {readLe32(bytes), readLe32(bytes + 4), readLe32(bytes + 8), bytes[12], bytes[13], readLe16(bytes + 14)};
}

std::vector<uint8_t> encodeHeader(const Elf32_Ehdr_t& header)
{
    std::vector<uint8_t> bytes(kHeaderSize, 0);
    std::copy(header.e_ident, header.e_ident + 16, bytes.begin());
    writeLe16(&bytes[16], header.e_type);
    writeLe16(&bytes[18], header.e_machine);
    writeLe32(&bytes[20], header.e_version);
    writeLe32(&bytes[24], header.e_entry);
    writeLe32(&bytes[28], header.e_phoff);
    writeLe32(&bytes[32], header.e_shoff);
    writeLe32(&bytes[36], header.e_flags);
    writeLe16(&bytes[40], header.e_ehsize);
    writeLe16(&bytes[42], header.e_phentsize);
    writeLe16(&bytes[44], header.e_phnum);
    writeLe16(&bytes[46], header.e_shentsize);
    writeLe16(&bytes[48], header.e_shnum);
    writeLe16(&bytes[50], header.e_shstrndx);
    return bytes;
}

std::vector<uint8_t> encodeProgramHeader(const Elf32_Phdr_t& header)
{
    std::vector<uint8_t> bytes(kProgramHeaderSize, 0);
    // Field i lands at byte 4 * i, so eight fields fill the 32 bytes. p_offset is written as it
    // stands and must be a file offset here, although a loaded record keeps a block index in it.
    const uint32_t fields[] = {header.p_type,   header.p_offset, header.p_vaddr, header.p_paddr,
                               header.p_filesz, header.p_memsz,  header.p_flags, header.p_align};
    for (size_t i = 0; i < 8; ++i)
        writeLe32(&bytes[4 * i], fields[i]);
    return bytes;
}
} // namespace elf_layout
