// doc/regen.sh, the generator of the documentation corpus, run as the build runs it: on the manual of docs/
// (the same bytes every run, the index and bodies the documentation index takes whole, the structured
// document as the manual's own tables give it, the target configurations it names all shipped) and on small
// manuals the tests write, whose faults it names by file and line without writing anything.
#include "doc/ManualTables.h"
#include "torvex/agent/DocToolServer.h"

#include "image/JsonParse.h"
#include "torvex/agent/DocIndex.h"
#include "torvex/targets/TorvexConfigurator.h"
#include "utils/SubprocessRunner.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace manual_test {

namespace {

namespace bfs = boost::filesystem;
using agent_test::TemporaryDirectory;

// Generous: a loaded machine starts Python slowly.
constexpr int kGeneratorTimeoutMs = 300000;

// What a test needs from one generator run: the exit code, and the standard error text in which
// faults are reported. Standard output is not kept.
struct GeneratorRun
{
    int status = -1;
    std::string errors;
};

// Runs regen.sh on the manual in docs, writing to output, which need not exist yet. The checks
// here are EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and cannot
// stand in a function that returns one. A failed start or a timeout therefore marks the test as
// failed but still returns, and the caller stops on the status it gets back.
GeneratorRun runGenerator(const std::string& docs, const std::string& output)
{
    subprocess::SubprocessRunner::Result result;
    // The empty string after the argument list is the child's standard input; the tvx-agent test
    // below passes its requests in the same place.
    EXPECT_TRUE(subprocess::SubprocessRunner::run("/bin/bash",
        {std::string(TVX_SOURCE_DIR) + "/doc/regen.sh", "--docs", docs, output}, "", kGeneratorTimeoutMs, result,
        nullptr, ""));
    EXPECT_FALSE(result.timedOut);
    return {result.exitCode, result.stderrText};
}

// Every file below the directory by its relative path, with its bytes.
std::map<std::string, std::string> treeOf(const bfs::path& root)
{
    // The map is ordered by path, so two equal trees compare equal in whatever order the directory
    // iterator visits them. A missing file, an extra one or a changed byte makes them differ.
    std::map<std::string, std::string> files;
    // Directories are walked but not recorded, so an empty directory does not show in a
    // comparison.
    for (bfs::recursive_directory_iterator entry(root), end; entry != end; ++entry)
        if (bfs::is_regular_file(entry->path()))
            files[entry->path().lexically_relative(root).string()] = hextest::readFile(entry->path());
    return files;
}

// Parses a file with the strict parser. A file that does not parse fails the test with its path,
// but the document is still returned, so a caller that needs an object has to check for one before
// reading members.
rapidjson::Document jsonFile(const bfs::path& path)
{
    rapidjson::Document document;
    EXPECT_TRUE(parseStrictJson(document, hextest::readFile(path))) << path;
    return document;
}

// Copies a JSON string by its stored length, so a NUL character inside it would not cut it short.
// The value has to be a string.
std::string text(const rapidjson::Value& value)
{
    return std::string(value.GetString(), value.GetStringLength());
}

// The manual in the source tree. The tests both hand it to the generator and read its pages
// directly, so the expected values come from the same files as the corpus.
const std::string kManualDir = std::string(TVX_SOURCE_DIR) + "/docs";

// A small manual: a command chapter with two commands, an interface chapter and the error codes.
const std::map<std::string, std::string> kSmallManual = {
    {"manual.txt", "# chapters\ncli.md commands\napi.md api\ncodes.md\n"},
    {"cli.md", "# cli\n"                           // 1
               "\n"                                // 2
               "## load\n"                         // 3
               "\n"                                // 4
               "See [get](#get) and `[x](#nowhere)`.\n" // 5
               "\n"                                // 6
               "#### Options\n"                    // 7
               "\n"                                // 8
               "| Option | Meaning |\n"            // 9
               "|---|---|\n"                       // 10
               "| `--port` | the port |\n"         // 11
               "\n"                                // 12
               "```\n"                             // 13
               "## not a heading [y](#nowhere)\n"  // 14
               "```\n"                             // 15
               "\n"                                // 16
               "## get\n"                          // 17
               "\n"                                // 18
               "#### Options\n"                    // 19
               "\n"                                // 20
               "| Option | Meaning |\n"            // 21
               "|---|---|\n"                       // 22
               "| `--help` | the help |\n"},       // 23
    {"api.md", "# api\n\n### not yet\n"},
    {"codes.md", "# Error codes\n\nSee [load](cli.md#load).\n\n| Code | Meaning |\n|---|---|\n| 1 | one |\n| 2 | two |\n"},
};

// Writes each page under its map key, directly in docs. The chapter list manual.txt is an entry
// like the others, so a test can change it the same way.
void writeManual(const TemporaryDirectory& docs, const std::map<std::string, std::string>& pages)
{
    for (const auto& [name, content] : pages)
        hextest::writeFile(docs / name, content);
}

} // namespace

// Three trees have to be equal: two fresh runs into separate directories, and the corpus in the
// build tree. The last comparison also fails when the manual has changed since the build tree's
// corpus was generated.
TEST(CorpusGenerator, TheManualGivesTheSameBytesEveryRunAndTheBuildServesThem)
{
    TemporaryDirectory output;
    ASSERT_EQ(runGenerator(kManualDir, (output / "first").string()).status, 0);
    ASSERT_EQ(runGenerator(kManualDir, (output / "second").string()).status, 0);
    const auto first = treeOf(output / "first");
    EXPECT_EQ(first, treeOf(output / "second"));
    EXPECT_EQ(first, treeOf(bfs::path(TVX_BIN_DIR) / "tvx-agent-share" / "reference" / "_corpus"))
        << "the build tree's corpus is not the manual's";
    // Equality alone would also hold for empty trees; the lower bound makes sure that there was
    // something to compare.
    EXPECT_GT(first.size(), 40u);
}

namespace {

// The configurations of the shipped target files, as a user without target files of their own has them.
std::set<std::string> shippedConfigurations()
{
    // An empty directory serves as HOME while the target files load, so definitions in the home of
    // whoever runs the tests cannot add names to the set.
    TemporaryDirectory home;
    const char* const previousHome = std::getenv("HOME");
    // Copied before setenv, because changing the environment may invalidate the pointer that
    // getenv returned. After this line previousHome serves just to tell an unset HOME from an
    // empty one, which decides between setenv and unsetenv below.
    const std::string savedHome = previousHome ? previousHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    TorvexConfigurator catalogue;
    // The result is kept and checked after HOME has been put back, so a failed load does not leave
    // the later tests with the temporary directory as their home.
    const bool loaded = catalogue.loadTargetDefinitions(bfs::path(TVX_BIN_DIR) / "targets");
    if (previousHome)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_TRUE(loaded) << catalogue.mLastError;
    EXPECT_TRUE(catalogue.setBinaryFile("dummy.out", ""));
    std::vector<std::string> names;
    catalogue.getConfigNames(names, true);
    // As a set, repeated names collapse, and count() gives 1 for a shipped configuration and 0 for
    // an unknown one.
    return {names.begin(), names.end()};
}

// A configuration name in a text: a device and an option joined by an underscore, such as
// 29H85xTU9,TU8-CPU1_JTAG (and not a file name such as 29H85x_flash_kernel.hex).
const std::regex kConfigurationName(R"(\b[0-9][0-9A-Za-z,+-]*_[0-9A-Za-z]+\b(?![.\w]))");

// Collects the distinct names that the pattern finds. In 29H85xTU9,TU8-CPU1_JTAG the part before
// the underscore may hold commas, plus and minus signs, and JTAG ends at a word boundary. In
// 29H85x_flash_kernel.hex the match fails after "flash", because the underscore that follows is a
// word character and so there is no boundary; the lookahead turns away a name followed by a dot,
// such as 29H85x_kernel.hex.
std::set<std::string> configurationNamesIn(const std::string& text)
{
    std::set<std::string> names;
    for (std::sregex_iterator match(text.begin(), text.end(), kConfigurationName), last; match != last; ++match)
        names.insert(match->str());
    return names;
}

} // namespace

// The configurations that the manual names, in its pages and in the corpus the build serves: each one a
// configuration of the shipped target files.
TEST(CorpusGenerator, EveryConfigurationTheManualNamesShips)
{
    const std::set<std::string> configurations = shippedConfigurations();
    std::set<std::string> named;
    // The second root is the whole reference directory, so files beside _corpus are held to the
    // same rule as the corpus.
    for (const bfs::path& root : {bfs::path(kManualDir), bfs::path(TVX_BIN_DIR) / "tvx-agent-share" / "reference"})
    {
        for (bfs::recursive_directory_iterator entry(root), end; entry != end; ++entry)
        {
            if (!bfs::is_regular_file(entry->path()))
                continue;
            for (const auto& name : configurationNamesIn(hextest::readFile(entry->path())))
            {
                named.insert(name);
                // The check is made at each occurrence and does not stop the loop, so one run
                // reports the unknown names together with the files that hold them.
                EXPECT_EQ(configurations.count(name), 1u) << name << " in " << entry->path();
            }
        }
    }
    // The help texts' examples, which the manual repeats.
    EXPECT_EQ(named.count("28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG"), 1u);
    // These two names also guard the loop above: if the pattern stopped matching, it would find
    // nothing to check and pass.
    EXPECT_EQ(named.count("29H85xTU9,TU8-CPU1+CPU3_JTAG"), 1u);
}

// The same of the agent's GDB tools: the configurations their "target" argument gives as examples ship.
TEST(CorpusGenerator, TheConfigurationsTheAgentsTargetArgumentNamesShip)
{
    const std::set<std::string> configurations = shippedConfigurations();
    // Here HOME is changed for the child process alone, through env, so nothing has to be restored
    // in the test's own environment.
    TemporaryDirectory home;
    subprocess::SubprocessRunner::Result result;
    // The input is one JSON message a line, in the order the protocol asks for: initialize, the
    // notification that the client is ready, then tools/list. The notification has no id and so
    // gets no answer, which leaves id 2 as the answer to look for.
    ASSERT_TRUE(subprocess::SubprocessRunner::run(
        "/usr/bin/env", {"HOME=" + home.path().string(), std::string(TVX_BIN_DIR) + "/tvx-agent", "mcp"},
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
        R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n",
        kGeneratorTimeoutMs, result, nullptr, ""));
    std::istringstream lines(result.stdoutText);
    std::size_t described = 0;
    std::set<std::string> named;
    for (std::string line; std::getline(lines, line);)
    {
        rapidjson::Document answer;
        // The order of these conditions matters: RapidJSON asserts when a missing member is read,
        // so id is looked up after HasMember has found it, and GetInt follows IsInt. Lines that do
        // not parse and the answer to initialize are passed over.
        const bool listing = parseStrictJson(answer, line) && answer.HasMember("id") && answer["id"].IsInt() &&
                             answer["id"].GetInt() == 2;
        if (!listing)
            continue;
        for (const auto& tool : answer["result"]["tools"].GetArray())
        {
            const auto& properties = tool["inputSchema"]["properties"];
            // Tools that take no target argument have no examples to check.
            if (!properties.HasMember("target"))
                continue;
            ++described;
            for (const auto& name : configurationNamesIn(text(properties["target"]["description"])))
            {
                named.insert(name);
                EXPECT_EQ(configurations.count(name), 1u) << name << " in " << text(tool["name"]);
            }
        }
    }
    // If the listing did not arrive or no tool took a target, the loop would have checked nothing.
    // Both output streams are printed to show why.
    EXPECT_GT(described, 0u) << result.stdoutText << result.stderrText;
    // The exact set, with names repeated across tools counted once. A new example in a target
    // description has to be added here, even when its configuration ships.
    EXPECT_EQ(named, (std::set<std::string>{"28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG", "29H85xTU9,TU8-CPU1_JTAG"}));
}

// Checks the corpus twice: first the raw JSON and body files against the rules that tie them
// together, then the same directory through DocIndex, the class that serves it.
TEST(CorpusGenerator, TheManualsIndexAndBodies)
{
    TemporaryDirectory output;
    const bfs::path corpus = output / "corpus";
    ASSERT_EQ(runGenerator(kManualDir, corpus.string()).status, 0);
    const rapidjson::Document index = jsonFile(corpus / "index.json");
    ASSERT_TRUE(index.IsObject());
    // The integer 1, not the real 1.0.
    ASSERT_TRUE(index.HasMember("schema_version"));
    EXPECT_TRUE(index["schema_version"].IsInt());
    EXPECT_FALSE(index["schema_version"].IsDouble());
    EXPECT_EQ(index["schema_version"].GetInt(), 1);
    EXPECT_EQ(text(index["source"]), "docs");

    // The digest of the chapter files in the order manual.txt lists them.
    std::string chapters;
    std::istringstream listing(hextest::readFile(kManualDir + "/manual.txt"));
    // The file name ends at the first space: "cli.md commands" gives cli.md. A line without a
    // space, such as "codes.md", gives npos and is taken whole.
    for (std::string line; std::getline(listing, line);)
        if (!line.empty() && line[0] != '#')
            chapters += " '" + kManualDir + "/" + line.substr(0, line.find(' ')) + "'";
    int status = -1;
    const std::string digest = hextest::runCommand("cat" + chapters + " | sha256sum", &status);
    ASSERT_EQ(status, 0);
    // sha256sum prints 64 hexadecimal digits followed by a file name field; the digits alone are
    // compared. The digest covers the joined bytes, so reordering chapters changes it too.
    EXPECT_EQ(text(index["source_hash"]), digest.substr(0, 64));

    // The ids are gathered in a pass of their own because a cross-reference may point forward, as
    // load (1.1) does to get (1.2) in the small manual. insert() returns false in second for a
    // duplicate id.
    std::set<std::string> ids;
    for (const auto& section : index["sections"].GetArray())
        EXPECT_TRUE(ids.insert(text(section["id"])).second) << text(section["id"]);
    std::map<std::string, std::string> titles;
    for (const auto& section : index["sections"].GetArray())
    {
        const std::string id = text(section["id"]);
        titles[id] = text(section["title"]);
        EXPECT_TRUE(bfs::is_regular_file(corpus / "sections" / (id + ".md"))) << id;
        EXPECT_TRUE(section["level"].IsInt());
        // The level is one more than the number of dots in the id: 4.4.1 has two dots and is at
        // level 3.
        EXPECT_EQ(section["level"].GetInt(), int(std::count(id.begin(), id.end(), '.')) + 1) << id;
        // The path holds the titles of the enclosing sections, without the section's own, so a
        // chapter has an empty path and a level-3 section has two entries.
        EXPECT_EQ(int(section["path"].Size()), section["level"].GetInt() - 1) << id;
        for (const auto& xref : section["xrefs"].GetArray())
            EXPECT_EQ(ids.count(text(xref)), 1u) << id << " names " << text(xref);
        // The body begins with the section's own heading.
        const std::string body = hextest::readFile(corpus / "sections" / (id + ".md"));
        // rfind with position 0 tests the start of the body alone. The space after the marks
        // matters: without it a level-2 section would also accept a body that starts with "###".
        EXPECT_EQ(body.rfind(std::string(std::size_t(section["level"].GetInt()), '#') + " ", 0), 0u) << id;
    }
    // Ties the numbering to the real manual: moving a chapter in manual.txt or a section in its
    // page can change this id. An id that is absent yields an empty title here and fails the
    // comparison.
    EXPECT_EQ(titles["4.4.1"], "Probe maintenance");
    EXPECT_EQ(std::count_if(titles.begin(), titles.end(), [](const auto& entry) { return entry.second == "Error codes"; }),
        1);

    // The documentation index takes every element.
    const agent::DocIndex loaded(corpus.string());
    ASSERT_TRUE(loaded.loaded()) << loaded.loadError();
    // Equal counts show that the loader dropped no section while still reporting success.
    EXPECT_EQ(loaded.sections().size(), index["sections"].Size());
    // The title is found although the query is in lower case.
    EXPECT_EQ(loaded.findSection("error codes")->title, "Error codes");
    // A search for a PKCS#8 key finds how to convert it.
    const rapidjson::Document hits = loaded.search("convert PKCS#8 key", 1);
    // The search is limited to one hit, so the section on signing keys has to rank first, not just
    // appear among the results.
    ASSERT_EQ(hits.Size(), 1u);
    const agent::DocSection* signingKeys = loaded.findSection(text(hits[0]["id"]));
    ASSERT_NE(signingKeys, nullptr);
    EXPECT_EQ(signingKeys->title, "Signing keys");
    // The title alone would not show that the reader gets the answer, so the body is checked for
    // the command itself.
    EXPECT_NE(loaded.loadBody(*signingKeys).find("openssl pkey -in key.pem -traditional"), std::string::npos);
}

// Reads the manual's tables a second time, with the test's own helpers, and compares the result
// with what the tool server reports and with the structured document. The expected counts
// therefore follow the manual when rows are added.
TEST(CorpusGenerator, CapabilitiesCountTheManualsTableRows)
{
    TemporaryDirectory output;
    const bfs::path corpus = output / "corpus";
    ASSERT_EQ(runGenerator(kManualDir, corpus.string()).status, 0);
    const auto codes = manualTableRows(manualPage("error-codes.md"), {"Code", "Meaning"});
    const auto functions = manualTableRows(manualPage("libtvx.md"), {"Function", "Summary"});
    // tvx-cli's commands: its level-2 sections titled by one word, each with its Options table.
    const std::string cli = manualPage("tvx-cli.md");
    // A heading such as "## dared-kp" matches; one with a capital letter or a second word does
    // not. The pattern consumes the line break after the heading, and the blank line below it
    // leaves another for the next match to start on.
    const std::regex commandHeading("\n## ([a-z][a-z0-9-]*)\n");
    std::vector<std::string> commands;
    std::map<std::string, std::vector<std::string>> flags;
    for (std::sregex_iterator match(cli.begin(), cli.end(), commandHeading), end; match != end; ++match)
    {
        const std::string name = (*match)[1];
        commands.push_back(name);
        // The text passed runs from this heading to the end of the page, not to the next heading,
        // so the flags belong to this command as long as its own Options table is the first one
        // found.
        for (const auto& row : manualTableRows(cli.substr(std::size_t(match->position())), {"Option", "Value", "Meaning"}))
            flags[name].push_back(withoutCodeMarks(row[0]));
    }
    // The commands in the order of their sections. Adding, renaming or moving a command in
    // tvx-cli.md means changing this list.
    EXPECT_EQ(commands, (std::vector<std::string>{"load", "get", "set", "extract", "payload", "dared", "dared-kp",
                            "dared-cp", "mkkeys", "mkkpcert"}));

    agent_test::DocToolServer test(corpus.string());
    const agent_test::ToolAnswer capabilities = test.call("capabilities");
    ASSERT_TRUE(capabilities.structured.IsObject()) << capabilities.text;
    EXPECT_TRUE(capabilities.structured["corpus_loaded"].GetBool());
    EXPECT_EQ(capabilities.structured["n_error_codes"].GetUint64(), codes.size());
    EXPECT_EQ(capabilities.structured["n_api_functions"].GetUint64(), functions.size());
    EXPECT_EQ(capabilities.structured["n_commands"].GetUint64(), commands.size());
    EXPECT_EQ(capabilities.structured["n_sections"].GetUint64(), test.server.docIndex()->sections().size());

    const rapidjson::Value& structured = test.server.docIndex()->structured();
    for (const auto& command : structured["commands"].GetArray())
    {
        std::vector<std::string> listed;
        for (const auto& flag : command["flags"].GetArray())
            listed.push_back(text(flag));
        // Compared as vectors, so the flags have to keep the order of the table rows.
        EXPECT_EQ(listed, flags[text(command["command"])]) << text(command["command"]);
        // flags[...] creates an empty list for a command the test did not find, and two empty
        // lists would compare equal; this check catches that case.
        EXPECT_FALSE(listed.empty()) << text(command["command"]);
    }
    for (const auto& row : codes)
        EXPECT_EQ(text(structured["error_codes"][row[0].c_str()]), row[1]);
}

TEST(CorpusGenerator, ASmallManualAndTheCorpusItReplaces)
{
    TemporaryDirectory docs;
    std::map<std::string, std::string> pages = kSmallManual;
    // The api.md of kSmallManual would be refused: it has no Function table, and its level-3
    // heading stands outside a level-2 one. This page removes both faults.
    pages["api.md"] = "# api\n\n## Functions\n\n| Function | Summary |\n|---|---|\n| `f()` | does f |\n";
    writeManual(docs, pages);
    TemporaryDirectory output;
    const bfs::path corpus = output / "corpus";
    // A corpus there already: replaced whole, its stale section gone.
    agent_test::writeBelow(output, "corpus/index.json", "{}");
    agent_test::writeBelow(output, "corpus/sections/99.md", "stale");
    const GeneratorRun run = runGenerator(docs.path().string(), corpus.string());
    ASSERT_EQ(run.status, 0) << run.errors;
    // A successful run writes nothing to standard error, not even for the corpus it replaced.
    EXPECT_EQ(run.errors, "");
    EXPECT_FALSE(bfs::exists(corpus / "sections" / "99.md"));

    const rapidjson::Document index = jsonFile(corpus / "index.json");
    std::string sections;
    // One compact line a section, so that a mismatch shows which section differs and the member
    // order is checked as well.
    for (const auto& section : index["sections"].GetArray())
        sections += toCompactJson(section) + "\n";
    // load refers to 1.2 through its one real link. The link in code marks and the one in the
    // fenced block point to a missing heading, yet are neither references nor faults, and the
    // fenced "## not a heading" makes no section. The level-4 Options headings get no entry
    // either. The link in codes.md reaches across chapters to 1.1.
    EXPECT_EQ(sections, R"({"id":"1","title":"cli","label":"cli","level":1,"path":[],"xrefs":[]})"
                        "\n"
                        R"({"id":"1.1","title":"load","label":"load","level":2,"path":["cli"],"xrefs":["1.2"]})"
                        "\n"
                        R"({"id":"1.2","title":"get","label":"get","level":2,"path":["cli"],"xrefs":[]})"
                        "\n"
                        R"({"id":"2","title":"api","label":"api","level":1,"path":[],"xrefs":[]})"
                        "\n"
                        R"({"id":"2.1","title":"Functions","label":"functions","level":2,"path":["api"],"xrefs":[]})"
                        "\n"
                        R"({"id":"3","title":"Error codes","label":"error-codes","level":1,"path":[],"xrefs":["1.1"]})"
                        "\n");
    // Code marks are gone from the flags, and `f()` has become f. Commands and functions come from
    // the chapters that manual.txt marks "commands" and "api"; codes.md has no mark, and its table
    // is known by the section title.
    EXPECT_EQ(toCompactJson(jsonFile(corpus / "structured.json")),
        R"({"error_codes":{"1":"one","2":"two"},"commands":[{"command":"load","flags":["--port"],"section":"1.1"},)"
        R"({"command":"get","flags":["--help"],"section":"1.2"}],"api_functions":[{"name":"f","summary":"does f",)"
        R"("section":"2.1"}]})");
    // A body runs from its heading to the next section's, deeper headings and code blocks included.
    EXPECT_EQ(hextest::readFile(corpus / "sections" / "1.1.md"),
        "## load\n\nSee [get](#get) and `[x](#nowhere)`.\n\n#### Options\n\n| Option | Meaning |\n|---|---|\n"
        "| `--port` | the port |\n\n```\n## not a heading [y](#nowhere)\n```\n");
    // A chapter's body stops before its first section, and the blank line between the two is
    // dropped.
    EXPECT_EQ(hextest::readFile(corpus / "sections" / "1.md"), "# cli\n");

    // An output directory holding something else is left alone.
    agent_test::writeBelow(output, "other/notes.txt", "mine");
    const GeneratorRun refused = runGenerator(docs.path().string(), (output / "other").string());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.errors.find("holds other files than a corpus; nothing was written"), std::string::npos)
        << refused.errors;
    // Besides the refusal, the file that was there has to keep its content.
    EXPECT_EQ(hextest::readFile(output / "other" / "notes.txt"), "mine");
}

// Each case makes one edit to a valid manual and expects one message. An earlier corpus stands in
// the output directory, so the test can see that a refused run leaves it as it was.
TEST(CorpusGenerator, FaultsOfTheManualAreNamedByFileAndLineAndNothingIsWritten)
{
    // Returns the small manual with the first occurrence of from in the page replaced. A from that
    // is no longer in the page is reported by the EXPECT, and replace then throws
    // std::out_of_range, so a case cannot quietly run on an unedited manual.
    const auto edit = [](const std::string& page, const std::string& from, const std::string& to) {
        std::map<std::string, std::string> pages = kSmallManual;
        // The unedited manual must be free of faults, or its own would be added to the one under
        // test.
        pages["api.md"] = "# api\n\n| Function | Summary |\n|---|---|\n| `f` | does f |\n";
        if (!page.empty())
        {
            const std::size_t at = pages[page].find(from);
            EXPECT_NE(at, std::string::npos) << from;
            pages[page].replace(at, from.size(), to);
        }
        return pages;
    };
    const struct
    {
        std::map<std::string, std::string> pages;
        std::string fault; // after "<docs>/"
    } cases[] = {
        {edit("cli.md", "[get](#get)", "[get](#gte)"), "cli.md:5: a link to a missing heading '#gte'"},
        {edit("cli.md", "[get](#get)", "[get](api.md#nothing)"), "cli.md:5: a link to a missing heading 'api.md#nothing'"},
        {edit("cli.md", "[get](#get)", "[get](other.md#get)"),
            "cli.md:5: a link to 'other.md#get', which is no chapter of the manual"},
        {edit("codes.md", "(cli.md#load)", "(cli.md#lod)"), "codes.md:3: a link to a missing heading 'cli.md#lod'"},
        {edit("cli.md", "#### Options\n\n| Option | Meaning |\n|---|---|\n| `--port`", "| Option | Meaning |\n|---|---|\n| `--port`"),
            "cli.md:3: the command section 'load' has no Options table (a '#### Options' heading followed by a table "
            "whose first column names the flags)"},
        {edit("cli.md", "| `--help` |", "| help |"), "cli.md:23: the Options table of 'get' names 'help', which is no option flag"},
        {edit("cli.md", "## load\n", "### load\n"), "cli.md:3: a level-3 heading outside a level-2 one"},
        {edit("cli.md", "# cli\n", "Some words.\n# cli\n"), "cli.md:1: text before the chapter's first heading"},
        {edit("codes.md", "| Code | Meaning |", "| Number | Meaning |"),
            "codes.md:1: the 'Error codes' section has no 'Code | Meaning' table"},
        {edit("codes.md", "| 2 | two |", "| 1 | two |"), "codes.md:8: the error code 1 is listed twice"},
        {edit("codes.md", "| 2 | two |\n", "| 2 | two |\n\n## Error codes\n"),
            "codes.md:10: a second section is titled 'Error codes'; lookups read only the first"},
        {edit("api.md", "# api\n", "# Error codes of api\n"),
            "api.md:1: 'Error codes of api' comes before the 'Error codes' section and holds its words, so lookups "
            "would point here"},
        {edit("api.md", "| Function | Summary |", "| Name | Summary |"),
            "manual.txt:3: 'api.md' holds no 'Function | Summary' table"},
        {edit("manual.txt", "codes.md\n", "codes.md\nmissing.md\n"), "manual.txt:5: cannot read 'missing.md' (No such file or directory)"},
        {edit("manual.txt", "api.md api", "api.md api extra"), "manual.txt:3: expected a chapter file and at most one of commands, api"},
    };
    for (const auto& c : cases)
    {
        TemporaryDirectory docs;
        writeManual(docs, c.pages);
        TemporaryDirectory output;
        agent_test::writeBelow(output, "corpus/index.json", "the old corpus");
        const GeneratorRun run = runGenerator(docs.path().string(), (output / "corpus").string());
        EXPECT_EQ(run.status, 1) << c.fault;
        // The whole error text is compared, so an edit that set off a second fault, or a changed
        // summary line, fails the case.
        EXPECT_EQ(run.errors, docs.path().string() + "/" + c.fault +
                                  "\nregen: the manual has 1 fault(s); no corpus was written\n")
            << run.errors;
        EXPECT_EQ(hextest::readFile(output / "corpus" / "index.json"), "the old corpus") << c.fault;
        // Counted over the output's parent directory, so a partly written or temporary file left
        // beside the corpus would be noticed too.
        EXPECT_EQ(treeOf(output.path()).size(), 1u) << c.fault;
    }
}

} // namespace manual_test
