/*
 * Reads the members of a stage's "loader" object into LegacyLoaderOptions, checking their JSON
 * types but not their ranges. read() goes member by member and stops at the first wrong type,
 * leaving in place what it has read so far.
 */
#include "loaders/loader/LegacyJobOptions.h"

namespace {

// Absent members keep their default; false only for a present member of the wrong type.
bool readSigned(const rapidjson::Value& object, const char* name, std::int64_t& out)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd())
        return true;
    if (!member->value.IsInt64())
        return false;
    out = member->value.GetInt64();
    return true;
}

// Absence stays visible as an empty optional, so a given 0 differs from no value. The inner call
// passes a plain integer and therefore picks the overload above.
bool readSigned(const rapidjson::Value& object, const char* name, std::optional<std::int64_t>& out)
{
    std::int64_t value = 0;
    if (!object.HasMember(name))
        return true;
    if (!readSigned(object, name, value))
        return false;
    out = value;
    return true;
}

// A single number reads as a list of one. Entries are appended, so read() needs a fresh object.
bool readUnsignedList(const rapidjson::Value& value, std::vector<std::uint64_t>& out)
{
    if (value.IsUint64())
    {
        out.push_back(value.GetUint64());
        return true;
    }
    if (!value.IsArray())
        return false;
    for (const auto& entry : value.GetArray())
    {
        if (!entry.IsUint64())
            return false;
        out.push_back(entry.GetUint64());
    }
    return true;
}

} // namespace

bool LegacyLoaderOptions::read(const rapidjson::Value& loader)
{
    const auto loadbaud = loader.FindMember("loadbaud");
    if (loadbaud != loader.MemberEnd())
    {
        if (!readUnsignedList(loadbaud->value, bauds))
            return false;
    }
    else
    {
        // Reached only without "loadbaud"; even an empty "loadbaud" array keeps "bootbaud" from
        // being used.
        const auto bootbaud = loader.FindMember("bootbaud");
        if (bootbaud != loader.MemberEnd())
        {
            if (!bootbaud->value.IsUint64())
                return false;
            bauds.push_back(bootbaud->value.GetUint64());
        }
    }
    // The array check comes first, since readUnsignedList() would accept a bare number.
    const auto buffer = loader.FindMember("emubuf");
    if (buffer != loader.MemberEnd() && (!buffer->value.IsArray() || !readUnsignedList(buffer->value, emubuf)))
        return false;
    return readSigned(loader, "mode", mode) && readSigned(loader, "imgstart", imgstart) &&
           readSigned(loader, "loadnode", loadnode) && readSigned(loader, "boottxburst", boottxburst) &&
           readSigned(loader, "loadpingspace", loadpingspace) && readSigned(loader, "function_code", functionCode);
}
