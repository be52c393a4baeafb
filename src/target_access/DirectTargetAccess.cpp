/*
 * Answers an unlock request with the configured key itself, unpacked from the 32-bit words in
 * which TargetAccessKey holds it.
 */
#include "target_access/DirectTargetAccess.h"

bool DirectTargetAccess::init(const char* json)
{
    // True also admits 8-byte keys.
    return mKey.parse(json, true);
}

bool DirectTargetAccess::getChallengeResponse(const unsigned char*, unsigned int challengeLength,
                                              unsigned int responseCapacity, unsigned char* response,
                                              unsigned int* responseLength)
{
    const auto& words = mKey.words();
    const unsigned keyBytes = unsigned(words.size() * 4);
    // All checks come before the first write, so a refused call leaves both outputs untouched.
    if (challengeLength != 0 || responseCapacity < keyBytes || !responseLength || (keyBytes && !response))
        return false;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        // Highest byte first, which undoes the packing in parse: 0x01020304 gives 1, 2, 3, 4.
        response[4 * i] = static_cast<unsigned char>(words[i] >> 24);
        response[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
        response[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
        response[4 * i + 3] = static_cast<unsigned char>(words[i]);
    }
    *responseLength = keyBytes;
    return true;
}
