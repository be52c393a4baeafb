/*
 * Turns a device's two challenge words into the response in place: one deciphering pass, a
 * complement of both words, then an enciphering pass under the same key and shift variant.
 */
#include "target_access/XteaChallengeResponse.h"

#include <cstring>

namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9;
constexpr unsigned kRounds = 32;

std::uint32_t shiftRightFive(XteaRightShift shift, std::uint32_t x)
{
    // For x = 0x80000000 the logical result is 0x04000000 and the arithmetic one 0xFC000000.
    const std::uint32_t logical = x >> 5;
    if (shift == XteaRightShift::Arithmetic && (x & 0x80000000u))
        return logical | 0xF8000000u;
    return logical;
}

std::uint32_t mix(XteaRightShift shift, std::uint32_t x)
{
    return ((x << 4) ^ shiftRightFive(shift, x)) + x;
}

} // namespace

void xteaChallengeResponse(XteaRightShift shift, const std::vector<std::uint32_t>& key, std::uint32_t& y,
                           std::uint32_t& z)
{
    // A key of fewer than four words throws here, before y or z changes.
    std::uint32_t k[4] = {key.at(0), key.at(1), key.at(2), key.at(3)};

    // Deciphering starts from the sum that enciphering ends on, 0xC6EF3720 after wrapping modulo
    // 2^32.
    std::uint32_t sum = kDelta * kRounds;
    for (unsigned round = 0; round < kRounds; ++round)
    {
        z -= mix(shift, y) ^ (sum + k[(sum >> 11) & 3]);
        sum -= kDelta;
        y -= mix(shift, z) ^ (sum + k[sum & 3]);
    }

    y = ~y;
    z = ~z;

    sum = 0;
    for (unsigned round = 0; round < kRounds; ++round)
    {
        y += mix(shift, z) ^ (sum + k[sum & 3]);
        sum += kDelta;
        z += mix(shift, y) ^ (sum + k[(sum >> 11) & 3]);
    }
    explicit_bzero(k, sizeof(k));
}
