// The agent's merge of its server entry into an assistant host's configuration file of any content. Byte 0:
// bit 0 set makes the rest a Codex TOML file, clear a JSON file whose servers sit under the key that bits 1-2
// choose. Every file is either merged faithfully (the new file reads as the old one with the entry, and the
// backup holds the old bytes) or left as it was, with its older backup and without a temporary file.
#include "torvex/agent/register/JsonEntryMerge.h"
#include "torvex/agent/register/TomlEntryMerge.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;

const std::string kExecutable = "/opt/torvex \"x\"\\bin/tvx-agent";
const std::string kOlderBackup = "an older backup";
const char* const kKeys[] = {"mcpServers", "mcp", "servers", "torvex"};

struct ScratchFolder
{
    ScratchFolder() : path(fs::temp_directory_path() / ("tvx-fuzz-host-config-" + std::to_string(::getpid())))
    {
        fs::create_directories(path);
    }
    ~ScratchFolder()
    {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

const fs::path& scratch()
{
    static const ScratchFolder folder;
    return folder.path;
}

std::string readBytes(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
}

// The input being run, written out in hexadecimal with a fault, so that the standalone driver's runs can
// be replayed.
std::string gInput;

void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "host configuration merge: %s\ninput:", what);
        for (const unsigned char c : gInput)
            std::fprintf(stderr, "%02x", c);
        std::fprintf(stderr, "\n");
        std::abort();
    }
}

// Equal documents, where two doubles may be one unit in the last place apart: the JSON library's own reader
// is that far off on some long numbers that the agent writes in their shortest exact form (the hostile-file
// test checks them with python3's exact reader).
bool sameDocument(const json::value& left, const json::value& right)
{
    if (left.is_double() && right.is_double())
        return left.get_double() == right.get_double()
            || std::nextafter(left.get_double(), right.get_double()) == right.get_double();
    if (left.kind() != right.kind())
        return false;
    if (left.is_array())
    {
        const json::array& a = left.get_array();
        const json::array& b = right.get_array();
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameDocument(a[i], b[i]))
                return false;
        return true;
    }
    if (left.is_object())
    {
        const json::object& a = left.get_object();
        const json::object& b = right.get_object();
        if (a.size() != b.size())
            return false;
        for (const auto& member : a)
        {
            const json::value* other = b.if_contains(member.key());
            if (other == nullptr || !sameDocument(member.value(), *other))
                return false;
        }
        return true;
    }
    return left == right;
}

// The JSON file must read as the old document with the entry set under the key.
void checkJson(const std::string& old, const std::string& written, const std::string& key, const json::value& entry)
{
    json::value expected;
    bool neededComments = false;
    require(hostconfig::parseJsonText(old, expected, neededComments) && !neededComments && expected.is_object(),
        "a file that does not read as strict JSON was rewritten");
    json::object& root = expected.get_object();
    json::object servers;
    if (const json::value* table = root.if_contains(key); table != nullptr && table->is_object())
        servers = table->get_object();
    servers["torvex"] = entry;
    root[key] = servers;
    json::value actual;
    require(hostconfig::parseJsonText(written, actual, neededComments) && !neededComments,
        "the rewritten file is not strict JSON");
    require(sameDocument(actual, expected), "the rewritten file does not read as the old one with the entry");
}

// The TOML file must hold the current entry and every top-level key of the old one, of the same type.
void checkToml(const std::string& old, const std::string& written)
{
    toml::value before;
    toml::value after;
    std::string description;
    require(hostconfig::parseTomlText(old, "old", before, description), "a file that is no TOML was rewritten");
    require(hostconfig::parseTomlText(written, "new", after, description), "the rewritten file is no TOML");
    require(hostconfig::tomlEntryIsCurrent(after, kExecutable), "the rewritten file lacks the entry");
    for (const auto& [key, value] : before.as_table())
    {
        const auto found = after.as_table().find(key);
        require(found != after.as_table().end() && found->second.type() == value.type(),
            "the rewritten file lost a top-level key");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    gInput.assign(reinterpret_cast<const char*>(data), size);
    const bool toml = (data[0] & 1) != 0;
    const std::string key = kKeys[(data[0] >> 1) & 3];
    const std::string old(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fs::path file = scratch() / (toml ? "config.toml" : "mcp.json");
    const fs::path backup = file.string() + ".torvex.bak";
    const fs::path temporary = file.string() + ".torvex.tmp";
    writeBytes(file, old);
    writeBytes(backup, kOlderBackup);

    const json::value entry = json::object{{"command", kExecutable}, {"args", json::array{"mcp"}}};
    std::string error;
    bool changed = false;
    const bool merged = toml ? hostconfig::mergeTomlEntry(error, file, kExecutable, changed)
                             : hostconfig::mergeJsonEntry(error, file, key, entry, changed);
    require(!fs::exists(fs::symlink_status(temporary)), "a temporary file was left");
    require(merged || !error.empty(), "a refusal without a reason");
    if (!merged || !changed)
    {
        require(readBytes(file) == old, "a refused or current file was changed");
        require(readBytes(backup) == kOlderBackup, "the older backup was changed");
        return 0;
    }
    require(readBytes(backup) == old, "the backup does not hold the old bytes");
    const std::string written = readBytes(file);
    if (toml)
        checkToml(old, written);
    else
        checkJson(old, written, key, entry);
    return 0;
}
