/*
 * Parses the text into a tree, overwrites secret values in place on a depth-first walk, and writes
 * the tree out again. White space of the input is therefore lost.
 */
#include "image/JsonSecretRedaction.h"

#include "image/JsonParse.h"

#include <cstring>

namespace {

bool isSecretName(const rapidjson::Value& name)
{
    static const char* const secrets[] = {
        "debug_password", "pass_phrase", "password", "keys", "enckeys", "sigkey", "target_access",
    };
    for (const char* secret : secrets)
    {
        // Lengths are compared first, which keeps memcmp within both strings and makes "keys" miss
        // "keystore". Case matters too.
        if (name.GetStringLength() == std::strlen(secret) && std::memcmp(name.GetString(), secret, std::strlen(secret)) == 0)
            return true;
    }
    return false;
}

// The parser bounds the nesting depth, so this recursion is bounded too.
void redact(rapidjson::Value& value)
{
    if (value.IsObject())
    {
        for (auto& member : value.GetObject())
        {
            // A match replaces the whole value, even an object or array, without descending:
            // {"keys":[1,2]} becomes {"keys":"<redacted>"}.
            if (isSecretName(member.name))
                member.value.SetString(rapidjson::StringRef("<redacted>"));
            else
                redact(member.value);
        }
    }
    else if (value.IsArray())
    {
        for (auto& element : value.GetArray())
            redact(element);
    }
}

} // namespace

std::string redactJsonSecrets(const std::string& jsonText)
{
    rapidjson::Document document;
    if (!parseJson(document, jsonText))
        return "<not JSON>";
    redact(document);
    return toCompactJson(document);
}
