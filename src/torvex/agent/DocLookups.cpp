// The exact lookups over the corpus's structured document: error codes, tvx-cli commands and the C
// interface's functions. Elements of an unexpected shape are passed over; a missing text reads as empty.
#include "torvex/agent/McpServer.h"

#include "image/JsonParse.h"
#include "torvex/agent/AgentJson.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace agent {

namespace {

const char* const kWhiteSpace = " \t\n\v\f\r";

// Cuts the text from its first to its last character outside kWhiteSpace; inner blanks stay, so "
// 9 " gives "9" and "a b" is unchanged. A text of blanks alone gives an empty string, and without
// that early return substr would throw on a start of npos.
std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// A name that reads whole as a 32-bit integer: an optional sign, then decimal digits only.
std::optional<int32_t> decimalInt32(const std::string& text)
{
    // The index of the first digit: 1 after a sign, otherwise 0. An empty text and a lone sign
    // both leave it equal to the size and are refused by the next test.
    std::size_t digits = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    if (digits == text.size() || !std::all_of(text.begin() + long(digits), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    // Leading zeros cannot overflow; anything longer than a sign and 10 significant digits can.
    const std::size_t significant = std::min(text.find_first_not_of('0', digits), text.size());
    // Caps the length before the conversion: 10 significant digits give at most 9999999999, which
    // fits long long, so strtoll cannot saturate. "0000000000013" has 2 significant digits and
    // reads as 13; "2147483648" passes here and fails the range test below.
    if (text.size() - significant > 10)
        return std::nullopt;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return int32_t(value);
}

// Finds a member by a name known only at run time. The StringRef carries the length, so the name
// is neither copied nor cut at an embedded NUL. The pointer returned is valid only as long as
// object is.
const rapidjson::Value* findNamed(const rapidjson::Value& object, const std::string& name)
{
    if (!object.IsObject())
        return nullptr;
    const auto member = object.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), rapidjson::SizeType(name.size()))));
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// What lookup_command and lookup_api_function differ in.
struct ListLookup
{
    const char* list;       // the member of the structured document
    const char* key;        // the member of an element that is matched
    const char* detail;     // the member shown after the section
    const char* missingName;
    const char* foundText;  // %1% name, %2% section, %3% detail
    const char* unknownText; // %1% name, %2% known ones
};

const ListLookup kCommandLookup{"commands", "command", "flags", "lookup_command requires a 'name'.",
    "Command '%1%' documented in section %2%.\nFlags: %3%", "No such command: %1%\nKnown commands: %2%"};
const ListLookup kFunctionLookup{"api_functions", "name", "summary", "lookup_api_function requires a 'name'.",
    "API function '%1%' documented in section %2%.\nSummary: %3%", "No such API function: %1%\nKnown functions: %2%"};

// Matches one element of a list by its exact, case-sensitive name. A hit returns at the first
// match, so a later duplicate is not reached; a miss answers with the keys gathered on the way,
// which by then cover the whole list.
void lookUpInList(const DocIndex& index, const ListLookup& lookup, const rapidjson::Value& arguments,
    const rapidjson::Value& id, std::string& reply)
{
    const std::string name = textMember(arguments, "name");
    if (name.empty())
        return McpServer::makeTextResult(id, lookup.missingName, true, reply);
    const rapidjson::Value* listed = findMember(index.structured(), lookup.list);
    // Used when the list is missing or not an array: the loop then runs zero times and the miss
    // answer goes out with no known names. It has to outlive the reference below.
    const rapidjson::Value empty(rapidjson::kArrayType);
    const rapidjson::Value& list = listed && listed->IsArray() ? *listed : empty;

    rapidjson::Document known(rapidjson::kArrayType);
    for (const auto& element : list.GetArray())
    {
        const rapidjson::Value* key = findMember(element, lookup.key);
        if (!key)
            continue;
        if (key->IsString() && textOf(*key) == name)
        {
            const rapidjson::Value* detail = findMember(element, lookup.detail);
            // Flags are joined from a list, the summary is a plain text; the comparison goes by
            // content because detail is a char pointer. An element without the member shows an
            // empty detail and still counts as found.
            const std::string shown = !detail                                   ? std::string()
                                      : std::string(lookup.detail) == "flags" ? joinStrings(*detail, " ")
                                                                              : textMember(element, lookup.detail);
            return McpServer::makeToolResult(id,
                (boost::format(lookup.foundText) % name % textMember(element, "section") % shown).str(), element, false,
                reply);
        }
        known.PushBack(rapidjson::Value(*key, known.GetAllocator()), known.GetAllocator());
    }
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    structured.AddMember("found", false, allocator);
    // Deep copy into the allocator of structured: the text below still reads known, and adding
    // known itself would move its content out and leave it null.
    structured.AddMember("known", rapidjson::Value(known, allocator), allocator);
    McpServer::makeToolResult(id, (boost::format(lookup.unknownText) % name % joinStrings(known, " ")).str(), structured,
        true, reply);
}

} // namespace

void McpServer::toolLookupErrorCode(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    const DocIndex* index = usableCorpus(true, id, reply);
    if (!index)
        return;
    const rapidjson::Value* code = findMember(arguments, "code");
    // The table is keyed by text, so 9 and " 9 " both become "9". Nothing else is normalised: "09"
    // is looked up as it is. A fraction such as 9.5, a boolean or a missing code is refused.
    std::string key;
    if (code && code->IsInt64())
        key = std::to_string(code->GetInt64());
    else if (code && code->IsUint64())
        key = std::to_string(code->GetUint64());
    else if (code && code->IsString())
        key = trimmed(textOf(*code));
    else
        return makeTextResult(id, "lookup_error_code requires 'code', an integer or a string.", true, reply);

    const rapidjson::Value* codes = findMember(index->structured(), "error_codes");
    const rapidjson::Value empty(rapidjson::kObjectType);
    const rapidjson::Value& table = codes && codes->IsObject() ? *codes : empty;
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    if (const rapidjson::Value* meaningValue = findNamed(table, key))
    {
        const std::string meaning = meaningValue->IsString() ? textOf(*meaningValue) : toCompactJson(*meaningValue);
        const DocSection* section = index->findSection("error codes");
        structured.AddMember("found", true, allocator);
        // The answer gives the code as a number where the key reads as one, so "9" is reported as
        // 9; a key with letters or beyond 32 bits stays a text.
        if (const std::optional<int32_t> number = decimalInt32(key))
            structured.AddMember("code", *number, allocator);
        else
            structured.AddMember("code", textValue(key, allocator), allocator);
        structured.AddMember("meaning", textValue(meaning, allocator), allocator);
        std::string text = (boost::format("Error %1%: %2%") % key % meaning).str();
        if (section)
        {
            structured.AddMember("see_section", textValue(section->id, allocator), allocator);
            text += (boost::format(" (section %1%)") % section->id).str();
        }
        return makeToolResult(id, text, structured, false, reply);
    }

    rapidjson::Value known(rapidjson::kArrayType);
    std::optional<int32_t> low;
    std::optional<int32_t> high;
    for (const auto& member : table.GetObject())
    {
        const std::string name = textOf(member.name);
        known.PushBack(textValue(name, allocator), allocator);
        const std::optional<int32_t> number = decimalInt32(name);
        if (!number || *number < 0)
            continue;
        // The first number seeds both bounds through value_or and later ones widen them: keys 4, 1
        // and 13 give 1 to 13. Negative and non-numeric names are listed in known but do not count
        // for the range.
        low = std::min(low.value_or(*number), *number);
        high = std::max(high.value_or(*number), *number);
    }
    structured.AddMember("found", false, allocator);
    structured.AddMember("known", known, allocator);
    structured.AddMember("search_docs_query", textValue(key, allocator), allocator);
    // With no numeric key both bounds are unset and print as 0.
    makeToolResult(id,
        (boost::format("No such error code: %1%. lookup_error_code covers the Torvex flash error codes %2% to %3% only. "
                       "For a probe or target message (e.g. 'Connect:95', 'Error -1170') or a tvx-gdb exit status, run "
                       "search_docs with the query \"%4%\".") %
            key % low.value_or(0) % high.value_or(0) % key)
            .str(),
        structured, true, reply);
}

void McpServer::toolLookupCommand(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    // A null index means that usableCorpus has already written the refusal, so nothing is left to
    // do.
    if (const DocIndex* index = usableCorpus(true, id, reply))
        lookUpInList(*index, kCommandLookup, arguments, id, reply);
}

void McpServer::toolLookupApiFunction(const rapidjson::Value& arguments, const rapidjson::Value& id,
    std::string& reply)
{
    if (const DocIndex* index = usableCorpus(true, id, reply))
        lookUpInList(*index, kFunctionLookup, arguments, id, reply);
}

} // namespace agent
