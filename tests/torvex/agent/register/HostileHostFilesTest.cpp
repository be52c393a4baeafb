// Seeded random and hostile host files: none crashes the merge, and each is either merged faithfully, as
// python3's own json and tomllib readers see the old and the new file, or refused with the file and its
// older backup untouched.
#include "RegisterTestSupport.h"

#include "torvex/agent/register/JsonEntryMerge.h"
#include "torvex/agent/register/TomlEntryMerge.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

using namespace registertest;
namespace fs = boost::filesystem;

namespace {

// The double quotes and the backslash have to be escaped in JSON and in TOML. The Python program
// in oracle() spells the same path, as do the last JSON token and one TOML token in escaped form,
// so all four change together.
const std::string kOddExecutable = "/opt/torvex \"x\"\\bin/tvx-agent";
// Put in place before each merge, so that an untouched backup can be told from one overwritten
// with the old text.
const std::string kOlderBackup = "an older backup";
constexpr int kCasesPerFormat = 400;

// Between them the seeds hold no torvex entry, an entry with another launch and an extra "env", an
// array where the servers belong, a byte-order mark, an empty object, and numbers with more digits
// than a double keeps.
const std::vector<std::string> kJsonSeeds = {
    R"({"numStartups": 12, "theme": "dark", "mcpServers": {"other": {"command": "npx", "args": ["-y", "s"]}}})",
    R"({"mcpServers": {"torvex": {"command": "/old", "args": ["mcp"], "env": {"A": "1"}}, "z": [1, 2.5, null]}})",
    R"({"a": {"b": [{"c": "\u00e9\n\"q\""}, true, false]}, "n": [0, -0, 1e2, 0.1, 123456789, -7], "mcpServers": []})",
    "\xEF\xBB\xBF{\"s\": \"\\\\ \\/ \\t\", \"mcpServers\": {}}",
    "{}",
    R"({"long": [1.7976931348623157e302, 0.30000000000000004441, 2.2250738585072014e-308, 123456789012345678901e-5]})",
};

// Unbalanced brackets, comment marks, a number past the double range, 2^64, a lone surrogate, half
// a UTF-8 sequence and repeated keys. The last token is the very entry the merge writes, so some
// cases can end with nothing to change.
const std::vector<std::string> kJsonTokens = {"{", "}", "[", "]", "\"", "\\", ",", ":", "//", "/*", "*/", "\n", " ",
    "1e400", "-0", "18446744073709551616", "0.30000000000000004441", "\"\\ud800\"", "\xEF\xBB\xBF", "\xC3", "null",
    "\"mcpServers\"", "\"torvex\"", "{\"command\": \"/x\"}", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "\"k\": 1,",
    "\"mcpServers\": {\"torvex\": {\"command\": \"/opt/torvex \\\"x\\\"\\\\bin/tvx-agent\", \"args\": [\"mcp\"]}},"};

const std::vector<std::string> kTomlSeeds = {
    "# Codex\nmodel = \"o4\"\n\n[history]\npersistence = \"save-all\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"
    "args = [\"-y\", \"docs\"]\nenv = { A = \"1\" }\n",
    "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.torvex]\n# old\ncommand = \"/old\"\nargs = [\"mcp\"]\n\n"
    "[mcp_servers.z]\ncommand = \"z\"\nstarted = 1979-05-27T07:32:00Z\nratio = nan\nbig = 9_223_372_036_854_775_807\n",
    "s = \"\"\"\nmulti \\\"\"\" line\n\"\"\"\nt = '''lit'''\nu = 'x'\narr = [1, 2.5, -inf, { a = 1 }]\n"
    "[[fruits]]\nname = \"apple\"\n",
    "model = \"m\"",
    "",
};

// Several tokens define mcp_servers or torvex in a second form, such as a dotted key, an inline
// table or an array of tables, which may clash with a table the seed already has.
const std::vector<std::string> kTomlTokens = {"[", "]", "{", "}", "\"", "'", "'''", "\"\"\"", "#", "=", ".", ",",
    "\n", " ", "\\", "\r\n", "[mcp_servers.torvex]\n", "[mcp_servers]\n", "torvex = 1\n", "torvex.command = \"x\"\n",
    "mcp_servers = { }\n", "x = nan\n", "d = 1979-05-27\n", "k = \"\\u00e9\"\n", "[a.b.c.d.e.f]\n", "\xC3",
    "[[mcp_servers]]\n", "command = \"/opt/torvex \\\"x\\\"\\\\bin/tvx-agent\"\nargs = [\"mcp\"]\n",
    "a = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "\xEF\xBB\xBF"};

// A seed with one to three random changes: a token inserted, a byte changed, a range dropped or doubled.
std::string mutated(std::mt19937& random, const std::vector<std::string>& seeds,
    const std::vector<std::string>& tokens)
{
    std::string text = seeds[random() % seeds.size()];
    // The remainder runs from 0 to 3, so about one case in four is a seed as it stands.
    const int changes = static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i)
    {
        // The position may equal the size, which makes an insertion an append. erase and substr
        // accept that position too and then find nothing to take.
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 4)
        {
        case 0:
            text.insert(at, tokens[random() % tokens.size()]);
            break;
        case 1:
            // At the end of the text there is no byte to overwrite, so this change is then
            // dropped.
            if (at < text.size())
                text[at] = static_cast<char>(random() % 256);
            break;
        case 2:
            text.erase(at, random() % 8);
            break;
        default:
            // substr copies up to 15 bytes first, so the insertion doesn't read from the string it
            // is growing. "abcd" at 1 with length 2 becomes "abcbcd".
            text.insert(at, text.substr(at, random() % 16));
            break;
        }
    }
    return text;
}

// Files no random change makes: nesting, sizes and bytes chosen to hurt a reader.
std::vector<std::string> hostileJson()
{
    // The NUL bytes come from the counted string constructor, because a plain literal would end at
    // the first one. Not every text is malformed: the object with a string of 1048576 characters
    // and the one after 200000 blanks are valid JSON.
    return {std::string(100000, '['), "{\"a\":" + std::string(100000, '{'), std::string(1, '\0') + "{}",
        "{\"a\": \"" + std::string(1 << 20, 'x') + "\"}", "{\"a\": 1}" + std::string(3, '\0'), "\"\\u0000\"",
        std::string(200000, ' ') + "{}"};
}

std::vector<std::string> hostileToml()
{
    // One key of 100001 dotted parts, which would be as many levels of tables if a reader built
    // them all.
    std::string dotted = "a";
    for (int i = 0; i < 100000; ++i)
        dotted += ".a";
    std::string inlineTables = "a = ";
    for (int i = 0; i < 50000; ++i)
        inlineTables += "{b=";
    return {"a = " + std::string(100000, '['), dotted + " = 1\n", inlineTables, std::string(1, '\0'),
        "a = \"" + std::string(1 << 16, 'x') + "\"\n",
        "a = [" + [] {
            // An array of 100000 ones. The comma left after the last is allowed in a TOML array,
            // so this text is valid.
            std::string values;
            for (int i = 0; i < 100000; ++i)
                values += "1,";
            return values;
        }() + "]\n", "[" + std::string(100000, '.') + "]\n",
        "s = \"\"\"" + std::string(100000, '"')};
}

// Each mergeCase checks a refusal at once and notes a change in the manifest. oracle() then judges
// all the noted changes in a single Python run, so it comes after the last mergeCase, and
// failedCases() reads the folders that are still there.
class HostileHostFilesTest : public ::testing::Test
{
protected:
    TemporaryDirectory directory;
    // One line for each changed case: index, file name and key, parted by tabs, as in "12",
    // "mcp.json", "mcpServers". The Python program splits on those tabs.
    std::string manifest;
    int changedCases = 0;

    // Merges one file; checks a refusal here and leaves a change to the oracle.
    void mergeCase(int index, const std::string& old, bool toml, const std::string& key)
    {
        const fs::path folder = directory / std::to_string(index);
        fs::create_directory(folder);
        const fs::path file = folder / (toml ? "config.toml" : "mcp.json");
        const fs::path backup = file.string() + ".torvex.bak";
        writeFile(file, old);
        writeFile(backup, kOlderBackup);
        std::string error;
        bool changed = false;
        // The key reaches the JSON merge only; for TOML it merely fills the third column of the
        // manifest.
        const bool merged = toml ? hostconfig::mergeTomlEntry(error, file, kOddExecutable, changed)
                                 : hostconfig::mergeJsonEntry(error, file, key,
                                     boost::json::object{{"command", kOddExecutable}, {"args", boost::json::array{"mcp"}}},
                                     changed);
        // symlink_status looks at the path itself, so even a dangling link left under the
        // temporary name would count.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".torvex.tmp"))) << index;
        // Two outcomes end here: a refusal, which must carry a message, and a merge that found the
        // entry already in place. In both the file and the older backup keep their bytes.
        if (!merged || !changed)
        {
            EXPECT_TRUE(merged || !error.empty()) << index;
            EXPECT_EQ(old, readFile(file)) << index;
            EXPECT_EQ(kOlderBackup, readFile(backup)) << index;
            return;
        }
        EXPECT_EQ(old, readFile(backup)) << index;
        ++changedCases;
        manifest += std::to_string(index) + "\t" + file.filename().string() + "\t" + key + "\n";
    }

    // The old and new text of the cases the oracle failed, for the failure message.
    std::string failedCases(const std::string& verdict, const std::string& name)
    {
        // "failed " has seven characters, so reading starts at the first index. From "checked 70
        // skipped 0 failed 12 31" the loop takes 12 and 31; the word "none" ends it.
        std::istringstream words(verdict.substr(verdict.find("failed ") + 7));
        std::string text;
        for (std::string index; words >> index && index != "none";)
            text += "case " + index + ": " + hextest::toHex(readFile(directory / index / (name + ".torvex.bak")))
                + " became " + readFile(directory / index / name) + "\n";
        return text;
    }

    // python3 compares each changed file with its backup; returns its verdict.
    std::string oracle()
    {
        writeFile(directory / "manifest", manifest);
        // same() is stricter than Python's ==: 1, 1.0 and True differ, as do 0.0 and -0.0, while
        // two NaNs match. For TOML the torvex entry is checked alone and the rest is compared
        // without it, dropping an mcp_servers table left empty. For JSON the expected document is
        // built from the old one, with anything but an object under the key replaced. An old TOML
        // file that tomllib rejects is skipped; an old JSON file that Python rejects counts as a
        // failure. The directory is pasted between single quotes, so its path must not hold one.
        const std::string program = R"(import json, math, os, sys, tomllib
root = )" + std::string("'") + directory.path().string()
            + R"('
executable = '/opt/torvex "x"\\bin/tvx-agent'
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
def without_entry(d):
    d = dict(d)
    s = d.get('mcp_servers')
    if isinstance(s, dict):
        s = dict(s)
        s.pop('torvex', None)
        if s:
            d['mcp_servers'] = s
        else:
            del d['mcp_servers']
    return d
checked = skipped = 0
failures = []
for line in open(os.path.join(root, 'manifest')):
    index, name, key = line.rstrip('\n').split('\t')
    folder = os.path.join(root, index)
    old = open(os.path.join(folder, name + '.torvex.bak'), 'rb').read()
    new = open(os.path.join(folder, name), 'rb').read()
    if name.endswith('.toml'):
        try:
            before = tomllib.loads(old.decode('utf-8'))
        except Exception:
            skipped += 1
            continue
        try:
            after = tomllib.loads(new.decode('utf-8'))
            entry = after['mcp_servers']['torvex']
            ok = entry['command'] == executable and entry['args'] == ['mcp'] and same(without_entry(before), without_entry(after))
        except Exception as e:
            ok = False
    else:
        try:
            text = old.decode('utf-8-sig')
            # A blank host file holds no settings yet.
            before = json.loads(text) if text.strip(' \t\r\n') else {}
            after = json.loads(new.decode('utf-8'))
            servers = dict(before[key]) if isinstance(before.get(key), dict) else {}
            servers['torvex'] = {'command': executable, 'args': ['mcp']}
            expected = dict(before)
            expected[key] = servers
            ok = same(after, expected)
        except Exception as e:
            ok = False
    checked += 1
    if not ok:
        failures.append(index)
print('checked', checked, 'skipped', skipped, 'failed', ' '.join(failures) or 'none', end='')
)";
        return runPython(program);
    }
};

} // namespace

TEST_F(HostileHostFilesTest, JsonFilesAreMergedFaithfullyOrLeftUntouched)
{
    // The fixed seed makes a failing index come back on the next run. Adding a seed text or a
    // token shifts the draws and so changes the cases.
    std::mt19937 random(20260514);
    const char* keys[] = {"mcpServers", "mcp", "servers"};
    int index = 0;
    for (; index < kCasesPerFormat; ++index)
        mergeCase(index, mutated(random, kJsonSeeds, kJsonTokens), false, keys[random() % 3]);
    // The index runs on from 400, so these cases get folders of their own.
    for (const std::string& text : hostileJson())
        mergeCase(index++, text, false, "mcpServers");
    // Without a lower bound, a merge that refused nearly everything would pass.
    ASSERT_GE(changedCases, 60);
    const std::string verdict = oracle();
    // A count equal to changedCases shows that Python judged every line of the manifest.
    EXPECT_EQ("checked " + std::to_string(changedCases) + " skipped 0 failed none", verdict)
        << failedCases(verdict, "mcp.json");
}

TEST_F(HostileHostFilesTest, TomlFilesAreMergedFaithfullyOrLeftUntouched)
{
    std::mt19937 random(20260515);
    int index = 0;
    for (; index < kCasesPerFormat; ++index)
        mergeCase(index, mutated(random, kTomlSeeds, kTomlTokens), true, "mcp_servers");
    for (const std::string& text : hostileToml())
        mergeCase(index++, text, true, "mcp_servers");
    ASSERT_GE(changedCases, 60);
    const std::string verdict = oracle();
    // toml11 and tomllib may differ on a file only one of them takes; such old files are skipped, few.
    std::istringstream words(verdict);
    std::string word;
    int checked = 0;
    int skipped = 0;
    std::string failed;
    // word swallows the labels. failed takes the first failing index or "none", and stays empty if
    // the verdict has another shape, which fails the next check as well.
    words >> word >> checked >> word >> skipped >> word >> failed;
    EXPECT_EQ("none", failed) << verdict << "\n" << failedCases(verdict, "config.toml");
    EXPECT_GE(checked, 60) << verdict;
    // Integer division rounds down: with 95 checked, at most 9 may be skipped.
    EXPECT_LE(skipped, checked / 10) << verdict;
}
