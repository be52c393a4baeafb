#pragma once

#include <cstdint>
#include <vector>

// How the round mix shifts a word right by five: Logical is standard XTEA; Arithmetic copies the top bit,
// as the older devices expect.
enum class XteaRightShift
{
    Logical,
    Arithmetic,
};

// The response to a device's 8-byte challenge: XTEA-decipher the two words (y, z), complement both,
// encipher. `key` must hold four words; 32 rounds, delta 0x9E3779B9.
void xteaChallengeResponse(XteaRightShift shift, const std::vector<std::uint32_t>& key, std::uint32_t& y,
                           std::uint32_t& z);
