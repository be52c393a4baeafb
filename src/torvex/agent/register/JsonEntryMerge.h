#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>

// The server entry of a JSON host file: reading the file as the hosts write it, the pretty text the agent
// writes back, and the merge of the "torvex" entry under the host's key.
namespace hostconfig {

// Nesting deeper than this is not taken for JSON.
constexpr std::size_t kMaxJsonNesting = 32;

// Parses a host file's text: a leading UTF-8 byte-order mark is dropped, a blank text is an empty object,
// and a text that is not strict JSON is parsed again with comments and trailing commas allowed, which
// `neededComments` then reports. False when neither parse succeeds.
bool parseJsonText(const std::string& text, boost::json::value& value, bool& neededComments);

// Appends the value as indented text: two blanks per level, arrays of scalars on one line, no newline at
// the end.
void prettyJson(const boost::json::value& value, std::string& out);

// Whether both are entries that launch the same "command" with the same "args" (a missing "args" is an
// empty list); other members do not count.
bool sameLaunch(const boost::json::value& left, const boost::json::value& right);

// Sets the member "torvex" of the object under `key` to `entry` unless it already has the same launch.
// A file that could not be written back faithfully is refused untouched; an existing file is backed up
// before it is replaced, and the replaced file must show the entry when read back. `beforeReadBack` runs
// between the write and that check (a test stands in there for another writer).
bool mergeJsonEntry(std::string& error, const boost::filesystem::path& file, const std::string& key,
    const boost::json::value& entry, bool& changed, const std::function<void()>& beforeReadBack = {});

} // namespace hostconfig
