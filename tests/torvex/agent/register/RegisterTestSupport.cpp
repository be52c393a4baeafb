/*
 * Sets up files for merge tests, checks that a refused merge leaves no trace, and reads results
 * back for comparison. Entries are parsed by Python's json and tomllib modules and printed with
 * sorted keys and no spaces, the same form canonicalJson produces, so the two strings can be
 * compared directly. Environment changes are undone when the ScopedEnvironment that made them is
 * destroyed. Taking a tree snapshot before and after an operation shows whether it touched
 * anything on disk.
 */
#include "RegisterTestSupport.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

#include <sys/stat.h>

namespace registertest {

namespace fs = boost::filesystem;

namespace {

// Hex keeps quotes, backslashes and newlines from breaking the Python literal: a'b becomes
// bytes.fromhex('612762'). With surrogateescape, bytes that are not valid UTF-8 decode without an
// error.
std::string pythonString(const std::string& text)
{
    return "bytes.fromhex('" + hextest::toHex(text) + "').decode('utf-8', 'surrogateescape')";
}

} // namespace

// A null old leaves the file absent, while "" creates an empty one.
void startFrom(const fs::path& file, const char* old)
{
    fs::remove(file);
    fs::remove(file.string() + ".torvex.bak");
    if (old != nullptr)
        writeFile(file, old);
}

std::string refusalOf(const fs::path& file, const std::string& old,
    const std::function<bool(std::string&, bool&)>& merge)
{
    const fs::path backup = file.string() + ".torvex.bak";
    writeFile(file, old);
    writeFile(backup, "an older backup");
    std::string error;
    // Starts true so that the merge has to clear it itself when refusing.
    bool changed = true;
    EXPECT_FALSE(merge(error, changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(old, readFile(file));
    EXPECT_EQ("an older backup", readFile(backup));
    // symlink_status does not follow links, so even a dangling symlink left at the temporary path
    // fails the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".torvex.tmp")));
    return error;
}

mode_t modeOf(const fs::path& path)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
        return static_cast<mode_t>(-1);
    // Drops the file type bits but keeps setuid, setgid and sticky: 0100644 gives 0644. The -1
    // above can therefore never match a real mode.
    return status.st_mode & 07777;
}

bool isRegularFile(const fs::path& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Yields "unreadable: " plus the exception type if reading or parsing fails, "missing" if there is
// no such entry or it is null, and otherwise the entry as compact JSON.
std::string pythonEntry(const fs::path& file, const std::string& key)
{
    const bool toml = file.extension() == ".toml";
    const std::string program = "import json, sys, tomllib\n"
                                "path = "
        + pythonString(file.string()) + "\nkey = " + pythonString(key)
        + "\n"
          "try:\n"
          "    with open(path, 'rb') as f:\n"
          "        data = f.read()\n"
        + (toml ? "    document = tomllib.loads(data.decode('utf-8'))\n"
                : "    document = json.loads(data.decode('utf-8'))\n")
        + "except Exception as e:\n"
          "    print('unreadable: ' + type(e).__name__, end='')\n"
          "    sys.exit(0)\n"
          "servers = document.get(key) if isinstance(document, dict) else None\n"
          "entry = servers.get('torvex') if isinstance(servers, dict) else None\n"
          "print('missing' if entry is None else json.dumps(entry, sort_keys=True, separators=(',', ':')), end='')\n";
    return runPython(program);
}

std::string canonicalJson(const std::string& json)
{
    return runPython("import json\nprint(json.dumps(json.loads(" + pythonString(json)
        + "), sort_keys=True, separators=(',', ':')), end='')\n");
}

ScopedEnvironment::~ScopedEnvironment()
{
    for (const auto& [name, value] : mSaved)
    {
        // An empty optional records that the variable was not set, which differs from being set to
        // "".
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnvironment::remember(const std::string& name)
{
    // Only the first call per name saves: going from 1 to 2 to 3 still restores 1.
    if (mSaved.count(name) != 0)
        return;
    const char* value = std::getenv(name.c_str());
    mSaved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnvironment::set(const std::string& name, const std::string& value)
{
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name)
{
    remember(name);
    ::unsetenv(name.c_str());
}

std::string treeSnapshot(const fs::path& root)
{
    std::set<std::string> lines;
    const auto describe = [&](const fs::path& path) {
        struct stat status = {};
        if (::lstat(path.c_str(), &status) != 0)
            return;
        std::ostringstream line;
        // The inode and nanosecond mtime reveal a file that was replaced or rewritten with
        // identical content.
        line << path.string() << " mode=" << std::oct << status.st_mode << std::dec << " size=" << status.st_size
             << " mtime=" << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec << " ino=" << status.st_ino;
        if (S_ISREG(status.st_mode))
            line << " content=" << std::hash<std::string>()(readFile(path));
        if (S_ISLNK(status.st_mode))
            line << " link=" << fs::read_symlink(path).string();
        lines.insert(line.str());
    };
    // The iterator below yields only what lies beneath root, so root needs its own line.
    describe(root);
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator entry(root, ec), end; !ec && entry != end; entry.increment(ec))
        describe(entry->path());
    std::string snapshot;
    // The set is sorted, so directory order does not affect the result.
    for (const auto& line : lines)
        snapshot += line + "\n";
    return snapshot;
}

} // namespace registertest
