/*
 * Builds configuration images for the tests by writing single fields into a 2048-byte buffer. The
 * setters return the writer, so calls can be chained, and the wider ones are built from the byte
 * setter, which checks the offset. templateImage lays down a complete mode-1 image, and mode3Image
 * starts from it and overwrites what production mode needs. The stored CRC does not follow edits:
 * fixCrc has to come after the last change to a covered byte, unless a test wants a stale CRC.
 */
#include "SeccfgImageWriter.h"

namespace seccfgtest {

SeccfgImageWriter& SeccfgImageWriter::set8(size_t offset, uint8_t value)
{
    // at() throws for an offset outside the buffer, so a wrong offset fails the test instead of
    // corrupting memory.
    bytes.at(offset) = value;
    return *this;
}

// Low byte first: 0x4221 at 0x7A0 stores 0x21 there and 0x42 at 0x7A1.
SeccfgImageWriter& SeccfgImageWriter::set16(size_t offset, uint16_t value)
{
    set8(offset, static_cast<uint8_t>(value));
    return set8(offset + 1, static_cast<uint8_t>(value >> 8));
}

SeccfgImageWriter& SeccfgImageWriter::set32(size_t offset, uint32_t value)
{
    set16(offset, static_cast<uint16_t>(value));
    return set16(offset + 2, static_cast<uint16_t>(value >> 16));
}

// Each row takes 16 bytes, so row 8 starts at 0x80. Bytes 12 and 13 are set to zero, which clears
// what an earlier row left there.
SeccfgImageWriter& SeccfgImageWriter::row(int n, uint32_t word0, uint32_t word1, uint32_t access, uint16_t config)
{
    const size_t base = static_cast<size_t>(n) * 16;
    set32(base, word0).set32(base + 4, word1).set32(base + 8, access).set16(base + 12, 0);
    return set16(base + 14, config);
}

SeccfgImageWriter& SeccfgImageWriter::fillRowsDisabled(int from)
{
    // row() zeroes bytes 12 and 13, so they are set to 0xFFFF afterwards, not before.
    for (int n = from; n < 96; ++n)
        row(n, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFF).set16(static_cast<size_t>(n) * 16 + 12, 0xFFFF);
    return *this;
}

uint32_t bitwiseImageCrc(const Bytes& image)
{
    uint32_t crc = 0xFFFFFFFF;
    const size_t regions[3][2] = {{0x000, 0x6C0}, {0x7A0, 0x7F4}, {0x7F8, 0x800}};
    for (const auto& region : regions)
        for (size_t i = region[0]; i < region[1] && i < image.size(); ++i)
        {
            crc ^= image[i];
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    return ~crc;
}

uint32_t SeccfgImageWriter::crc() const
{
    return bitwiseImageCrc(bytes);
}

// The CRC word lies outside the covered regions, so a second call stores the same value.
SeccfgImageWriter& SeccfgImageWriter::fixCrc()
{
    return set32(0x7F4, crc());
}

SeccfgImageWriter templateImage()
{
    SeccfgImageWriter w;
    w.fillRowsDisabled();
    // Write/erase protection at its defaults: nothing locked or committed, every sector writable.
    w.set8(0x668, 1).set8(0x669, 1).set8(0x66A, 1).set8(0x66C, 1).set8(0x66D, 1).set8(0x66E, 1);
    for (size_t block : {0x670, 0x680, 0x690, 0x6A0})
        w.set32(block, 0xFFFFFFFF).set8(block + 6, 1).set8(block + 7, 1).set32(block + 8, 0xFFFFFFFF);
    w.set16(0x6B8, 0xC101).set16(0x6BA, 0xC101).set16(0x6BC, 0xC101).set16(0x6BE, 0xC101);
    // Each slot gets its own pattern, 0x90 to 0x9F for slot 0 up to 0xF0 to 0xFF for slot 6, so a
    // read from the wrong slot gives a different password.
    for (size_t slot = 0; slot < 7; ++slot)
        for (size_t i = 0; i < 16; ++i)
            w.set8(0x6C0 + slot * 0x20 + i, static_cast<uint8_t>(0x90 + slot * 0x10 + i));
    w.set16(0x7A0, 0x4221).set8(0x7A5, 0xFF).set32(0x7A8, 0xFFFFFFFF);
    w.set8(0x7AD, 0xFF).set8(0x7AE, 0xFF).set8(0x7B2, 0xA5);
    w.set32(0x7B8, 0x55555555).set32(0x7BC, 0x55555555).set32(0x7C0, 0xFFFFFFFF).set32(0x7C4, 0xFFFFFFFF);
    w.set32(0x7C8, 0xFFFFFFFF).set32(0x7CC, 0xFFFFFFFF);
    const uint8_t stacks[5] = {1, 2, 3, 1, 1};
    for (size_t i = 0; i < 5; ++i)
        w.set8(0x7D3 + i, stacks[i]);
    const uint8_t links[13] = {1, 2, 1, 3, 4, 5, 6, 7, 1, 1, 1, 1, 1};
    for (size_t i = 0; i < 13; ++i)
        w.set8(0x7DB + i, links[i]);
    w.set32(0x7F8, 0x30).set16(0x7FC, 1);
    return w.fixCrc();
}

SeccfgImageWriter mode3Image()
{
    SeccfgImageWriter w = templateImage();
    // The end word names the last 4 KB page: 0x10000000 to 0x10000000 covers one page, up to
    // 0x10000FFF. Link n has its access bits from bit 2n, read below write: 0x4 is LINK1 read, 0xC
    // LINK1 read/write.
    w.row(0, 0x10000000, 0x10000000, 0x4, 0x0001);
    w.row(1, 0x30226000, 0x30227000, 0xC, 0x0001);
    w.row(2, 0x302C0000, 0x302C1000, 0xC, 0x0001);
    w.row(3, 0x60080000, 0x60090000, 0xC, 0x0001);
    w.row(4, 0x20000000, 0x20007000, 0xC | 0x40, 0x0083);   // LINK1 read/write, LINK3 read: shared
    w.row(5, 0x20010000, 0x2001F000, 0xC0, 0x0083);         // LINK3 (STACK1) private, 64 KB
    w.row(6, 0x20020000, 0x20020000, 0x300, 0x0004);        // LINK4 (STACK2) private, 4 KB
    w.set32(0x7F8, 0x03).set8(0x7AB, 0x5A);
    const uint8_t bootdef[8] = {0x21, 0x03, 0x25, 0x27, 0x43, 0x85, 0x00, 0x01};
    for (size_t i = 0; i < 8; ++i)
        w.set8(0x7C8 + i, bootdef[i]);
    return w.fixCrc();
}

} // namespace seccfgtest
