/*
 * Adds or updates one server entry in a JSON configuration file, and refuses a file whose content
 * the rewrite would not keep. The old bytes are parsed into a document, checked for comments and
 * for numbers that would change, and compared with the wanted entry. Only a differing entry leads
 * on to the backup, the replacement and a second read that confirms the result. The backup must
 * come before the replacement, and the number check after the comment check. Results pass through
 * arguments and return values, and an error text goes with a false return.
 */
#include "torvex/agent/register/JsonEntryMerge.h"

#include "torvex/agent/register/HostConfigFiles.h"

#include <boost/format.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace hostconfig {

namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The result points into `text` and copies nothing, so the string must outlive it. A text shorter
// than the mark is compared by what it has and comes back whole.
std::string_view withoutByteOrderMark(const std::string& text)
{
    std::string_view view(text);
    if (view.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        view.remove_prefix(kByteOrderMark.size());
    return view;
}

bool isScalar(const json::value& value)
{
    return !value.is_array() && !value.is_object();
}

void indent(std::string& out, std::size_t depth)
{
    out.append(2 * depth, ' ');
}

// Writes from the current position: the caller has already written the indentation or the key, so
// only inner lines and the closing bracket are indented here. The recursion goes as deep as the
// value nests, which parseJsonText bounds for documents it has read.
void writePretty(const json::value& value, std::size_t depth, std::string& out)
{
    if (value.is_object())
    {
        const json::object& object = value.get_object();
        if (object.empty())
        {
            out += "{}";
            return;
        }
        out += "{\n";
        // Counts the members still to come, so that the last gets no comma: with two members it
        // drops to 1 (comma), then to 0 (line feed only).
        std::size_t left = object.size();
        for (const auto& member : object)
        {
            indent(out, depth + 1);
            // The key is serialized as a JSON string so that quotes, backslashes and control
            // characters in it are escaped.
            out += json::serialize(json::value(member.key()));
            out += ": ";
            writePretty(member.value(), depth + 1, out);
            out += --left > 0 ? ",\n" : "\n";
        }
        indent(out, depth);
        out += '}';
        return;
    }
    if (value.is_array())
    {
        const json::array& array = value.get_array();
        // An empty array stays flat and prints as []; a single nested array or object puts each
        // element on its own line.
        bool flat = true;
        for (const auto& element : array)
            flat = flat && isScalar(element);
        if (flat)
        {
            out += '[';
            for (std::size_t i = 0; i < array.size(); ++i)
            {
                if (i > 0)
                    out += ", ";
                out += json::serialize(array[i]);
            }
            out += ']';
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < array.size(); ++i)
        {
            indent(out, depth + 1);
            writePretty(array[i], depth + 1, out);
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += ']';
        return;
    }
    out += json::serialize(value);
}

json::parse_options nestingLimited()
{
    json::parse_options options;
    options.max_depth = kMaxJsonNesting;
    return options;
}

// The value a reader that rounds correctly takes the number's text for; the JSON library's own reading
// may differ in the last bit, and it turns integers past 64 bits into doubles.
bool numberKept(std::string_view token)
{
    boost::system::error_code ec;
    const json::value parsed = json::parse(token, ec);
    if (ec)
        return false;
    if (parsed.is_int64() || parsed.is_uint64())
        return true;
    // An integer without fraction or exponent that still became a double did not fit 64 bits, as
    // with 18446744073709551616, and would be written back in another form.
    if (token.find_first_of(".eE") == std::string_view::npos)
        return false;
    const double read = parsed.get_double();
    const double exact = std::strtod(std::string(token).c_str(), nullptr);
    // The finite test refuses overflow, and the sign test tells -0.0 from 0.0, which compare
    // equal.
    return std::isfinite(read) && read == exact && std::signbit(read) == std::signbit(exact);
}

// The first number of a strict JSON text that would not be written back as the same value, or "".
std::string unkeptNumber(std::string_view text)
{
    // Relies on the text being strict JSON: outside strings, a digit or minus sign can then only
    // begin a number.
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"')
        {
            // Stops on the closing quote, which the outer loop steps over. The character after a
            // backslash is skipped, so an escaped quote does not end the string.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9'))
            continue;
        const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
        const std::string_view token = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (!numberKept(token))
            return std::string(token);
        // Leaves `i` on the token's last character, because the loop adds one: "12.5" found at 4
        // gives 7, and the scan goes on at 8.
        i += token.size() - 1;
    }
    return std::string();
}

// Compares by launch and not by full equality, so the check still passes when another program has
// added members to the entry.
bool holdsEntry(const json::value& document, const std::string& key, const json::value& entry)
{
    if (!document.is_object())
        return false;
    const json::value* table = document.get_object().if_contains(key);
    if (table == nullptr || !table->is_object())
        return false;
    const json::value* torvex = table->get_object().if_contains("torvex");
    return torvex != nullptr && sameLaunch(*torvex, entry);
}

} // namespace

bool parseJsonText(const std::string& text, json::value& value, bool& neededComments)
{
    neededComments = false;
    const std::string_view view = withoutByteOrderMark(text);
    if (view.find_first_not_of(" \t\r\n") == std::string_view::npos)
    {
        value = json::object();
        return true;
    }
    json::parse_options options = nestingLimited();
    boost::system::error_code ec;
    // The strict parse goes first because the lenient one accepts strict text too and could not
    // tell whether comments or trailing commas were present.
    value = json::parse(view, ec, {}, options);
    if (!ec)
        return true;
    options.allow_comments = true;
    options.allow_trailing_commas = true;
    ec.clear();
    value = json::parse(view, ec, {}, options);
    if (!ec)
    {
        neededComments = true;
        return true;
    }
    value = nullptr;
    return false;
}

void prettyJson(const json::value& value, std::string& out)
{
    writePretty(value, 0, out);
}

bool sameLaunch(const json::value& left, const json::value& right)
{
    if (!left.is_object() || !right.is_object())
        return false;
    const json::object& a = left.get_object();
    const json::object& b = right.get_object();
    const json::value* commandA = a.if_contains("command");
    const json::value* commandB = b.if_contains("command");
    // An entry without a command matches nothing, not even another entry without one.
    if (commandA == nullptr || commandB == nullptr || *commandA != *commandB)
        return false;
    // Stands in for a missing list, so {"command":"x"} equals {"command":"x","args":[]}. The
    // arguments are compared in order.
    static const json::value none = json::array();
    const json::value* argsA = a.if_contains("args");
    const json::value* argsB = b.if_contains("args");
    return (argsA != nullptr ? *argsA : none) == (argsB != nullptr ? *argsB : none);
}

// True with `changed` false means the entry was already there and nothing was written. A file that
// does not exist starts from an empty object and gets no backup.
bool mergeJsonEntry(std::string& error, const fs::path& file, const std::string& key, const json::value& entry,
    bool& changed, const std::function<void()>& beforeReadBack)
{
    changed = false;
    const std::string name = quotedPath(file);
    bool existed = false;
    std::string old;
    if (!readExistingFile(error, file, existed, old))
        return false;

    json::value document = json::object();
    if (existed)
    {
        bool neededComments = false;
        if (!parseJsonText(old, document, neededComments))
        {
            error = (boost::format("%1% is not valid JSON; leaving it untouched.") % name).str();
            return false;
        }
        if (neededComments)
        {
            error = (boost::format("%1% contains comments or trailing commas, which rewriting it would remove; "
                                   "leaving it untouched.")
                % name)
                        .str();
            return false;
        }
        if (!document.is_object())
        {
            error = (boost::format("%1% is not a JSON object; leaving it untouched.") % name).str();
            return false;
        }
        // Must follow the refusal of comments: unkeptNumber would take digits inside a comment for
        // numbers.
        const std::string number = unkeptNumber(withoutByteOrderMark(old));
        if (!number.empty())
        {
            error = (boost::format("%1% holds the number %2%, which rewriting it would change; leaving it untouched.")
                % name % number)
                        .str();
            return false;
        }
    }

    json::object& root = document.get_object();
    // The entries are edited in a copy, which stays empty when the key is missing or holds no
    // object.
    json::object servers;
    if (const json::value* table = root.if_contains(key); table != nullptr && table->is_object())
        servers = table->get_object();
    if (const json::value* torvex = servers.if_contains("torvex"); torvex != nullptr && sameLaunch(*torvex, entry))
        return true;

    // A failed backup ends the merge while the file still has its old content.
    if (existed && !writeBackup(error, file, old))
        return false;
    // Replaces the whole entry, so extra members of an earlier "torvex" are not carried over; its
    // neighbours keep their values and order.
    servers["torvex"] = entry;
    root[key] = std::move(servers);
    std::string text;
    prettyJson(document, text);
    if (!writeFileAtomic(error, file, text))
        return false;

    if (beforeReadBack)
        beforeReadBack();
    std::string written;
    std::string reason;
    json::value reread;
    bool neededComments = false;
    // The order of the tests matters: the text is parsed only after a good read, and `reread` is
    // searched only after a good parse.
    if (readFileText(file, written, reason) != ReadResult::Ok || !parseJsonText(written, reread, neededComments)
        || !holdsEntry(reread, key, entry))
    {
        error = (boost::format("%1% does not hold the torvex entry after it was written; another program rewrote the "
                               "file. Close the agent host and register again.")
            % name)
                    .str();
        return false;
    }
    // Set only once the entry has been seen in the file, so a failed check returns with `changed`
    // false although a write took place.
    changed = true;
    return true;
}

} // namespace hostconfig
