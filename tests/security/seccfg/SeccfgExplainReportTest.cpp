// The JSON and text reports of an explanation, the append operations and the image hash.
#include "SeccfgExplainFixtures.h"

#include "image/JsonParse.h"
#include "security/seccfg/SecurityExplanationReport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace seccfgtest;

namespace {

// Runs a shell command and returns its standard output; error output is included only if the
// command redirects it. The status is the raw wait status from pclose, where 0 means a normal exit
// with code 0, or -1 if the pipe could not be opened.
std::string runCommand(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    // Appending by byte count rather than as a C string keeps any zero bytes in the output.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    status = pclose(pipe);
    return out;
}

// Writes the bytes to a new uniquely named file and returns its path. The caller owns the file and
// has to remove it.
std::string tempFile(const std::string& contents)
{
    // This has to be a writable array, since mkstemp replaces the six X characters in place with
    // the unique part.
    char path[] = "/tmp/tvx-seccfg-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The descriptor only served to create the file; the stream below opens it again by name and,
    // as a temporary, flushes and closes before the path is returned.
    close(fd);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// Makes a row over a fixed 8 kB range owned by LINK3, with its flags left at their defaults. An
// apiLink of -1 stands for no API link.
SecurityAprEntry entry(int index, int apiLink, std::vector<int> read, std::vector<int> write)
{
    SecurityAprEntry e;
    e.index = index;
    e.start = 0x20000000;
    e.end = 0x20001FFF;
    e.owner_link = 3;
    e.api_link = apiLink;
    e.read = std::move(read);
    e.write = std::move(write);
    return e;
}

SecurityAprMap mapOf(const std::string& core, std::vector<SecurityAprEntry> entries)
{
    SecurityAprMap map;
    map.core = core;
    // The count has to be read before the entries are moved away on the next line. The locked and
    // unused counts keep their defaults.
    map.apr_active = static_cast<int>(entries.size());
    map.aprs = std::move(entries);
    return map;
}

} // namespace

// Pins which members are optional: tool, target, images, overrides, cores, reflash paths and way
// back vanish when empty, while the finding lists and the validation errors stay as empty arrays.
TEST(SeccfgExplainJson, SummaryOnlyHasExactlyEightMembers)
{
    SecurityExplanation e;
    e.summary = "S";
    EXPECT_EQ(toCompactJson(explanationToJson(e)),
              R"({"report":"tvx-seccfg-explain","report_version":1,"summary":"S","does":[],"irreversible":[],)"
              R"("warnings":[],"generation_refused":false,"validation_errors":[]})");
}

// Core and image names become JSON object keys, so a repeated name has to collapse into one
// member. The last value wins but keeps the place of the first: CPU1 comes out before CPU3 with
// the hash "cc" and row 5.
TEST(SeccfgExplainJson, ApiLinkRepeatedNamesAndWayBack)
{
    SecurityExplanation e;
    e.summary = "S";
    e.cores.push_back(mapOf("CPU1", {entry(0, -1, {}, {1, 3})}));
    e.cores.push_back(mapOf("CPU3", {}));
    e.cores.push_back(mapOf("CPU1", {entry(5, 0, {2}, {})}));
    e.images = {{"CPU1", "aa"}, {"CPU3", "bb"}, {"CPU1", "cc"}};
    e.way_back = "Back.";
    const std::string json = toCompactJson(explanationToJson(e));
    EXPECT_NE(json.find(R"("images":{"CPU1":"cc","CPU3":"bb"})"), std::string::npos) << json;
    // Addresses are written as decimal numbers: 536870912 is 0x20000000 and 536879103 is
    // 0x20001FFF. API link 0 is a real link, so it must appear.
    EXPECT_NE(json.find(R"("cores":{"CPU1":{"apr_active":1,"apr_locked_rows":0,"apr_committed_unused":0,"aprs":[)"
                        R"({"index":5,"start":536870912,"end":536879103,"owner_link":3,"code_region":false,)"
                        R"("locked":false,"committed":false,"read":[2],"write":[],"api_link":0}]},)"
                        R"("CPU3":{"apr_active":0,"apr_locked_rows":0,"apr_committed_unused":0,"aprs":[]}})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("way_back":"Back.","generation_refused":false)"), std::string::npos) << json;
    EXPECT_EQ(json.find("reflash_paths"), std::string::npos);

    // With an API link of -1 the member is left out altogether, which is why the closing brace has
    // to follow the write list directly.
    SecurityExplanation dropped;
    dropped.cores.push_back(mapOf("CPU1", {entry(0, -1, {}, {1, 3})}));
    const std::string withoutApi = toCompactJson(explanationToJson(dropped));
    EXPECT_NE(withoutApi.find(R"("read":[],"write":[1,3]})"), std::string::npos) << withoutApi;
    EXPECT_EQ(withoutApi.find("api_link"), std::string::npos);
    // Without paths the text shows no way back.
    EXPECT_EQ(explanationToText(e).find("Way back"), std::string::npos);
}

// Feeds a full report to a second, independent JSON parser. The hook in the script returns objects
// as lists of pairs, so member order and repeated keys stay visible, and the "type(x) is int"
// checks reject true and false, which Python otherwise counts as integers.
TEST(SeccfgExplainJson, PythonConfirmsMemberOrderAndTypes)
{
    const Bytes image = reflashableImage().bytes;
    SecurityExplanation e = explainable(image).explainSecurityConfig();
    TiC29SecurityConfig cpu3;
    cpu3.loadSecurityConfig(TI_CERT_SECCFG_CPU3, Bytes(2048, 0xFF));
    // Adds a second core, so that the order of the cores and the shape of a map from an erased
    // image are checked too.
    appendAprMapToExplanation(e, cpu3.explainAprMap(), " [x]");
    e.tool = "tvx 1.0";
    e.target = "F29H850TU";
    e.overrides = "ssu_mode=3";
    e.images = {{"CPU1", imageSha256(image)}, {"CPU3", imageSha256(Bytes(2048, 0xFF))}};
    // Setting a refusal text is what makes the script's check of generation_refused expect true;
    // no separate flag is set here.
    e.generation_refusal = "Refused.";
    e.validation_errors = {"one", "two"};
    const std::string path = tempFile(toCompactJson(explanationToJson(e)));
    const std::string script = R"PY(
import json, sys
def pairs(p):
    return p
doc = json.load(open(sys.argv[1]), object_pairs_hook=pairs)
keys = [k for k, _ in doc]
assert keys == ["report", "report_version", "tool", "target", "images", "overrides", "summary", "does",
                "irreversible", "warnings", "cores", "reflash_paths", "way_back", "generation_refused",
                "generation_refusal", "validation_errors"], keys
d = dict(doc)
assert d["report"] == "tvx-seccfg-explain" and type(d["report_version"]) is int and d["report_version"] == 1
assert [k for k, _ in d["images"]] == ["CPU1", "CPU3"]
assert all(len(v) == 64 for _, v in d["images"])
for f in d["does"] + d["irreversible"]:
    assert [k for k, _ in f] == ["title", "detail"], f
for f in d["warnings"]:
    assert [k for k, _ in f] == ["title", "detail", "severity"], f
    assert dict(f)["severity"] in ("INFO", "CAUTION", "LOCKOUT", "IRRECOVERABLE")
assert [k for k, _ in d["cores"]] == ["CPU1", "CPU3"]
for _, core in d["cores"]:
    assert [k for k, _ in core] == ["apr_active", "apr_locked_rows", "apr_committed_unused", "aprs"]
    c = dict(core)
    assert all(type(c[k]) is int for k in ("apr_active", "apr_locked_rows", "apr_committed_unused"))
    for row in c["aprs"]:
        names = [k for k, _ in row]
        assert names[:9] == ["index", "start", "end", "owner_link", "code_region", "locked", "committed", "read",
                             "write"] and names[9:] in ([], ["api_link"]), names
        r = dict(row)
        assert all(type(r[k]) is bool for k in ("code_region", "locked", "committed"))
        assert all(type(x) is int for x in r["read"] + r["write"]) and r["start"] >= 0 and r["end"] >= r["start"]
for p in d["reflash_paths"]:
    assert [k for k, _ in p] == ["transport", "verdict", "reason", "notes"]
    assert dict(p)["verdict"] in ("OK", "BLOCKED", "NOT_ENFORCED", "UNKNOWN")
    assert all(type(n) is str for n in dict(p)["notes"])
assert d["generation_refused"] is True and d["validation_errors"] == ["one", "two"]
print(len(dict(dict(d["cores"])["CPU1"])["aprs"]))
)PY";
    const std::string scriptPath = tempFile(script);
    int status = 0;
    // Error output is merged in so that a failed Python assertion shows up in the test's message.
    const std::string out = runCommand("/usr/bin/python3 " + scriptPath + " " + path + " 2>&1", status);
    std::remove(path.c_str());
    std::remove(scriptPath.c_str());
    EXPECT_EQ(status, 0) << out;
    // The script's only output is the number of CPU1 rows. Adding or removing an active row in the
    // fixture image changes this number.
    EXPECT_EQ(out, "11\n");
}

// An image of the wrong size still yields a complete text. Empty warning and irreversible lists
// are stated in words, whereas the reflash, validation and refusal sections are dropped.
TEST(SeccfgExplainText, UndecodableReport)
{
    TiC29SecurityConfig config;
    config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, Bytes(100, 0));
    EXPECT_EQ(explanationToText(config.explainSecurityConfig()),
              "Unusable seccfg image.\n\nNo warnings.\n\nNo irreversible items.\n\nWhat it does:\n  - Not decodable: "
              "seccfg image is not 2048 bytes; cannot explain.");
}

// Fills every section and compares the whole text, so any change in spacing, order or punctuation
// shows up here. Several values lie out of range on purpose to cover the fallback names.
TEST(SeccfgExplainText, EverySectionByteExact)
{
    SecurityExplanation e;
    e.summary = "Sum.";
    e.overrides = "mode 3";
    // Trailing spaces and newlines are trimmed, and each line after the first is indented by four
    // spaces to stay under its bullet.
    e.validation_errors = {"first line\nsecond line\n", "single  \n\n"};
    e.generation_refusal = "refused\nbecause";
    // Verdict 9 is outside the known range and prints as UNKNOWN; a path without notes prints no
    // note lines.
    e.reflash_paths = {{"UART", 0, "fine.", {"n1", "n2"}}, {"JTAG", 9, "odd.", {}}};
    e.way_back = "Back.";
    // Severities are clamped rather than rejected: 7 prints as IRRECOVERABLE and -2 as INFO.
    e.warnings = {{"W", "d.", 7}, {"V", "e.", -2}};
    e.irreversible = {{"I", "x."}};
    e.does = {{"D", "y."}};
    SecurityAprEntry row = entry(4, 0, {}, {1, 3});
    row.code_region = row.locked = row.committed = true;
    SecurityAprEntry second = entry(9, -1, {2}, {2});
    // This range is 4 kB, which with the 8 kB of the first row gives the 12 kB in the map line.
    second.start = 0x1000;
    second.end = 0x1FFF;
    SecurityAprMap map = mapOf("CPU1", {row, second});
    // The text prints this stored count instead of counting locked entries: only one listed row is
    // locked, yet it reports 3. At 0, as for CPU2, the sentence is left out.
    map.apr_locked_rows = 3;
    e.cores = {map, mapOf("CPU2", {})};
    EXPECT_EQ(explanationToText(e),
              "Sum.\nBuilt with overrides: mode 3"
              "\n\nBLOCKING VALIDATION ERRORS (this configuration cannot be written):"
              "\n  - first line\n    second line"
              "\n  - single"
              "\n\nGENERATION REFUSED (a committing run stops here):\n  refused\n    because"
              "\n\nREFLASH PATHS (can this device still be reprogrammed?):"
              "\n  [OK] UART -- fine.\n      note: n1\n      note: n2"
              "\n  [UNKNOWN] JTAG -- odd."
              "\n  Way back: Back."
              "\n\nWARNINGS (most severe first):"
              "\n  [IRRECOVERABLE] W -- d.\n  [INFO] V -- e."
              "\n\nIRREVERSIBLE once flashed:\n  - I: x."
              "\n\nWhat it does:\n  - D: y."
              "\n  - CPU1 access protection map: 2 of 64 APRs active, covering 12 kB. 3 row(s) locked (incl. unused)."
              "\n  - CPU1 APR4: 0x20000000-0x20001fff (8 kB), owner LINK3, code region, locked, committed; read: none; "
              "write: LINK1,LINK3; API link LINK0."
              "\n  - CPU1 APR9: 0x1000-0x1fff (4 kB), owner LINK3; read: LINK2; write: LINK2."
              "\n  - CPU2 access protection map: 0 of 64 APRs active, covering 0 kB.");
}

// Covers the edge cases of the small formatters. Only trailing white space is trimmed, so leading
// newlines survive and each produces an indented line.
TEST(SeccfgExplainText, SmallTexts)
{
    EXPECT_EQ(indentValidationError("a\nb\n"), "a\n    b");
    EXPECT_EQ(indentValidationError("a \n \n"), "a");
    EXPECT_EQ(indentValidationError("\n\nx"), "\n    \n    x");
    EXPECT_EQ(indentValidationError(""), "");
    EXPECT_EQ(linkListNames({}), "none");
    EXPECT_EQ(linkListNames({1, 3}), "LINK1,LINK3");
    // A negative link number is printed as it stands rather than dropped.
    EXPECT_EQ(linkListNames({-2}), "LINK-2");
    const std::pair<int, const char*> verdicts[] = {{0, "OK"}, {1, "BLOCKED"}, {2, "NOT_ENFORCED"}, {3, "UNKNOWN"},
                                                    {-1, "UNKNOWN"}, {99, "UNKNOWN"}};
    for (const auto& [value, name] : verdicts)
        EXPECT_EQ(reflashVerdictName(value), name);
}

// Both append operations must leave the warnings ordered by severity, with new entries after
// existing ones of equal rank. Empty input adds nothing, so two yield calls and two notes bring
// the original two warnings to six.
TEST(SeccfgExplainAppend, WildcardYieldsAndGenerationNotes)
{
    const std::string lead = "The subtractive wildcard did not grant these peripherals; each went to the link that "
                             "named it. Write the additive form { \"*\", except = { ... } } to co-grant instead. ";
    std::vector<std::string> yields;
    for (int i = 1; i <= 13; ++i)
        yields.push_back("Y" + std::to_string(i));
    const std::string twelve = "Y1; Y2; Y3; Y4; Y5; Y6; Y7; Y8; Y9; Y10; Y11; Y12";

    SecurityExplanation e;
    e.summary = "kept";
    e.warnings = {{"L", "", 2}, {"I", "", 0}};
    // Exactly twelve names are all listed. The call after it passes thirteen, which lists twelve
    // and closes with "; and 1 more."
    appendWildcardYields(e, std::vector<std::string>(yields.begin(), yields.begin() + 12));
    appendWildcardYields(e, yields);
    appendWildcardYields(e, {});
    appendGenerationNotes(e, {"Ends.", "plain"});
    appendGenerationNotes(e, {});
    ASSERT_EQ(e.warnings.size(), 6u);
    EXPECT_EQ(e.warnings[0].title, "L");
    EXPECT_EQ(e.warnings[1].title, "CAUTION: peripheral wildcard yields");
    EXPECT_EQ(e.warnings[1].severity, SEVERITY_CAUTION);
    EXPECT_EQ(e.warnings[1].detail, lead + twelve + ".");
    EXPECT_EQ(e.warnings[2].detail, lead + twelve + "; and 1 more.");
    EXPECT_EQ(e.warnings[3].title, "I");
    EXPECT_EQ(e.warnings[4].title, "Generation note");
    // The period is added without looking at the note's own ending, hence the two here.
    EXPECT_EQ(e.warnings[4].detail, "Ends..");
    EXPECT_EQ(e.warnings[5].detail, "plain.");
    EXPECT_EQ(e.summary, "kept");
    // The warning titled "I" has an empty detail, so the first note has to start right where that
    // line ends. Comparing the two positions proves that they are adjacent.
    EXPECT_EQ(explanationToText(e).find("\n  [INFO] Generation note -- Ends.."), 
              explanationToText(e).find("\n  [INFO] I -- ") + std::string("\n  [INFO] I -- ").size());
}

// Checks the hash against the system's sha256sum on an empty input, a short one, an erased image
// and 4097 bytes, which is one byte more than 64 whole SHA-256 blocks of 64 bytes.
TEST(SeccfgExplainAppend, ImageSha256MatchesSha256sum)
{
    std::mt19937 random(57);
    Bytes big(4097);
    for (auto& b : big)
        b = static_cast<uint8_t>(random());
    for (const Bytes& bytes : {Bytes{}, Bytes{'a', 'b', 'c'}, Bytes(2048, 0xFF), big})
    {
        const std::string path = tempFile(std::string(bytes.begin(), bytes.end()));
        int status = 0;
        const std::string out = runCommand("sha256sum " + path, status);
        std::remove(path.c_str());
        ASSERT_EQ(status, 0);
        const std::string hash = imageSha256(bytes);
        EXPECT_EQ(hash.size(), 64u);
        // sha256sum prints the 64 hex digits first and then the file name, so only the start of
        // the output is compared.
        EXPECT_EQ(hash, out.substr(0, 64));
    }
}

// Renders 200 random explanations to show that arbitrary bytes and extreme numbers still give
// well-formed results. The fixed seed makes a failing round repeatable, provided the order of the
// random draws stays the same.
TEST(SeccfgExplainHostile, RandomExplanationsRender)
{
    std::mt19937 random(2212);
    // Gives 0 to maxLength bytes of any value, including zero bytes and sequences that are not
    // valid UTF-8.
    auto text = [&](size_t maxLength) {
        std::string s(random() % (maxLength + 1), '\0');
        for (auto& c : s)
            c = static_cast<char>(random());
        return s;
    };
    // Mixes four kinds of number evenly: small values from -1 to 4 around the valid ranges,
    // arbitrary ones, and the smallest and largest int.
    auto number = [&]() -> int {
        switch (random() % 4)
        {
        case 0: return static_cast<int>(random() % 6) - 1;
        case 1: return static_cast<int>(random());
        case 2: return -2147483647 - 1;
        default: return 2147483647;
        }
    };
    for (int round = 0; round < 200; ++round)
    {
        SecurityExplanation e;
        // Every tenth round uses 2000 items per list to exercise size; the others use 0 to 4, so
        // empty lists occur as well.
        const size_t count = round % 10 == 0 ? 2000 : random() % 5;
        e.summary = text(40);
        e.overrides = text(3);
        e.way_back = text(3);
        e.generation_refusal = text(8);
        for (size_t i = 0; i < count; ++i)
        {
            e.warnings.push_back({text(10), text(10), number()});
            e.does.push_back({text(5), text(5), number()});
            e.validation_errors.push_back(text(6));
            e.reflash_paths.push_back({text(4), number(), text(10), {text(3), text(3)}});
            e.images.emplace_back(text(2), text(4));
        }
        // The limit is drawn anew on each pass, so the loop can stop at any check and adds at most
        // three maps.
        for (size_t i = 0; i < random() % 4; ++i)
        {
            SecurityAprMap map;
            map.core = text(3);
            map.apr_active = number();
            map.apr_locked_rows = number();
            // The large rounds use 200 rows, well beyond the 64 a real map has.
            for (size_t j = 0; j < (round % 10 == 0 ? 200 : 3); ++j)
            {
                SecurityAprEntry row;
                row.index = number();
                row.start = static_cast<uint32_t>(random());
                // Start and end are drawn independently, so the end may lie below the start.
                row.end = static_cast<uint32_t>(random());
                row.owner_link = number();
                row.api_link = number();
                row.read = {number(), number()};
                map.aprs.push_back(row);
            }
            e.cores.push_back(map);
        }
        appendWildcardYields(e, std::vector<std::string>(count, text(5)));
        appendGenerationNotes(e, {text(5)});
        const rapidjson::Document json = explanationToJson(e);
        ASSERT_TRUE(json.IsObject());
        for (const auto& w : json["warnings"].GetArray())
        {
            const std::string name = w["severity"].GetString();
            EXPECT_TRUE(name == "INFO" || name == "CAUTION" || name == "LOCKOUT" || name == "IRRECOVERABLE");
        }
        // JSON paths must keep the order of the source list. With no paths the loop body never
        // runs, which matters because the member is then absent and must not be looked up.
        for (size_t i = 0; i < e.reflash_paths.size(); ++i)
        {
            const int verdict = e.reflash_paths[i].verdict;
            const std::string name =
                json["reflash_paths"][static_cast<rapidjson::SizeType>(i)]["verdict"].GetString();
            EXPECT_EQ(name, verdict >= 0 && verdict <= 2 ? reflashVerdictName(verdict) : "UNKNOWN");
        }
        EXPECT_FALSE(toCompactJson(json).empty());
        // Searching backwards from position 0 is a "starts with" test: the summary must open the
        // text unchanged, whatever bytes it holds.
        EXPECT_EQ(explanationToText(e).rfind(e.summary, 0), 0u);
    }
}
