#include "torvex/targets/Base64.h"

#include <botan/base64.h>
#include <botan/exceptn.h>

namespace {

bool inBase64Alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

std::string decodeBase64SkippingOthers(const std::string& text)
{
    // Botan accepts only white space besides the alphabet and complete padded groups, so hand it just the
    // alphabet characters with padding of our own.
    std::string kept;
    kept.reserve(text.size() + 2);
    for (char c : text)
    {
        if (inBase64Alphabet(c))
            kept.push_back(c);
    }
    switch (kept.size() % 4)
    {
    case 1:
        kept.pop_back(); // six bits make no byte
        break;
    case 2:
        kept += "==";
        break;
    case 3:
        kept += "=";
        break;
    default:
        break;
    }
    if (kept.empty())
        return {};
    try
    {
        const auto bytes = Botan::base64_decode(kept, false);
        return std::string(bytes.begin(), bytes.end());
    }
    catch (const Botan::Exception&)
    {
        return {};
    }
}

std::string encodeBase64OneLine(const std::string& bytes)
{
    return Botan::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
