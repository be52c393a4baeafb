#pragma once

#include "security/seccfg/TiC29SecurityConfig.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace seccfgtest {

using Bytes = std::vector<uint8_t>;

// Builds SECCFG images field by field at the layout's offsets. Its CRC is a bitwise one of its own, so
// the product's table-driven CRC is checked against an independent computation.
class SeccfgImageWriter
{
public:
    SeccfgImageWriter() : bytes(2048, 0) {}
    explicit SeccfgImageWriter(Bytes image) : bytes(std::move(image)) {}

    SeccfgImageWriter& set8(size_t offset, uint8_t value);
    SeccfgImageWriter& set16(size_t offset, uint16_t value);
    SeccfgImageWriter& set32(size_t offset, uint32_t value);
    SeccfgImageWriter& row(int n, uint32_t word0, uint32_t word1, uint32_t access, uint16_t config);
    // Rows n.. to 95 as the mode-1 template leaves them: FE FF FF FF FE FF FF FF FF x8.
    SeccfgImageWriter& fillRowsDisabled(int from = 0);
    // Recomputes the CRC over [0x000,0x6C0) [0x7A0,0x7F4) [0x7F8,0x800) and stores it at 0x7F4.
    SeccfgImageWriter& fixCrc();
    uint32_t crc() const;

    Bytes bytes;
};

// Bitwise reflected CRC-32 (0xEDB88320) over the image regions, from 0xFFFFFFFF.
uint32_t bitwiseImageCrc(const Bytes& image);

// The SSU-mode-1 template: every row disabled, valid owners, debug modes 1/2/2/4, RAM open, ROM default
// boot, non-zero STACK and LINK bytes, a password pattern in every slot, correct status and CRC.
SeccfgImageWriter templateImage();
// A production (SSU mode 3) CPU1 image that validates clean: the necessary regions granted to LINK1,
// one shared row, two private stack rows, custom boot modes with a UART entry.
SeccfgImageWriter mode3Image();

// `image` loaded as the configuration of `type`; a load that fails fails the test.
inline TiC29SecurityConfig loaded(TiCertificateType type, const Bytes& image)
{
    TiC29SecurityConfig config;
    EXPECT_TRUE(config.loadSecurityConfig(type, image)) << config.lastError;
    return config;
}

} // namespace seccfgtest
