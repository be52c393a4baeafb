// The "tvx-seccfg-explain" JSON report. RapidJSON keeps members in insertion order, which the report's
// readers rely on.
#include "security/seccfg/SecurityExplanationReport.h"

#include <string>

namespace {

using Allocator = rapidjson::Document::AllocatorType;
using rapidjson::Value;

// Copies the bytes into the document's allocator with their explicit length, so the result
// outlives temporaries such as the string from severityName, and a NUL inside the text does not
// cut it short.
Value text(const std::string& value, Allocator& allocator)
{
    return Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
}

// The allocator serves the array's growth alone, since integers are stored inside the values
// themselves. An empty list gives an empty array, not null.
Value intArray(const std::vector<int>& values, Allocator& allocator)
{
    Value array(rapidjson::kArrayType);
    for (int value : values)
        array.PushBack(value, allocator);
    return array;
}

// Sets `name` in `object`, replacing an earlier value of the same name in place.
void setMember(Value& object, const std::string& name, Value value, Allocator& allocator)
{
    // With a repeated name the last value wins but the member keeps its first position. FindMember
    // gets a temporary copy of the name, and AddMember needs another because it takes over the
    // name it is given.
    const auto found = object.FindMember(text(name, allocator));
    if (found != object.MemberEnd())
        found->value = std::move(value);
    else
        object.AddMember(text(name, allocator), value, allocator);
}

// Builds the value stored under a core's name. The name itself is not repeated inside, as
// explanationToJson uses map.core as the key. The allocator must be that of the document the
// result ends up in, because the value points into its memory.
Value aprMapToJson(const SecurityAprMap& map, Allocator& allocator)
{
    Value core(rapidjson::kObjectType);
    core.AddMember("apr_active", map.apr_active, allocator);
    core.AddMember("apr_locked_rows", map.apr_locked_rows, allocator);
    core.AddMember("apr_committed_unused", map.apr_committed_unused, allocator);
    Value aprs(rapidjson::kArrayType);
    for (const auto& entry : map.aprs)
    {
        Value row(rapidjson::kObjectType);
        row.AddMember("index", entry.index, allocator);
        row.AddMember("start", entry.start, allocator);
        row.AddMember("end", entry.end, allocator);
        row.AddMember("owner_link", entry.owner_link, allocator);
        row.AddMember("code_region", entry.code_region, allocator);
        row.AddMember("locked", entry.locked, allocator);
        row.AddMember("committed", entry.committed, allocator);
        row.AddMember("read", intArray(entry.read, allocator), allocator);
        row.AddMember("write", intArray(entry.write, allocator), allocator);
        // A negative api_link means the row has no API link, and the member is then left out. Link
        // 0 is written like any other number.
        if (entry.api_link >= 0)
            row.AddMember("api_link", entry.api_link, allocator);
        // PushBack moves the row into the array and leaves `row` null, which is why a new object
        // is made on each pass.
        aprs.PushBack(row, allocator);
    }
    core.AddMember("aprs", aprs, allocator);
    return core;
}

// Turns findings into an array in the order given, without sorting or filtering. Severity is
// optional so that the same code serves the plain lists and the warnings; an empty list gives an
// empty array.
Value findingsValue(const std::vector<SecurityFinding>& findings, bool withSeverity, Allocator& allocator)
{
    Value array(rapidjson::kArrayType);
    for (const auto& finding : findings)
    {
        Value object(rapidjson::kObjectType);
        object.AddMember("title", text(finding.title, allocator), allocator);
        object.AddMember("detail", text(finding.detail, allocator), allocator);
        if (withSeverity)
            object.AddMember("severity", text(severityName(finding.severity), allocator), allocator);
        array.PushBack(object, allocator);
    }
    return array;
}

} // namespace

// Gives a document whose root is the bare array, without the envelope that explanationToJson puts
// around its findings.
rapidjson::Document findingsToJson(const std::vector<SecurityFinding>& findings, bool withSeverity)
{
    rapidjson::Document document;
    Value array = findingsValue(findings, withSeverity, document.GetAllocator());
    // The cast selects the move assignment of Value, which replaces the root alone. The document
    // keeps its allocator, which owns the memory the array was built in, so the moved content
    // stays valid.
    static_cast<Value&>(document) = std::move(array);
    return document;
}

// Adds the members in the order they appear in the report, so moving a block changes the output.
// Tool, target, images, overrides, cores, reflash paths, way back and the refusal text are left
// out when empty. The summary, the three finding lists, generation_refused and validation_errors
// are written even when they hold nothing.
rapidjson::Document explanationToJson(const SecurityExplanation& explanation)
{
    rapidjson::Document document(rapidjson::kObjectType);
    Allocator& allocator = document.GetAllocator();
    // String literals are stored by reference, not copied, which works because they live as long
    // as the program. Text held in a std::string must go through text() instead.
    document.AddMember("report", "tvx-seccfg-explain", allocator);
    document.AddMember("report_version", 1, allocator);
    if (!explanation.tool.empty())
        document.AddMember("tool", text(explanation.tool, allocator), allocator);
    if (!explanation.target.empty())
        document.AddMember("target", text(explanation.target, allocator), allocator);
    if (!explanation.images.empty())
    {
        Value images(rapidjson::kObjectType);
        // Goes through setMember because AddMember does not look for an existing name: two entries
        // with the same name would otherwise give an object with duplicate keys.
        for (const auto& [name, value] : explanation.images)
            setMember(images, name, text(value, allocator), allocator);
        document.AddMember("images", images, allocator);
    }
    if (!explanation.overrides.empty())
        document.AddMember("overrides", text(explanation.overrides, allocator), allocator);
    document.AddMember("summary", text(explanation.summary, allocator), allocator);
    document.AddMember("does", findingsValue(explanation.does, false, allocator), allocator);
    document.AddMember("irreversible", findingsValue(explanation.irreversible, false, allocator), allocator);
    // Warnings carry their severity as a name; the two lists before them do not. Their order is
    // the one already in the explanation.
    document.AddMember("warnings", findingsValue(explanation.warnings, true, allocator), allocator);
    if (!explanation.cores.empty())
    {
        Value cores(rapidjson::kObjectType);
        // Two maps for the same core leave one member, holding the later map at the earlier one's
        // position.
        for (const auto& map : explanation.cores)
            setMember(cores, map.core, aprMapToJson(map, allocator), allocator);
        document.AddMember("cores", cores, allocator);
    }
    if (!explanation.reflash_paths.empty())
    {
        Value paths(rapidjson::kArrayType);
        for (const auto& path : explanation.reflash_paths)
        {
            Value object(rapidjson::kObjectType);
            object.AddMember("transport", text(path.transport, allocator), allocator);
            object.AddMember("verdict", text(reflashVerdictName(path.verdict), allocator), allocator);
            object.AddMember("reason", text(path.reason, allocator), allocator);
            // Notes are written even when there are none, so a path object has the same four
            // members in every case.
            Value notes(rapidjson::kArrayType);
            for (const auto& note : path.notes)
                notes.PushBack(text(note, allocator), allocator);
            object.AddMember("notes", notes, allocator);
            paths.PushBack(object, allocator);
        }
        document.AddMember("reflash_paths", paths, allocator);
    }
    if (!explanation.way_back.empty())
        document.AddMember("way_back", text(explanation.way_back, allocator), allocator);
    // The flag is derived from the refusal text: a non-empty text means refused. Readers can test
    // the flag without checking whether generation_refusal exists.
    document.AddMember("generation_refused", !explanation.generation_refusal.empty(), allocator);
    if (!explanation.generation_refusal.empty())
        document.AddMember("generation_refusal", text(explanation.generation_refusal, allocator), allocator);
    Value errors(rapidjson::kArrayType);
    for (const auto& error : explanation.validation_errors)
        errors.PushBack(text(error, allocator), allocator);
    document.AddMember("validation_errors", errors, allocator);
    return document;
}
