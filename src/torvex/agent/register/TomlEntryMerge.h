#pragma once

#include <boost/filesystem/path.hpp>

#include <toml.hpp>

#include <string>

// The server table of the Codex host's TOML file. toml11 only reads and checks the file; it is changed as
// text, one table at a time, so that comments and layout elsewhere stay as they were.
namespace hostconfig {

// Nesting deeper than this (arrays, inline tables and dotted keys) is not handed to the TOML reader, which
// descends once per level; nor are many values on long lines, which it reads in quadratic time.
constexpr std::size_t kMaxTomlNesting = 32;

// "[mcp_servers.torvex]", the command as a TOML basic string and args = ["mcp"], three lines.
std::string makeTomlEntry(const std::string& executable);

// Parses `text` with toml11, `name` naming it in the reader's messages. False with the reader's
// description of the fault.
bool parseTomlText(const std::string& text, const std::string& name, toml::value& document, std::string& description);

// Whether the document has mcp_servers.torvex (of any type).
bool tomlHasEntry(const toml::value& document);

// Whether mcp_servers.torvex is a table that launches `executable` with the single argument "mcp".
bool tomlEntryIsCurrent(const toml::value& document, const std::string& executable);

// Appends the entry's table, or replaces the text of an existing one, unless it is current. The new text
// must parse, hold the current entry and keep everything else the file says, or the file is refused
// untouched; an existing file is backed up before it is replaced.
bool mergeTomlEntry(std::string& error, const boost::filesystem::path& file, const std::string& executable,
    bool& changed);

} // namespace hostconfig
