#include "utils/Base64.h"

#include <botan/base64.h>
#include <botan/exceptn.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace {

bool inBase64Alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Alphabet characters gathered per run; a multiple of four, so every full run decodes without padding.
constexpr size_t kRunChars = 4096;

} // namespace

std::string encodeBase64(std::string_view bytes)
{
    return Botan::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool decodeBase64(std::string_view text, std::string& bytes)
{
    // Botan accepts nothing but white space besides the alphabet and wants complete padded groups, so it
    // is handed runs of alphabet characters only, the last one padded here. Runs keep a package's payload
    // from being copied whole before decoding.
    bytes.clear();
    bytes.resize(text.size() / 4 * 3 + 3);
    auto* out = reinterpret_cast<uint8_t*>(bytes.data());
    std::array<char, kRunChars> run;
    size_t kept = 0;
    try
    {
        for (const char c : text)
        {
            if (!inBase64Alphabet(c))
                continue;
            run[kept++] = c;
            if (kept == run.size())
            {
                out += Botan::base64_decode(out, run.data(), kept, false);
                kept = 0;
            }
        }
        if (kept % 4 == 1)
            --kept; // six bits make no byte
        if (kept % 4 != 0)
        {
            const size_t padded = (kept + 3) / 4 * 4;
            std::fill(run.data() + kept, run.data() + padded, '=');
            kept = padded;
        }
        if (kept > 0)
            out += Botan::base64_decode(out, run.data(), kept, false);
    }
    catch (const Botan::Exception&)
    {
        out = reinterpret_cast<uint8_t*>(bytes.data());
    }
    bytes.resize(static_cast<size_t>(out - reinterpret_cast<uint8_t*>(bytes.data())));
    return !bytes.empty();
}
