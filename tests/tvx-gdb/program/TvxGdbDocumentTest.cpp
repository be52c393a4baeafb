// What tvx-gdb writes where: with --json standard output holds the one document, members in their order,
// and everything else goes to standard error; usage errors with and without a document.
#include "TvxGdbStage.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace tvx_gdb_document_cases
{
namespace
{

using namespace tvx_gdb_program;

TEST(TvxGdbDocument, StandardOutputHoldsOnlyTheDocument)
{
    PortReservation port;
    // The script produces output in three ways: print and io.write, which must stay out of the
    // document, and gdb.emit, whose value becomes its "result".
    const TvxGdbRun run = runTvxGdb({"script", "--json", "--server-cmd", serverCommand(port.port()), "-e",
                                     "print('printed', 42)\n"
                                     "io.write('written\\n')\n"
                                     "gdb.emit({state = gdb.status().state})"});
    ASSERT_EQ(run.status, 0) << run.err;
    const boost::json::value document = documentOf(run);
    ASSERT_TRUE(document.is_object()) << run.out;
    // Comparing the whole serialized text also catches a member too many, which checks of single
    // members would miss.
    EXPECT_EQ(boost::json::serialize(document),
              R"({"report":"tvx-gdb-result","report_version":1,"tool":"tvx-gdb 2.5.1-1","exit_code":0,)"
              R"("layer":"client","result":{"state":"halted"}})");
    // The order is taken from the raw output, as the program wrote it.
    EXPECT_EQ(memberOrder(run.out),
              (std::vector<std::string>{"report", "report_version", "tool", "exit_code", "layer", "result"}));
    // The script's output and the server's own lines went to standard error.
    EXPECT_NE(run.err.find("printed\n42\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("written\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("GDB server started."), std::string::npos) << run.err;
}

TEST(TvxGdbDocument, AFailedScriptsDocumentCarriesErrorAndTraceback)
{
    PortReservation port;
    const TvxGdbRun run = runTvxGdb({"script", "--json", "--server-cmd", serverCommand(port.port()), "-e",
                                     "gdb.emit('kept')\n"
                                     "local function inner() error('deep') end\n"
                                     "local function outer() inner() end\n"
                                     "outer()"});
    EXPECT_EQ(run.status, 7) << run.err;
    const boost::json::value document = documentOf(run);
    ASSERT_TRUE(document.is_object()) << run.out;
    // "result" comes last and is present despite the failure, because the script emitted a value
    // before it failed.
    EXPECT_EQ(memberOrder(run.out), (std::vector<std::string>{"report", "report_version", "tool", "exit_code", "layer",
                                                              "error", "traceback", "result"}));
    EXPECT_EQ(document.at("error"), "script:2: deep");
    EXPECT_EQ(document.at("traceback"),
              "script:2: in function 'inner'\nscript:3: in function 'outer'\nscript:4: in main chunk");
    EXPECT_EQ(document.at("result"), "kept");
    // On standard error the traceback gets a heading and an indent of two blanks; the document
    // holds the same lines without either.
    EXPECT_NE(run.err.find("Error: script:2: deep\nLua traceback:\n  script:2: in function 'inner'\n"
                           "  script:3: in function 'outer'\n  script:4: in main chunk\n"),
              std::string::npos)
        << run.err;
}

TEST(TvxGdbDocument, UsageErrors)
{
    // The last member tells whether a document is due. It is wherever --json appears among the
    // arguments, even in the wrong place, with a value, or on a command that rejects it. An empty
    // text after -e counts as a script, so those rows get past the check for a missing one and
    // reach the option they are about.
    const struct
    {
        std::vector<std::string> arguments;
        std::string message;
        bool document;
    } cases[] = {
        {{}, "No command given. Try --help.", false},
        {{"--json", "script", "x.lua"}, "Invalid command syntax.", true},
        {{"--json=yes", "script", "x.lua"}, "Invalid command syntax.", true},
        {{"flash", "x"}, "Invalid command: flash", false},
        {{"load", "--json", "x.hex"}, "unrecognised option '--json'", true},
        {{"script", "--json", "-e", "x", "a.lua"}, "Specify either a script file or --eval, not both.", true},
        {{"script", "--json"}, "No script given. Pass a file name, '-' to read standard input, or --eval.", true},
        {{"script", "--json", "--port", "0", "-e", ""}, "Invalid port 0; expecting 1 to 65535.", true},
        {{"script", "--json", "--endian", "middle", "-e", ""}, "Invalid endianness; expecting 'big' or 'little'.",
         true},
        {{"script", "--json", "--lausize", "4", "-e", ""}, "Invalid LAU size; expecting 1 or 2.", true},
        {{"script", "--json", "--timeout", "-1", "-e", ""},
         "Invalid --timeout; expecting a number of milliseconds, 0 for none.", true},
        {{"script", "--json", "/nonexistent/x.lua"}, "Unable to read the script file '/nonexistent/x.lua'.", true},
        {{"script", "--json", "--elf", "/nonexistent/x.out", "-e", ""},
         "The file '/nonexistent/x.out' does not exist.", true},
        {{"script", "--json", "--elf", "/tmp", "-e", ""}, "'/tmp' is not a file.", true},
        {{"script", "--port", "x", "-e", ""}, "the argument ('x') for option '--port' is invalid", false},
        {{"symbols", "a.out", "b.out"}, "too many positional options have been specified on the command line", false},
    };
    for (const auto& each : cases)
    {
        const TvxGdbRun run = runTvxGdb(each.arguments);
        // Joins the arguments so that a failure message shows which row it belongs to.
        std::string shown;
        for (const auto& argument : each.arguments)
            shown += argument + " ";
        EXPECT_EQ(run.status, 2) << shown << run.err;
        // An exact comparison: a usage error is one line, with no help text after it, and the same
        // with and without a document.
        EXPECT_EQ(run.err, "Error: " + each.message + "\n") << shown;
        if (!each.document)
        {
            // Without --json nothing at all may reach standard output, so that a caller reading it
            // does not take an error for a result.
            EXPECT_EQ(run.out, "") << shown;
            continue;
        }
        const boost::json::value document = documentOf(run);
        ASSERT_TRUE(document.is_object()) << shown << run.out;
        // The document of a usage error has no "result" member. The message goes through the
        // serializer here too, so that it is escaped as JSON requires.
        EXPECT_EQ(boost::json::serialize(document),
                  R"({"report":"tvx-gdb-result","report_version":1,"tool":"tvx-gdb 2.5.1-1","exit_code":2,)"
                  R"("layer":"client","error":)" +
                      boost::json::serialize(boost::json::value(each.message)) + "}")
            << shown;
    }
}

TEST(TvxGdbDocument, HelpAndVersion)
{
    const TvxGdbRun version = runTvxGdb({"--version"});
    EXPECT_EQ(version.status, 0);
    // The bare number on a line, without the program's name that the "tool" member of the document
    // carries.
    EXPECT_EQ(version.out, "2.5.1-1\n");
    const TvxGdbRun help = runTvxGdb({"--help"});
    EXPECT_EQ(help.status, 0);
    // Fragments and not the whole text, so other help text can change freely. Where a fragment
    // contains a line feed, it also fixes the line break or the order of neighbouring lines.
    for (const char* text : {"General options", "tvx-gdb script [options] <script file>|-", "tvx-gdb load [options]",
                             "tvx-gdb symbols [options] <ELF file>", "  C29x: tvx-gdb script --json --server-cmd",
                             "Exit status\n  0   success\n", "  8   timeout (the run did not finish within --timeout)\n",
                             "passes its own\nstatus through (the --json document then reports \"layer\": "
                             "\"server\"):\n  1   failure",
                             "  17  the server port is already in use\n  130 interrupted (Ctrl-C)\n"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // Help that was asked for is ordinary output: it goes to standard output with status 0, unlike
    // the usage errors above.
    EXPECT_EQ(help.err, "");
}

} // namespace
} // namespace tvx_gdb_document_cases
