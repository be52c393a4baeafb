/*
 * Answers a challenge by reading its 8 bytes as two big-endian words, passing them through
 * xteaChallengeResponse and writing the result in the same byte order. A key must have been parsed
 * by init first, as a request without four key words is refused.
 */
#include "target_access/XteaTargetAccess.h"

namespace {

constexpr unsigned kBlockBytes = 8;

std::uint32_t readWord(const unsigned char* bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
           std::uint32_t(bytes[3]);
}

void writeWord(std::uint32_t word, unsigned char* bytes)
{
    bytes[0] = static_cast<unsigned char>(word >> 24);
    bytes[1] = static_cast<unsigned char>(word >> 16);
    bytes[2] = static_cast<unsigned char>(word >> 8);
    bytes[3] = static_cast<unsigned char>(word);
}

} // namespace

bool XteaTargetAccess::init(const char* json)
{
    return mKey.parse(json, false);
}

bool XteaTargetAccess::getChallengeResponse(const unsigned char* challenge, unsigned int challengeLength,
                                            unsigned int responseCapacity, unsigned char* response,
                                            unsigned int* responseLength)
{
    // These checks precede every write, so a refused call leaves the output untouched.
    if (challengeLength != kBlockBytes || responseCapacity < kBlockBytes || !challenge || !response ||
        !responseLength || mKey.words().size() != 4)
        return false;
    // Both words are read before either is written, so response may be the same buffer as
    // challenge.
    std::uint32_t y = readWord(challenge);
    std::uint32_t z = readWord(challenge + 4);
    xteaChallengeResponse(mShift, mKey.words(), y, z);
    writeWord(y, response);
    writeWord(z, response + 4);
    *responseLength = kBlockBytes;
    return true;
}
