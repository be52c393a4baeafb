// The built-in device initialisations of C28x families without a target script: fixed series of register
// reads and writes through the probe after the reset.
#include "loaders/loader/emu_loader/EmuLoader.h"

#include <initializer_list>
#include <utility>

// The probe counts in 16-bit units, not bytes, so the length is 1 here and 2 in write32.
void EmuLoader::write16(std::uint32_t address, std::uint16_t value)
{
    mPort->writeMemory(address, &value, 1);
}

void EmuLoader::write32(std::uint32_t address, std::uint32_t value)
{
    // The low half goes to the lower address: 0xA5A50000 is sent as the units 0x0000, 0xA5A5.
    // read32 joins them in the same order.
    unsigned short units[2] = {static_cast<unsigned short>(value & 0xFFFF), static_cast<unsigned short>(value >> 16)};
    mPort->writeMemory(address, units, 2);
}

std::uint16_t EmuLoader::read16(std::uint32_t address)
{
    unsigned short unit = 0;
    mPort->readMemory(address, &unit, 1);
    return unit;
}

std::uint32_t EmuLoader::read32(std::uint32_t address)
{
    // Zeroed first, so a read that leaves the buffer untouched yields 0 rather than stale stack
    // contents.
    unsigned short units[2] = {0, 0};
    mPort->readMemory(address, units, 2);
    return static_cast<std::uint32_t>(units[0]) | static_cast<std::uint32_t>(units[1]) << 16;
}

// Scans down from bit `bits` - 1 and takes the highest clear bit; higher bits are ignored. With 29
// bits, base 0x78030 and the word 0x1FFFFFF0, bit 3 is the highest clear one, so the result is
// 0x78030 + 0x30 = 0x78060.
std::uint32_t EmuLoader::selectBlock(std::uint32_t selector, int bits, std::uint32_t base)
{
    const std::uint32_t word = read32(selector);
    // Stays -1 when no bit is clear. The product -16 then wraps as an unsigned number and the sum
    // is the block just below the base, 0x78020 for base 0x78030.
    int position = -1;
    for (int bit = bits - 1; bit >= 0; --bit)
    {
        if ((word >> bit & 1) == 0)
        {
            position = bit;
            break;
        }
    }
    return base + static_cast<std::uint32_t>(16 * position);
}

// Eight 32-bit reads at offsets 0 to 14. The values are dropped; the accesses themselves are what
// the sequences use.
void EmuLoader::readBlock(std::uint32_t start)
{
    for (std::uint32_t offset = 0; offset < 16; offset += 2)
        read32(start + offset);
}

// Alternates between the blocks: first + 0, second + 0, first + 2, second + 2 and so on. Two
// readBlock calls would touch the same addresses in another order.
void EmuLoader::readBlocksInterleaved(std::uint32_t first, std::uint32_t second)
{
    for (std::uint32_t offset = 0; offset < 16; offset += 2)
    {
        read32(first + offset);
        read32(second + offset);
    }
}

bool EmuLoader::initSequence28004x()
{
    write16(0x5FB00, 0x0000);
    write16(0x7029, 0x0068);
    for (const std::uint32_t address :
         {0x78000, 0x78004, 0x78008, 0x78200, 0x78204, 0x78208, 0x78400, 0x78404, 0x78408, 0x78600, 0x78604,
          0x78608, 0x703F0, 0x78010, 0x78014, 0x78018, 0x7801E, 0x7800C, 0x7800E, 0x7801C, 0x78210, 0x78214,
          0x78218, 0x7821E, 0x7820C, 0x7820E, 0x7821C})
        read32(address);
    // Each pair is a selector and the base of its blocks. A block is read completely before the
    // next selector is looked at, unlike in the other two sequences.
    for (const auto& [selector, base] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
             {0x5F000, 0x78030}, {0x5F100, 0x78430}, {0x5F040, 0x78230}, {0x5F140, 0x78630}})
        readBlock(selectBlock(selector, 29, base));
    // A 32-bit word spans two addresses, hence the step of 2: words 0 to 3 go to 0x5F010, 0x5F012,
    // 0x5F014 and 0x5F016, words 4 to 7 to the same offsets from 0x5F050.
    for (std::uint32_t i = 0; i < 4; ++i)
        write32(0x5F010 + 2 * i, mZoneKeys[i]);
    for (std::uint32_t i = 0; i < 4; ++i)
        write32(0x5F050 + 2 * i, mZoneKeys[4 + i]);
    // Source and destination offsets do not run in parallel (0x70202 goes to 0x5D00A, but 0x70206
    // to 0x5D012), so the pairs are listed one by one.
    for (const auto& [source, destination] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
             {0x70200, 0x5D008}, {0x70202, 0x5D00A}, {0x70206, 0x5D012}, {0x7020A, 0x5D016}, {0x7020C, 0x5D018},
             {0x7020E, 0x5D01A}, {0x70212, 0x5D01E}, {0x70214, 0x5D020}, {0x70216, 0x5D022}, {0x70218, 0x5D024},
             {0x7021A, 0x5D026}, {0x70220, 0x5D02C}, {0x70222, 0x5D02E}, {0x70224, 0x5D030}, {0x70226, 0x5D032},
             {0x70228, 0x5D034}, {0x7022C, 0x5D038}, {0x70230, 0x5D03A}, {0x70232, 0x5D03C}, {0x70234, 0x5D03E},
             {0x70236, 0x5D040}, {0x70238, 0x5D042}, {0x70604, 0x5D140}, {0x70606, 0x5D142}, {0x70608, 0x5D144},
             {0x7060A, 0x5D146}, {0x70624, 0x5D160}, {0x70626, 0x5D162}, {0x70628, 0x5D164}, {0x7062A, 0x5D166}})
        write32(destination, read32(source));
    // Copied only if the top byte is 0x5A, and then only the low four bits: 0x5A000003 writes 3.
    if (read32(0x7064C) >> 24 == 0x5A)
        write32(0x5D12E, read32(0x7064C) & 0xF);
    write16(0x5F412, 0x0003);
    write16(0x5F432, 0x00FF);
    write16(0x5F452, 0x000F);
    return true;
}

bool EmuLoader::initSequence2837x()
{
    write32(0x5D122, 0xA5A50000);
    write16(0x5FB00, 0x0000);
    write16(0x7029, 0x0068);
    for (const std::uint32_t address : {0x703F0, 0x78000, 0x78004, 0x78008, 0x78200, 0x78204, 0x78208, 0x78010,
                                        0x78210, 0x78014, 0x78214, 0x78018, 0x78218, 0x7801E, 0x7821E})
        read32(address);
    // Both selectors are read before either block, because the interleaved read needs both starts
    // at once.
    const std::uint32_t first = selectBlock(0x5F000, 29, 0x78030);
    const std::uint32_t second = selectBlock(0x5F040, 29, 0x78230);
    readBlocksInterleaved(first, second);
    write16(0x5F412, 0x000F);
    write16(0x5F432, 0x003F);
    write16(0x5F452, 0xFFFF);
    return true;
}

bool EmuLoader::initSequence2805x()
{
    // Keeps the bits already set at this address, where the other sequences write 0x0068 outright.
    write16(0x7029, read16(0x7029) | 0x0068);
    write16(0x7025, 0x0055);
    write16(0x7025, 0x00AA);
    for (const std::uint32_t address : {0x3D7A00, 0x3D7800, 0x3D7A02, 0x3D7802, 0x3D7A04, 0x3D7804, 0x3D7FFE})
        read32(address);
    // With 30 selector bits the highest block starts at 0x3D7A20 + 16 * 29 = 0x3D7BF0.
    const std::uint32_t first = selectBlock(0xB80, 30, 0x3D7A20);
    const std::uint32_t second = selectBlock(0xBC0, 30, 0x3D7820);
    readBlocksInterleaved(first, second);
    read16(0xB99);
    read16(0xBD9);
    const std::uint16_t control = read16(0x986);
    // The two masks complement each other: bits 4 to 12 come from 0x3D7FDF, the rest keep their
    // current value. A control value of 0xA005 and a source of 0xFFFF give 0xBFF5.
    write16(0x986, static_cast<std::uint16_t>((control & 0xE00F) | (read16(0x3D7FDF) & 0x1FF0)));
    write32(0x886, read32(0x3D7FD0));
    write32(0x888, read32(0x3D7FD2));
    write32(0x88A, read32(0x3D7FD4));
    return true;
}
