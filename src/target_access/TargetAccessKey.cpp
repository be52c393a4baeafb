/*
 * Reads a key from a JSON array of byte values into 32-bit words and wipes those words when they
 * are replaced or destroyed.
 */
#include "target_access/TargetAccessKey.h"

#include "image/JsonParse.h"

#include <cstring>
#include <iostream>

namespace {

bool refuse(const char* text)
{
    std::cout << text << std::endl;
    return false;
}

} // namespace

TargetAccessKey::~TargetAccessKey()
{
    clear();
}

void TargetAccessKey::clear()
{
    // Wiped before the vector is emptied, since clear() leaves the old bytes in the buffer;
    // explicit_bzero is not optimised away.
    if (!mWords.empty())
        explicit_bzero(mWords.data(), mWords.size() * sizeof(std::uint32_t));
    mWords.clear();
}

bool TargetAccessKey::parse(const char* json, bool allowEightBytes)
{
    rapidjson::Document document;
    if (!json || !parseJson(document, json, std::strlen(json)) || !document.IsObject())
        return refuse("JSON parse error.");
    const auto key = document.FindMember("key");
    if (key == document.MemberEnd())
        return refuse("No key object.");
    if (!key->value.IsArray())
        return refuse("Invalid keys.");
    const auto values = key->value.GetArray();
    if (values.Size() != 16 && !(allowEightBytes && values.Size() == 8))
        return refuse("Invalid key size.");

    // Refusals above this point keep the previous key; from here on the object ends up with the
    // new key or none.
    clear();
    // Reserved up front so that no copy of a word is left behind in a freed buffer.
    mWords.reserve(4);
    std::uint32_t word = 0;
    unsigned count = 0;
    for (const auto& value : values)
    {
        if (!value.IsInt() || value.GetInt() < 0 || value.GetInt() > 255)
        {
            explicit_bzero(&word, sizeof(word));
            // Also wipes the words already stored from this array.
            clear();
            return refuse("Invalid value for key.");
        }
        word = (word << 8) | std::uint32_t(value.GetInt());
        // Every fourth byte completes a word, first byte highest: 1, 2, 3, 4 become 0x01020304.
        if (++count % 4 == 0)
        {
            mWords.push_back(word);
            word = 0;
        }
    }
    return true;
}
