/*
 * Turns the text of a signing specification into a SigningKeyConfig. deserializeConfig parses the
 * text into a local document, and readConfig copies the members it knows out of that, checking
 * their types as it goes. The readers share one convention: a missing member is a success that
 * leaves its field alone, while a member of the wrong type sets the reason and stops the read. A
 * guard object wipes the document's own copies of the secrets as the function is left.
 */
#include "utils/Pkcs11Utils.h"

#include "image/JsonParse.h"

#include <botan/mem_ops.h>
#include <rapidjson/error/en.h>

#include <cctype>
#include <stdexcept>

namespace {

// Overwrites the characters in place, so it has to run while the document still owns them. The
// length comes from the value and not from a terminator, so an embedded NUL does not cut the wipe
// short.
void wipeString(rapidjson::Value& value)
{
    if (value.IsString() && value.GetStringLength() > 0)
        Botan::secure_scrub_memory(const_cast<char*>(value.GetString()), value.GetStringLength());
}

// Wipes every member of the parsed specification that may hold a secret, whatever else happens.
class SecretWiper
{
public:
    explicit SecretWiper(rapidjson::Document& document) : mDocument(document) {}
    ~SecretWiper()
    {
        // FindMember needs an object; a root such as 42 has no members to look up.
        if (!mDocument.IsObject())
            return;
        wipeMember(mDocument, "key");
        wipeMember(mDocument, "wrapped-key");
        const auto pkcs11 = mDocument.FindMember("pkcs11");
        if (pkcs11 != mDocument.MemberEnd() && pkcs11->value.IsObject())
            wipeMember(pkcs11->value, "pin");
    }

private:
    static void wipeMember(rapidjson::Value& object, const char* name)
    {
        const auto member = object.FindMember(name);
        if (member != object.MemberEnd())
            wipeString(member->value);
    }
    rapidjson::Document& mDocument;
};

// Copies straight into memory that is wiped when freed, with no std::string in between to leave
// the secret behind.
Botan::secure_vector<uint8_t> secretOf(const rapidjson::Value& value)
{
    const auto* text = reinterpret_cast<const uint8_t*>(value.GetString());
    return Botan::secure_vector<uint8_t>(text, text + value.GetStringLength());
}

// An explicit null counts as present: "id": null fails because null is not a string. `out` changes
// only on a successful read of an existing member.
bool readString(const rapidjson::Value& object, const char* name, std::optional<std::string>& out,
                std::string& reason)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd())
        return true;
    if (!member->value.IsString())
    {
        reason = std::string("'") + name + "' must be a string";
        return false;
    }
    // The explicit length keeps text with an embedded NUL whole.
    out = std::string(member->value.GetString(), member->value.GetStringLength());
    return true;
}

bool readSecret(const rapidjson::Value& object, const char* name, std::optional<Botan::secure_vector<uint8_t>>& out,
                std::string& reason)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd())
        return true;
    if (!member->value.IsString())
    {
        reason = std::string("'") + name + "' must be a string";
        return false;
    }
    out = secretOf(member->value);
    return true;
}

// "0x1F", " 1 ", "01": hexadecimal, leading digits only, as the standard conversion reads them.
bool readHexSlot(std::string text, uint32_t& slot, std::string& reason)
{
    // The parameter is unsigned char because std::isspace is undefined for negative char values.
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    // base() points just past the last character that is not a space, so only the tail is erased.
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.erase(0, 2);
    try
    {
        // " 0x1F " arrives here as "1F" and gives 31. The text "10" gives 16, while the JSON
        // number 10 stays 10. Empty text or "zz" makes std::stoul throw, which becomes the reason
        // below.
        slot = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
        return true;
    }
    catch (const std::exception& e)
    {
        reason = std::string("Invalid hex string for 'slot' field: ") + e.what();
        return false;
    }
}

// Fills `config` member by member, so after a failure it may already hold the fields read before
// the bad one.
bool readConfig(const rapidjson::Document& document, SigningKeyConfig& config, std::string& reason)
{
    if (!document.IsObject())
    {
        reason = "JSON root must be an object";
        return false;
    }
    const auto pkcs11 = document.FindMember("pkcs11");
    if (pkcs11 != document.MemberEnd())
    {
        const rapidjson::Value& token = pkcs11->value;
        if (!token.IsObject())
        {
            reason = "'pkcs11' must be an object";
            return false;
        }
        if (!readString(token, "provider", config.provider, reason) || !readSecret(token, "pin", config.pin, reason) ||
            !readString(token, "id", config.id, reason) || !readString(token, "tag", config.tag, reason))
            return false;
        const auto slot = token.FindMember("slot");
        if (slot != token.MemberEnd())
        {
            const rapidjson::Value& value = slot->value;
            // Integers from zero up pass this test, so only negative ones reach the next; 1.5 or
            // true falls through to the error.
            if (value.IsUint64())
                config.slot = static_cast<uint32_t>(value.GetUint64());
            else if (value.IsInt64())
                config.slot = static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
            else if (value.IsString())
            {
                uint32_t number = 0;
                if (!readHexSlot(std::string(value.GetString(), value.GetStringLength()), number, reason))
                    return false;
                config.slot = number;
            }
            else
            {
                reason = "'slot' must be a number or hex string";
                return false;
            }
        }
    }
    return readSecret(document, "key", config.key, reason) &&
           readString(document, "wrapped-key", config.wrappedKey, reason);
}

} // namespace

bool deserializeConfig(const std::string& text, SigningKeyConfig& config, std::string& reason)
{
    rapidjson::Document document;
    // Declared after the document and therefore destroyed before it: the strings still exist when
    // they are wiped, on an early return and on an exception alike.
    SecretWiper wiper(document);
    try
    {
        if (!parseJson(document, text))
        {
            reason = std::string("Failed to parse JSON: ") +
                     (document.HasParseError() ? rapidjson::GetParseError_En(document.GetParseError())
                                               : "the text nests too deeply");
            return false;
        }
        return readConfig(document, config, reason);
    }
    catch (const std::exception& e)
    {
        reason = std::string("Exception during JSON deserialization: ") + e.what();
        return false;
    }
}
