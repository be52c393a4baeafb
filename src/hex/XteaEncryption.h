#pragma once

#include "hex/BlockCipherWithChaining.h"

#include <array>
#include <cstdint>

// "HEXSEC_xtea": XTEA on 8-byte blocks with big-endian words, a 16-byte "key" (most significant byte
// first per word) and 1 to 255 cycles ("iterations", 32 by default, the standard cipher).
class XteaEncryption : public BlockCipherWithChaining
{
public:
    XteaEncryption();
    ~XteaEncryption() override;

    int init(uint16_t mode, const char* specification, uint16_t* blockSize) override;
    void getLastError(char* buffer, uint32_t bufferSize) override;
    void encypherOneBlock(const uint8_t* input, uint8_t* output) override;
    void decypherOneBlock(const uint8_t* input, uint8_t* output) override;

private:
    uint8_t cycles = 32;
    std::array<uint32_t, 4> key{};
    const uint32_t delta = 0x9E3779B9;
};
