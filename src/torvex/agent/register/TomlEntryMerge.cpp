#include "torvex/agent/register/TomlEntryMerge.h"

#include "torvex/agent/register/HostConfigFiles.h"
#include "utils/Utf8.h"

#include <boost/format.hpp>

#include <cmath>
#include <sstream>
#include <string_view>

namespace hostconfig {

namespace {

namespace fs = boost::filesystem;

// The reader's work for the values of a line grows with the line's length: this much in all (values times
// line length, summed over the lines) reads in well under a second.
constexpr std::size_t kMaxTomlLineWork = std::size_t(1) << 26;

// Where the string that starts at `start` ends (the index after it); the end of the text for one that
// never ends, which the reader then refuses before it reads further.
std::size_t afterString(std::string_view text, std::size_t start)
{
    const char quote = text[start];
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? std::string_view("\"\"\"") : std::string_view("'''");
    if (text.substr(start, 3) == triple)
    {
        for (std::size_t i = start + 3; i < text.size(); ++i)
        {
            if (escapes && text[i] == '\\')
                ++i;
            else if (text.substr(i, 3) == triple)
            {
                // Up to two more quotes belong to the string's content.
                std::size_t end = i + 3;
                for (int extra = 0; extra < 2 && end < text.size() && text[end] == quote; ++extra)
                    ++end;
                return end;
            }
        }
        return text.size();
    }
    for (std::size_t i = start + 1; i < text.size(); ++i)
    {
        if (escapes && text[i] == '\\')
            ++i;
        else if (text[i] == quote || text[i] == '\n')
            return i + 1;
    }
    return text.size();
}

bool isKeyCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == ' ' || c == '\t';
}

// Why the TOML reader must not be given the text, or "". It descends once per level of arrays, inline
// tables and dotted keys, so the levels are counted: brackets and braces outside strings and comments,
// and the parts of a dotted key on top of them. For each value it reads it also copies the value's whole
// line (into the message of an alternative it tried), so many values on long lines take quadratic time:
// their count times the line's length is summed over the lines.
std::string unreadableText(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t dots = 0;
    std::size_t lineStart = 0;
    std::size_t lineValues = 0;
    std::size_t cost = 0;
    const auto endLine = [&](std::size_t end) {
        cost += lineValues * (end - lineStart);
        lineStart = end;
        lineValues = 0;
    };
    for (std::size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        if (c == '#')
        {
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        if (c == '"' || c == '\'')
        {
            i = afterString(text, i);
            continue;
        }
        ++i;
        if (c == '\n')
            endLine(i);
        else if (c == '=' || c == ',')
            ++lineValues;
        if (c == '[' || c == '{')
        {
            ++lineValues;
            dots = 0;
            if (++depth > kMaxTomlNesting)
                return "the text nests deeper than " + std::to_string(kMaxTomlNesting) + " levels";
        }
        else if (c == ']' || c == '}')
        {
            dots = 0;
            if (depth > 0)
                --depth;
        }
        else if (c == '.')
        {
            if (depth + ++dots > kMaxTomlNesting)
                return "the text nests deeper than " + std::to_string(kMaxTomlNesting) + " levels";
        }
        else if (!isKeyCharacter(c))
            dots = 0;
    }
    endLine(text.size());
    if (cost > kMaxTomlLineWork)
        return "a line holds too many values to read in reasonable time; give long arrays one value per line";
    return std::string();
}

const toml::value* member(const toml::value& table, const std::string& key)
{
    if (!table.is_table())
        return nullptr;
    const auto& members = table.as_table();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

// Equal values, where two NaNs are equal and so are the two zeros only with the same sign.
bool sameValue(const toml::value& left, const toml::value& right)
{
    if (left.type() != right.type())
        return false;
    switch (left.type())
    {
    case toml::value_t::floating:
    {
        const double a = left.as_floating();
        const double b = right.as_floating();
        if (std::isnan(a) || std::isnan(b))
            return std::isnan(a) && std::isnan(b);
        return a == b && std::signbit(a) == std::signbit(b);
    }
    case toml::value_t::array:
    {
        const auto& a = left.as_array();
        const auto& b = right.as_array();
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i]))
                return false;
        return true;
    }
    case toml::value_t::table:
    {
        const auto& a = left.as_table();
        const auto& b = right.as_table();
        if (a.size() != b.size())
            return false;
        for (const auto& [key, value] : a)
        {
            const auto found = b.find(key);
            if (found == b.end() || !sameValue(value, found->second))
                return false;
        }
        return true;
    }
    default:
        return left == right;
    }
}

// The document without mcp_servers.torvex, and without an mcp_servers that held nothing else.
toml::value withoutEntry(toml::value document)
{
    if (!document.is_table())
        return document;
    auto& top = document.as_table();
    const auto servers = top.find("mcp_servers");
    if (servers != top.end() && servers->second.is_table())
    {
        servers->second.as_table().erase("torvex");
        if (servers->second.as_table().empty())
            top.erase(servers);
    }
    return document;
}

std::string_view trimmedLine(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::string_view();
    const std::size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

bool isEntryHeader(std::string_view line)
{
    const std::string_view trimmed = trimmedLine(line);
    return trimmed == "[mcp_servers.torvex]" || trimmed == "[mcp_servers.\"torvex\"]";
}

bool startsTable(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '[';
}

// The text with the entry's table replaced; false when no line is the table's header.
bool replaceEntryTable(const std::string& text, const std::string& entry, std::string& result)
{
    const std::string_view view(text);
    std::size_t header = std::string_view::npos;
    std::size_t end = view.size();
    for (std::size_t start = 0; start < view.size();)
    {
        const std::size_t lineFeed = view.find('\n', start);
        const std::size_t next = lineFeed == std::string_view::npos ? view.size() : lineFeed + 1;
        const std::string_view line = view.substr(start, next - start);
        if (header == std::string_view::npos)
        {
            if (isEntryHeader(line.substr(0, lineFeed == std::string_view::npos ? line.size() : line.size() - 1)))
                header = start;
        }
        else if (startsTable(line))
        {
            end = start;
            break;
        }
        start = next;
    }
    if (header == std::string_view::npos)
        return false;
    result.assign(text, 0, header);
    result += entry;
    if (end < view.size())
        result += '\n';
    result.append(text, end, std::string::npos);
    return true;
}

std::string appendedEntry(const std::string& text, const std::string& entry)
{
    if (text.empty())
        return entry;
    return text + (text.back() == '\n' ? "\n" : "\n\n") + entry;
}

} // namespace

std::string makeTomlEntry(const std::string& executable)
{
    std::string quoted = "\"";
    for (const char c : executable)
    {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return "[mcp_servers.torvex]\ncommand = " + quoted + "\nargs = [\"mcp\"]\n";
}

bool parseTomlText(const std::string& text, const std::string& name, toml::value& document, std::string& description)
{
    // TOML is UTF-8 throughout; the reader's own handling of other bytes is not safe to reach.
    if (!isValidUtf8(text.data(), text.size()))
    {
        description = "the text is not valid UTF-8";
        return false;
    }
    description = unreadableText(text);
    if (!description.empty())
        return false;
    try
    {
        std::istringstream stream(text);
        document = toml::parse(stream, name);
        return true;
    }
    catch (const std::exception& fault)
    {
        description = fault.what();
        return false;
    }
}

bool tomlHasEntry(const toml::value& document)
{
    const toml::value* servers = member(document, "mcp_servers");
    return servers != nullptr && member(*servers, "torvex") != nullptr;
}

bool tomlEntryIsCurrent(const toml::value& document, const std::string& executable)
{
    const toml::value* servers = member(document, "mcp_servers");
    const toml::value* torvex = servers != nullptr ? member(*servers, "torvex") : nullptr;
    const toml::value* command = torvex != nullptr ? member(*torvex, "command") : nullptr;
    const toml::value* args = torvex != nullptr ? member(*torvex, "args") : nullptr;
    if (command == nullptr || !command->is_string() || command->as_string().str != executable || args == nullptr
        || !args->is_array())
        return false;
    const auto& list = args->as_array();
    return list.size() == 1 && list[0].is_string() && list[0].as_string().str == "mcp";
}

bool mergeTomlEntry(std::string& error, const fs::path& file, const std::string& executable, bool& changed)
{
    changed = false;
    const std::string name = quotedPath(file);
    const std::string cannotRewrite =
        (boost::format("%1% defines mcp_servers.torvex in a form this tool cannot rewrite; edit it by hand.") % name)
            .str();
    bool existed = false;
    std::string old;
    if (!readExistingFile(error, file, existed, old))
        return false;

    const std::string entry = makeTomlEntry(executable);
    std::string text = entry;
    toml::value document;
    if (existed)
    {
        std::string reason;
        if (!parseTomlText(old, file.string(), document, reason))
        {
            error = (boost::format("%1% is not valid TOML; leaving it untouched. (%2%)") % name % reason).str();
            return false;
        }
        if (tomlEntryIsCurrent(document, executable))
            return true;
        if (!tomlHasEntry(document))
            text = appendedEntry(old, entry);
        else if (!replaceEntryTable(old, entry, text))
        {
            error = cannotRewrite;
            return false;
        }
    }

    // The new text is written only when it reads as the old one with the current entry.
    toml::value rewritten;
    std::string description;
    if (!parseTomlText(text, file.string(), rewritten, description) || !tomlEntryIsCurrent(rewritten, executable)
        || (existed && !sameValue(withoutEntry(document), withoutEntry(rewritten))))
    {
        error = cannotRewrite;
        return false;
    }
    if (existed && !writeBackup(error, file, old))
        return false;
    if (!writeFileAtomic(error, file, text))
        return false;
    changed = true;
    return true;
}

} // namespace hostconfig
