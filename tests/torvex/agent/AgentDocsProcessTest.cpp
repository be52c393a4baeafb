// tvx-agent as a process with the packaged directory beside it: the deliverable of the build tree serving
// the built manual to a new user (no TORVEX_DOCS_CORPUS_DIR), the reference files listed and read, and the
// version tool's report of the installation's programs.
#include "AgentSession.h"

#include "../cli/CliProcess.h"
#include "doc/ManualTables.h"

#include "image/JsonParse.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

namespace agent_test {

namespace {

namespace bfs = boost::filesystem;

// The length goes to the constructor so that a value with an embedded zero byte is copied whole.
// The member has to be present and a string, because RapidJSON checks both by assertion rather
// than by an error return.
std::string textOfMember(const rapidjson::Value& object, const char* name)
{
    return std::string(object[name].GetString(), object[name].GetStringLength());
}

// The id goes in as raw JSON, so "4" becomes the number 4: errorLine("4", -32002, "Resource not
// found") ends in "id":4,"error":{"code":-32002,"message":"Resource not found"}}. The message is
// not escaped and must hold no quotes or backslashes.
std::string errorLine(const std::string& id, int code, const std::string& message)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           message + R"("}})";
}

// Puts a stub in place of an installed program; the tests look at its presence and path and do not
// run it themselves.
void writeExecutable(const bfs::path& path)
{
    bfs::create_directories(path.parent_path());
    hextest::writeFile(path, "#!/bin/sh\nexit 0\n");
    // Without an add or remove flag Boost replaces the whole mode, so the stub ends with read,
    // write and execute for its owner and nothing for others.
    bfs::permissions(path, bfs::owner_all);
}

} // namespace

TEST(AgentDocsProcess, ANewUserOfTheBuiltTreeIsServedItsManual)
{
    // Declared ahead of the agent, so that a corpus directory set in the developer's shell is out
    // of the environment when the process starts and the packaged one is found.
    const ScopedEnvironment noCorpusSetting("TORVEX_DOCS_CORPUS_DIR", std::nullopt);
    TemporaryDirectory home;
    AgentCalls agent(std::string(TVX_BIN_DIR) + "/tvx-agent", {{"HOME", home.path().string()}});

    const ToolAnswer capabilities = agent.tool("capabilities");
    // A fatal assertion, since the lines below index into the object and RapidJSON would assert on
    // any other kind of value.
    ASSERT_TRUE(capabilities.structured.IsObject());
    EXPECT_TRUE(capabilities.structured["corpus_loaded"].GetBool()) << capabilities.text;
    EXPECT_EQ(textOfMember(capabilities.structured, "corpus_dir"),
        std::string(TVX_BIN_DIR) + "/tvx-agent-share/reference/_corpus");
    EXPECT_EQ(textOfMember(capabilities.structured, "source"), "docs");
    // rfind with position 0 can match at the start alone, which makes this a "begins with" test;
    // the rest of the sentence may change with the manual.
    EXPECT_EQ(capabilities.text.rfind("Manual corpus loaded: ", 0), 0u) << capabilities.text;

    // "passphrase" leads to tvx-cli's load command and to the C interface's chapter.
    const ToolAnswer passphrase = agent.tool("search_docs", R"({"query":"passphrase"})");
    ASSERT_TRUE(passphrase.structured.IsObject()) << passphrase.text;
    bool cliLoad = false;
    bool libtvx = false;
    // Both flags gather over all hits, so the ranking of the results does not matter, just that
    // each expected section is among them.
    for (const auto& hit : passphrase.structured["results"].GetArray())
    {
        const rapidjson::Value& path = hit["path"];
        // A path of exactly one element means that the section hangs directly under the tvx-cli
        // page. Its size is tested before path[0] is read, because an empty path has no first
        // element.
        cliLoad |= textOfMember(hit, "title") == "load" && path.Size() == 1 && std::string(path[0].GetString()) == "tvx-cli";
        // Either the chapter itself, by its title, or a section at any depth below it will do.
        libtvx |= textOfMember(hit, "title") == "libtvx" ||
                  (path.Size() >= 1 && std::string(path[0].GetString()) == "libtvx");
    }
    EXPECT_TRUE(cliLoad) << passphrase.text;
    EXPECT_TRUE(libtvx) << passphrase.text;

    // The load command's flags are the first column of its Options table.
    const ToolAnswer load = agent.tool("lookup_command", R"({"name":"load"})");
    EXPECT_FALSE(load.isError) << load.text;
    const std::string cli = manual_test::manualPage("tvx-cli.md");
    // Cutting at the heading drops the tables of earlier commands. If the heading is gone, find
    // returns npos and substr throws, which fails the test.
    const std::string loadPart = cli.substr(cli.find("\n## load\n"));
    std::string flags;
    for (const auto& row : manual_test::manualTableRows(loadPart, {"Option", "Value", "Meaning"}))
        flags += (flags.empty() ? "" : " ") + manual_test::withoutCodeMarks(row[0]);
    // The literal pins the manual's table itself; without it, an empty table and an empty flag
    // list in the answer could agree with each other.
    EXPECT_EQ(flags, "--port --passphrase --config-file --print-progress");
    // The text is taken from "Flags: " to its end, so the flags must also be the last thing in the
    // answer.
    EXPECT_EQ(load.text.substr(load.text.find("\nFlags: ")), "\nFlags: " + flags);
    // The id comes from the previous answer instead of a literal, which proves that the section a
    // command lookup cites can be opened with get_section.
    const ToolAnswer loadSection =
        agent.tool("get_section", R"({"section_id":")" + textOfMember(load.structured, "section") + "\"}");
    ASSERT_TRUE(loadSection.structured.IsObject()) << loadSection.text;
    EXPECT_EQ(textOfMember(loadSection.structured, "title"), "load");

    // tvxProgram's summary, and every error code's meaning, as the manual's tables give them.
    const std::string page = manual_test::manualPage("libtvx.md");
    std::string summary;
    for (const auto& row : manual_test::manualTableRows(page, {"Function", "Summary"}))
        if (manual_test::withoutCodeMarks(row[0]) == "tvxProgram")
            summary = row[1];
    // The summary is still empty if no row names tvxProgram, and comparing against it would then
    // say nothing about the manual.
    ASSERT_FALSE(summary.empty());
    const ToolAnswer program = agent.tool("lookup_api_function", R"({"name":"tvxProgram"})");
    EXPECT_FALSE(program.isError) << program.text;
    EXPECT_EQ(textOfMember(program.structured, "summary"), summary);
    const auto codes =
        manual_test::manualTableRows(manual_test::manualPage("error-codes.md"), {"Code", "Meaning"});
    // With no rows the loop below would check nothing and still pass.
    ASSERT_FALSE(codes.empty());
    for (const auto& row : codes)
    {
        const ToolAnswer code = agent.tool("lookup_error_code", R"({"code":")" + row[0] + "\"}");
        EXPECT_FALSE(code.isError) << code.text;
        EXPECT_EQ(textOfMember(code.structured, "meaning"), row[1]);
        // Only the beginning is compared, up to the opening of the section reference, whose number
        // this test leaves open.
        EXPECT_EQ(code.text.rfind("Error " + row[0] + ": " + row[1] + " (section ", 0), 0u) << code.text;
    }
    // The probe maintenance section that adapter_maintenance cites.
    const ToolAnswer maintenance = agent.tool("get_section", R"({"section_id":"4.4.1"})");
    EXPECT_EQ(maintenance.text.rfind("Section 4.4.1: Probe maintenance (", 0), 0u) << maintenance.text;
}

TEST(AgentDocsProcess, ReferenceFilesAreListedAndRead)
{
    const CliStage stage(CliStage::Engine::Fake, "tvx-agent-test");
    // The same layout as in the build tree, tvx-agent-share beside the program, so the staged
    // agent finds these files without any setting.
    const bfs::path reference = bfs::path(stage.directory()) / "tvx-agent-share" / "reference";
    bfs::create_directories(reference / "_corpus");
    // A directory with a Markdown name: it must be missing from the list below and refused when
    // read, so the name by itself does not make a resource.
    bfs::create_directories(reference / "sub.md");
    // b.md is written before a.md, while the expected list has a.md first: the order is by name
    // and not by creation.
    hextest::writeFile(reference / "b.md", "# B\n");
    hextest::writeFile(reference / "a.md", "# A\n");
    hextest::writeFile(reference / "notes.txt", "plain notes");
    // Absent from the expected list, which shows that the .md ending is matched with its case.
    hextest::writeFile(reference / "X.MD", "capital");
    hextest::writeFile(reference / "_corpus" / "c.md", "inside the corpus");
    // A link to a regular file is listed under its own name; the dangling one made next is left
    // out.
    bfs::create_symlink(reference / "a.md", reference / "link.md");
    bfs::create_symlink(reference / "gone", reference / "dangling.md");
    TemporaryDirectory home;
    AgentCalls agent(stage.program(), {{"HOME", home.path().string()}});

    const auto listed = [](const std::string& name) {
        return R"({"uri":"torvex://reference/)" + name + R"(","name":")" + name +
               R"(","description":"Torvex reference: )" + name + R"(","mimeType":"text/markdown"})";
    };
    // The session numbers its requests from 1 and the answers are compared whole, so each expected
    // id is the position of the call in this test. A request added in between shifts the ids of
    // those after it.
    EXPECT_EQ(agent.request("resources/list"),
        R"({"jsonrpc":"2.0","id":1,"result":{"resources":[)" + listed("a.md") + "," + listed("b.md") + "," +
            listed("link.md") + "]}}");
    // Inside the raw string \n is a backslash and an n, the JSON escape for the file's final
    // newline.
    EXPECT_EQ(agent.request("resources/read", R"({"uri":"torvex://reference/b.md"})"),
        R"({"jsonrpc":"2.0","id":2,"result":{"contents":[{"uri":"torvex://reference/b.md","mimeType":"text/markdown",)"
        R"("text":"# B\n"}]}})");
    // Any file of the directory is served as Markdown, whatever its name.
    EXPECT_EQ(agent.request("resources/read", R"({"uri":"torvex://reference/notes.txt"})"),
        R"({"jsonrpc":"2.0","id":3,"result":{"contents":[{"uri":"torvex://reference/notes.txt","mimeType":)"
        R"("text/markdown","text":"plain notes"}]}})");
    EXPECT_EQ(agent.request("resources/read", R"({"uri":"torvex://reference/missing.md"})"),
        errorLine("4", -32002, "Resource not found"));
    // A directory is no resource.
    EXPECT_EQ(agent.request("resources/read", R"({"uri":"torvex://reference/_corpus"})"),
        errorLine("5", -32002, "Resource not found"));
    EXPECT_EQ(agent.request("resources/read", R"({"uri":"torvex://reference/sub.md"})"),
        errorLine("6", -32002, "Resource not found"));
    // The code differs from that of a missing file: a name that climbs out of the directory is
    // refused as an invalid parameter, -32602, and not looked up and reported as -32002.
    EXPECT_EQ(agent.request("resources/read", R"({"uri":"torvex://reference/../a.md"})"),
        errorLine("7", -32602, "Invalid resource name"));
    // Nothing is cached: a file written now is listed and served at once.
    hextest::writeFile(reference / "0.md", "new");
    // The entry must start exactly where the opening of the answer ends, that is, come first:
    // "0.md" sorts before "a.md".
    EXPECT_EQ(agent.request("resources/list").find(listed("0.md")), std::string(R"({"jsonrpc":"2.0","id":8,"result":{"resources":[)").size());
    EXPECT_NE(agent.request("resources/read", R"({"uri":"torvex://reference/0.md"})").find(R"("text":"new")"),
        std::string::npos);

    // Without the directory the list is empty.
    bfs::remove_all(reference);
    EXPECT_EQ(agent.request("resources/list"), R"({"jsonrpc":"2.0","id":10,"result":{"resources":[]}})");
}

TEST(AgentDocsProcess, VersionNamesTheInstallationsPrograms)
{
    const CliStage stage(CliStage::Engine::Fake, "tvx-agent-test");
    const bfs::path install(stage.directory());
    TemporaryDirectory home;
    TemporaryDirectory elsewhere;
    const std::string agentPath = stage.program();
    // Each call starts a new agent, because the tools directory is passed in its environment. The
    // answer is read after that agent has ended.
    const auto report = [&](const std::string& toolsDir) {
        AgentCalls agent(agentPath, {{"HOME", home.path().string()}, {"TORVEX_GDB_TOOLS_DIR", toolsDir}});
        return agent.tool("version");
    };
    const std::string head = "tvx-agent 2.5.1-1, Torvex implementation 9.8.7-fake\nInstall directory: " +
                             install.string() + "\ntvx-agent: " + agentPath;
    const std::string onPath = "\nThese executables are not necessarily on PATH: run them by the absolute path above.";
    // The leading blank matters: this note continues the line of onPath instead of starting a new
    // one.
    const std::string missingNote = " An executable marked 'not installed' is missing from this installation, so a "
                                    "command line that needs it cannot run.";
    const auto line = [](const std::string& name, const bfs::path& directory, bool present) {
        return "\n" + name + ": " + (directory / name).string() + (present ? "" : " (not installed)");
    };

    for (const char* name : {"tvx-cli", "tvx-gdb", "tvx-gdb-server", "tvx-server"})
        writeExecutable(install / name);
    // Only the GDB pair exists here, so an agent that looked for tvx-cli or tvx-server in this
    // directory would mark them as not installed.
    for (const char* name : {"tvx-gdb", "tvx-gdb-server"})
        writeExecutable(elsewhere / name);

    // The whole installation: four paths and the sentence about PATH alone. An empty TORVEX_GDB_TOOLS_DIR
    // counts as unset.
    const ToolAnswer full = report("");
    EXPECT_FALSE(full.isError);
    EXPECT_EQ(full.text, head + line("tvx-cli", install, true) + line("tvx-gdb", install, true) +
                             line("tvx-gdb-server", install, true) + line("tvx-server", install, true) + onPath);
    // Comparing the compact text fixes the order of the members and of the tools as well as their
    // values.
    EXPECT_EQ(toCompactJson(full.structured),
        R"({"agentVersion":"2.5.1-1","implementationVersion":"9.8.7-fake","agentExecutable":")" + agentPath +
            R"(","installDir":")" + install.string() + R"(","tools":[{"name":"tvx-cli","path":")" +
            (install / "tvx-cli").string() + R"(","present":true},{"name":"tvx-gdb","path":")" +
            (install / "tvx-gdb").string() + R"(","present":true},{"name":"tvx-gdb-server","path":")" +
            (install / "tvx-gdb-server").string() + R"(","present":true},{"name":"tvx-server","path":")" +
            (install / "tvx-server").string() + R"(","present":true}]})");

    // TORVEX_GDB_TOOLS_DIR moves the two GDB programs only.
    EXPECT_EQ(report(elsewhere.path().string()).text,
        head + line("tvx-cli", install, true) + line("tvx-gdb", elsewhere.path(), true) +
            line("tvx-gdb-server", elsewhere.path(), true) + line("tvx-server", install, true) + onPath);

    // Missing programs are marked, and the closing sentence comes once.
    bfs::remove(install / "tvx-server");
    bfs::remove(install / "tvx-gdb");
    const ToolAnswer missing = report("");
    EXPECT_FALSE(missing.isError);
    EXPECT_EQ(missing.text, head + line("tvx-cli", install, true) + line("tvx-gdb", install, false) +
                                line("tvx-gdb-server", install, true) + line("tvx-server", install, false) + onPath +
                                missingNote);
    // Index 3 is tvx-server, the last in the fixed order tvx-cli, tvx-gdb, tvx-gdb-server,
    // tvx-server.
    EXPECT_FALSE(missing.structured["tools"][3]["present"].GetBool());

    // A directory of the name is no program; a link to a program is one, a dangling link is not.
    bfs::remove(install / "tvx-cli");
    // The stub had to be removed first, as a directory cannot take a name in use; the links below
    // can take theirs because both programs were removed above.
    bfs::create_directory(install / "tvx-cli");
    bfs::create_symlink(install / "tvx-gdb-server", install / "tvx-server");
    bfs::create_symlink(install / "nothing", install / "tvx-gdb");
    EXPECT_EQ(report("").text, head + line("tvx-cli", install, false) + line("tvx-gdb", install, false) +
                                   line("tvx-gdb-server", install, true) + line("tvx-server", install, true) + onPath +
                                   missingNote);

    // The tool takes no arguments.
    AgentCalls agent(agentPath, {{"HOME", home.path().string()}});
    const ToolAnswer refused = agent.tool("version", R"({"x":1})");
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "Unknown argument 'x'; the tool's input schema lists the ones it takes.");
}

} // namespace agent_test
