/*
 * Fills a record of fixed values from JSON. The path entry point reads the file within a size
 * bound and passes its text on; the text entry point parses it within a depth limit, then reads
 * the primary, secondary and field values in that order, stopping at the first failure. Absent
 * members are accepted throughout, so "{}" succeeds and leaves the record as the caller passed it.
 */
#include "torvex/cli/kpcert/KpTestVectors.h"

#include "image/JsonParse.h"
#include "torvex/cli/kpcert/KpFieldLists.h"
#include "utils/BoundedFile.h"

namespace cli {

namespace {

bool readCertVectors(const rapidjson::Value& root, const char* name, KpCertVectors& vectors, std::string& error)
{
    const auto member = root.FindMember(name);
    if (member == root.MemberEnd())
        return true;
    if (!member->value.IsObject())
    {
        error = std::string("'") + name + "' is not an object";
        return false;
    }
    const rapidjson::Value& object = member->value;
    // The chain stops at the first bad member, so `error` describes that one, while members read
    // before it stay stored.
    return hexMember(object, "serial", vectors.serial, error) &&
           textMember(object, "not_before", vectors.notBefore, error) &&
           textMember(object, "not_after", vectors.notAfter, error);
}

bool readFieldVectors(const rapidjson::Value& root, KpTestVectors& record, std::string& error)
{
    const auto fields = root.FindMember("fields");
    if (fields == root.MemberEnd())
        return true;
    if (!fields->value.IsObject())
    {
        error = "'fields' is not an object";
        return false;
    }
    for (const auto& field : fields->value.GetObject())
    {
        // Built with the explicit length so that an escaped NUL in the name does not cut it short.
        // The name is kept as written, case included.
        const std::string name(field.name.GetString(), field.name.GetStringLength());
        if (!field.value.IsObject())
        {
            error = "field '" + name + "' is not an object";
            return false;
        }
        // Both vectors must start empty for each field: hexMember leaves its output alone when the
        // member is missing, so a shared vector could carry over a previous field's value.
        std::vector<uint8_t> iv;
        std::vector<uint8_t> randomString;
        if (!hexMember(field.value, "iv", iv, error) || !hexMember(field.value, "rs", randomString, error))
            return false;
        // Empty here means that the member was absent, because hexToBytes refuses an empty string.
        // No map entry is made then.
        if (!iv.empty())
            record.ivs[name] = std::move(iv);
        if (!randomString.empty())
            record.randomStrings[name] = std::move(randomString);
    }
    return true;
}

} // namespace

bool readTestVectors(const std::string& path, KpTestVectors& record, std::string& error)
{
    std::string text;
    if (boundedfile::readFile(path, boundedfile::kOptionFileBytes, text) != boundedfile::Outcome::Read)
    {
        error = "cannot read " + path;
        return false;
    }
    return readTestVectorsText(text, path, record, error);
}

bool readTestVectorsText(const std::string& text, const std::string& path, KpTestVectors& record, std::string& error)
{
    rapidjson::Document document;
    if (!parseJson(document, text, kTestVectorsMaxDepth) || !document.IsObject())
    {
        error = path + " is not a JSON object";
        return false;
    }
    return readCertVectors(document, "primary", record.primary, error) &&
           readCertVectors(document, "secondary", record.secondary, error) && readFieldVectors(document, record, error);
}

bool textMember(const rapidjson::Value& object, const char* name, std::string& text, std::string& error)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd())
        return true;
    // A JSON null counts as a present member of the wrong type, not as a missing one, and fails
    // here.
    if (!member->value.IsString())
    {
        error = std::string("'") + name + "' is not a string.";
        return false;
    }
    text.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

bool hexMember(const rapidjson::Value& object, const char* name, std::vector<uint8_t>& bytes, std::string& error)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd())
        return true;
    // The type test has to come first, as GetString may only be called on a string. "0x0A1B"
    // yields the bytes 0A 1B, while "" and "A1B" fail.
    if (!member->value.IsString() ||
        !hexToBytes(std::string(member->value.GetString(), member->value.GetStringLength()), bytes))
    {
        error = std::string("'") + name + "' is not a hexadecimal string.";
        return false;
    }
    return true;
}

} // namespace cli
