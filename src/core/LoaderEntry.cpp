/*
 * Reads the JSON texts of a build recipe's loader into a LoaderEntry, and pads certificates. The
 * three public readers each parse their own text and fill different members of the same entry, so
 * none depends on another having run. Required members and malformed certificate or boot data end
 * in false with a message in `error`, while several optional members are simply ignored when they
 * have the wrong type. The combined result is what the staging step later checks for completeness.
 */
#include "core/LoaderEntry.h"

#include "image/JsonParse.h"

#include <limits>

namespace
{

// A 32-bit address, given as a JSON integer.
bool addressOf(const rapidjson::Value& value, uint32_t& address)
{
    // Negative integers down to -2147483648 are taken as the same 32 bits, so -1 becomes
    // 0xFFFFFFFF. Fractions and integers outside 32 bits are refused, and `address` is then left
    // unchanged.
    if (value.IsUint())
        address = value.GetUint();
    else if (value.IsInt())
        address = static_cast<uint32_t>(value.GetInt());
    else
        return false;
    return true;
}

// Each member is optional and keeps its default when absent, but a present member of the wrong
// type fails the whole request. On failure `request` may be partly filled.
bool readCertificateRequest(const rapidjson::Value& value, StagedCertificateRequest& request, std::string& error)
{
    if (!value.IsObject())
    {
        error = "Invalid certificate: expected object.";
        return false;
    }
    if (auto type = value.FindMember("type"); type != value.MemberEnd())
    {
        if (!type->value.IsString())
        {
            error = "Invalid type: expected string.";
            return false;
        }
        request.type = std::string(type->value.GetString(), type->value.GetStringLength());
    }
    if (auto loadAddress = value.FindMember("loadaddr"); loadAddress != value.MemberEnd())
    {
        uint32_t address = 0;
        if (!addressOf(loadAddress->value, address))
        {
            error = "Invalid loadaddr: expected number.";
            return false;
        }
        request.loadAddress = address;
    }
    if (auto swrv = value.FindMember("swrv"); swrv != value.MemberEnd())
    {
        // The type test comes first because GetInt may only be called on a value that fits an int;
        // the accepted range is 0 to 2147483647.
        if (!swrv->value.IsInt() || swrv->value.GetInt() < 0)
        {
            error = "Invalid swrv: expected a non-negative number.";
            return false;
        }
        request.swrv = swrv->value.GetInt();
    }
    if (auto padding = value.FindMember("padding"); padding != value.MemberEnd())
    {
        // The lower bound of 1 matters beyond this function: staging divides by the padding, and a
        // zero would make that division undefined.
        if (!padding->value.IsInt64() || padding->value.GetInt64() < 1)
        {
            error = "Invalid padding: expected a positive number.";
            return false;
        }
        request.padding = static_cast<uint64_t>(padding->value.GetInt64());
    }
    if (auto spec = value.FindMember("signspec"); spec != value.MemberEnd())
    {
        if (!spec->value.IsString())
        {
            error = "Invalid signspec: expected string.";
            return false;
        }
        request.signSpec = std::string(spec->value.GetString(), spec->value.GetStringLength());
    }
    if (auto dummy = value.FindMember("dummy_signature"); dummy != value.MemberEnd())
    {
        if (!dummy->value.IsBool())
        {
            error = "Invalid dummy_signature: expected boolean.";
            return false;
        }
        request.dummySignature = dummy->value.GetBool();
    }
    // A dummy_signature of false counts as not given and may stand beside signspec. Having neither
    // passes here and is refused at staging.
    if (request.signSpec && request.dummySignature)
    {
        error = "A certificate takes either signspec or dummy_signature, not both.";
        return false;
    }
    return true;
}

// Expects an address followed by at least one 16-bit word: [4096, 1, 65535] gives address 0x1000
// with words 1 and 0xFFFF. The size is tested before the first element is touched.
bool readBootRecord(const rapidjson::Value& value, std::pair<uint32_t, std::vector<uint16_t>>& record)
{
    if (!value.IsArray() || value.Size() < 2 || !addressOf(value[0], record.first))
        return false;
    for (rapidjson::SizeType i = 1; i < value.Size(); ++i)
    {
        uint32_t word = 0;
        // Negative words fail here as well, since they wrap to 0x80000000 or more.
        if (!addressOf(value[i], word) || word > 0xFFFF)
            return false;
        record.second.push_back(static_cast<uint16_t>(word));
    }
    return true;
}

} // namespace

bool readLoaderImage(const std::string& text, LoaderEntry& entry, std::string& error)
{
    rapidjson::Document document;
    // Each presence test must precede its lookup, as rapidjson does not allow indexing a missing
    // member. The entry is written only after both members have passed.
    if (!parseJsonObject(document, text) || !document.HasMember("file") || !document["file"].IsString()
        || !document.HasMember("type") || !document["type"].IsString())
    {
        error = "JSON parse error.";
        return false;
    }
    entry.file.assign(document["file"].GetString(), document["file"].GetStringLength());
    entry.type.assign(document["type"].GetString(), document["type"].GetStringLength());
    return true;
}

// Members are stored one after another, so a bad "data" returns false with the certificate, index
// and key texts already set in `entry`.
bool readLoaderImageMembers(const std::string& text, LoaderEntry& entry, std::string& error)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, text))
    {
        error = "JSON parse error.";
        return false;
    }
    if (auto certificate = document.FindMember("certificate"); certificate != document.MemberEnd())
    {
        // Reading into a local keeps a half-read request out of the entry.
        StagedCertificateRequest request;
        if (!readCertificateRequest(certificate->value, request, error))
            return false;
        entry.certificate = request;
    }
    // An absent or non-integer index leaves the entry's value as it was, which is 0 in a fresh
    // entry.
    if (auto index = document.FindMember("index"); index != document.MemberEnd())
    {
        // An index beyond 64-bit signed range is still an index, and out of any chain: it stays refused.
        if (index->value.IsInt64())
            entry.index = index->value.GetInt64();
        else if (index->value.IsUint64())
            entry.index = -1;
    }
    // Unlike the certificate, a phrase or key that is not a string is skipped without an error.
    if (auto phrase = document.FindMember("pass_phrase"); phrase != document.MemberEnd() && phrase->value.IsString())
        entry.passphrase.assign(phrase->value.GetString(), phrase->value.GetStringLength());
    if (auto key = document.FindMember("pub_key"); key != document.MemberEnd() && key->value.IsString())
        entry.publicKey.assign(key->value.GetString(), key->value.GetStringLength());
    if (auto data = document.FindMember("data"); data != document.MemberEnd())
    {
        std::pair<uint32_t, std::vector<uint16_t>> record;
        if (!readBootRecord(data->value, record))
        {
            error = "Invalid image definition.";
            return false;
        }
        entry.bootRecord = std::move(record);
    }
    return true;
}

// Only "id" is required. Without usable settings the two addresses stay unset and the call still
// succeeds; staging with a certificate then refuses the entry.
bool readLoaderObject(const std::string& text, LoaderEntry& entry, std::string& error)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, text) || !document.HasMember("id") || !document["id"].IsString())
    {
        error = "JSON parse error.";
        return false;
    }
    entry.loaderId.assign(document["id"].GetString(), document["id"].GetStringLength());
    auto settings = document.FindMember("settings");
    if (settings == document.MemberEnd() || !settings->value.IsObject())
        return true;
    uint32_t address = 0;
    if (auto loadAddress = settings->value.FindMember("loadaddr");
        loadAddress != settings->value.MemberEnd() && addressOf(loadAddress->value, address))
        entry.loadAddress = address;
    // Only the first element of the "cert" array is used, and the emptiness test must come before
    // it is accessed.
    if (auto cert = settings->value.FindMember("cert"); cert != settings->value.MemberEnd() && cert->value.IsArray()
        && !cert->value.Empty() && addressOf(cert->value[0], address))
        entry.certificateAddress = address;
    return true;
}

// With 1000 bytes and a padding of 512 the remainder is 488, so 24 zero bytes bring the size to
// 1024. An exact multiple is returned unchanged, and so is the input for a padding of 0, which
// avoids dividing by zero.
std::vector<uint8_t> padCertificate(std::vector<uint8_t> der, uint64_t padding)
{
    const uint64_t remainder = padding == 0 ? 0 : der.size() % padding;
    if (remainder != 0)
        der.resize(der.size() + static_cast<size_t>(padding - remainder), 0);
    return der;
}
