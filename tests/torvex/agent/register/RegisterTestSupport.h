#pragma once

#include "hex/HexTestSupport.h"

#include <boost/filesystem/path.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace registertest {

using hextest::readFile;
using hextest::runPython;
using hextest::TemporaryDirectory;
using hextest::writeFile;

// The executable the file tests register.
inline const std::string kPlainExecutable = "/opt/torvex/bin/tvx-agent";

// Removes the file and its backup, then writes `old` to the file unless it is nullptr (no file).
void startFrom(const boost::filesystem::path& file, const char* old);

// Writes `old` to the file and "an older backup" to its backup, runs `merge` (error text, changed flag) and
// checks that it refused and left file, backup and temporary name as they were; returns the refusal's text.
std::string refusalOf(const boost::filesystem::path& file, const std::string& old,
    const std::function<bool(std::string&, bool&)>& merge);

// The permission bits of what the path names, not following a final link.
mode_t modeOf(const boost::filesystem::path& path);

bool isRegularFile(const boost::filesystem::path& path);

// What python3's own readers (json, tomllib) find as the "torvex" entry under `key` of the file, as compact
// JSON text with sorted keys; "unreadable: ..." when they cannot read the file, "missing" without an entry.
// A file named *.toml is read as TOML.
std::string pythonEntry(const boost::filesystem::path& file, const std::string& key);

// The same compact text for an entry given as JSON text.
std::string canonicalJson(const std::string& json);

// Sets and unsets environment variables for one scope and puts the old values back at its end.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);

    std::map<std::string, std::optional<std::string>> mSaved;
};

// Every file and directory below `root` with its kind, mode, size, content digest and modification time,
// for telling that a run left a tree as it was.
std::string treeSnapshot(const boost::filesystem::path& root);

} // namespace registertest
