// The entry of tvx-cli as a process: command-word stage, help and version, engine loading, option file,
// former names, the report stream and the dispatch around the commands.
#include "CliProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Each run is a process of its own, started from the shared stage with the fake engine. The
// TVX_FAKE_ entries that tests pass in `environment` steer the fake's answers; with the default
// empty environment it gives its ordinary ones.
CliResult run(const std::vector<std::string>& arguments, CliProcess::Environment environment = {})
{
    return runCli(fakeStage().program(), arguments, std::move(environment));
}

struct UsageCase
{
    std::vector<std::string> arguments;
    int status;
    // An empty text means that the wording is left open: the run must still print something on
    // standard error.
    std::string errorText;
};

} // namespace

TEST(CliEntry, UsageErrorsAnswerTwoWithoutStartingTheEngine)
{
    // The first five rows fail on the command word: none given, an option before it, an unknown
    // word, and a known word in capitals, as names are case-sensitive. The last four have a valid
    // command word and fail on what follows it, such as "two" where --ssu-mode takes a number.
    const std::vector<UsageCase> cases = {
        {{}, 2, "Don't know what to do. Try --help.\n"},
        {{"--port=COM1", "load", "x.raz"}, 2, "Invalid command syntax.\n"},
        {{"--print-progress", "get", "name"}, 2, "Invalid command syntax.\n"},
        {{"x"}, 2, "Invalid command: x\n"},
        {{"LOAD", "x.raz"}, 2, "Invalid command: LOAD\n"},
        {{"get", "--port=COM1", "name"}, 2, ""},
        {{"set", "a", "b", "c"}, 2, ""},
        {{"dared", "--ssu-mode=two"}, 2, ""},
        {{"mkkpcert", "--vdq-session=old.session", "cert.bin"}, 2, ""},
    };
    for (const auto& usage : cases)
    {
        // Names the argument list in a failure message, since all rows share the same expectations
        // below.
        SCOPED_TRACE(::testing::PrintToString(usage.arguments));
        const CliResult result = run(usage.arguments);
        EXPECT_EQ(result.status, usage.status);
        if (usage.errorText.empty())
            EXPECT_FALSE(result.err.empty());
        else
            EXPECT_EQ(result.err, usage.errorText);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(result.has("enable"));
    }
}

TEST(CliEntry, OptionErrorsDoNotRepeatValues)
{
    // The command line holds a misspelt option with a secret value and a correct one. Comparing
    // the whole of standard error, not just a part, is what shows that neither "top-secret-words"
    // nor "COM1" is printed.
    const CliResult mistyped = run({"load", "--pasphrase=top-secret-words", "--port=COM1", "x.raz"});
    EXPECT_EQ(mistyped.status, 2);
    EXPECT_EQ(mistyped.err, "unrecognised option '--pasphrase'\n");
}

TEST(CliEntry, CommandWordMayAlsoBeGivenAsNamedOption)
{
    // The answer is the get command's own complaint about a missing name, not "Invalid command
    // syntax.", so the word given through --command was accepted and selected get.
    const CliResult result = run({"--command=get"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "Error: Please specify setting name.\n");
}

TEST(CliEntry, HelpPrintsBannerAndCommandsButNotPayload)
{
    // Help wins in each case: over the missing file and port of load, without a command word at
    // all, and over an option that is not known.
    for (const std::vector<std::string>& arguments :
        {std::vector<std::string>{"load", "--help"}, std::vector<std::string>{"--help"},
            std::vector<std::string>{"dared", "--help", "--unknown-to-stage-one"}})
    {
        const CliResult result = run(arguments);
        EXPECT_EQ(result.status, 0);
        // The version is fixed, but date and time are matched by shape alone, for instance
        // "2031-Jan-05 08:09:10". The leading ^ requires that nothing is printed before the
        // banner.
        EXPECT_TRUE(std::regex_search(result.out,
            std::regex(R"(^Torvex CLI v2\.5\.1-1 \(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\)\.\n)")))
            << result.out;
        EXPECT_THAT(result.out, HasSubstr("General options:\n  --help"));
        EXPECT_THAT(result.out, HasSubstr("\n\nget <setting name>\n\nset <setting name> <setting value>\n\n"));
        EXPECT_THAT(result.out, HasSubstr("load --port=<port> [options] <raz file>\noptions:\n"));
        EXPECT_THAT(result.out, HasSubstr("extract [options] <raz file> [<hex file>]\noptions:\n"));
        EXPECT_THAT(result.out, HasSubstr("mkkpcert --ti-fek=<TI FEK public key>"));
        // The newline in front limits this to a line that begins with "payload"; the word may
        // still occur inside other text. The two checks after it keep a former option name and
        // --print-out-info out of the help.
        EXPECT_THAT(result.out, Not(HasSubstr("\npayload")));
        EXPECT_THAT(result.out, Not(HasSubstr("vdq-session")));
        EXPECT_THAT(result.out, Not(HasSubstr("--print-out-info")));
        EXPECT_FALSE(result.has("enable"));
        // The order of the sections.
        const auto dared = result.out.find("\ndared --target");
        // The newline anchors each search to the start of a line, so a mention of the word
        // elsewhere is not taken for the section. If dared, mkkpcert or mkkeys were absent, find
        // would give npos, the largest value, and one of the comparisons below would fail.
        const auto mkkpcert = result.out.find("\nmkkpcert ");
        const auto mkkeys = result.out.find("\nmkkeys ");
        const auto load = result.out.find("\nload ");
        EXPECT_LT(dared, mkkpcert);
        EXPECT_LT(mkkpcert, mkkeys);
        EXPECT_LT(mkkeys, load);
        // mkkpcert's own section names the token options and the options file.
        const std::string mkkpcertSection = result.out.substr(mkkpcert, mkkeys - mkkpcert);
        // The space at the end of each name matters: without it "--sign-pubkey-fp" would also be
        // found inside "--sign-pubkey-fp-backup". Searching only the cut-out section keeps the
        // same option in another command's section from counting.
        for (const char* option : {"--sign-pubkey-fp ", "--sign-pubkey-fp-backup ", "--pkcs11-pin ", "--config-file "})
            EXPECT_THAT(mkkpcertSection, HasSubstr(option));
        EXPECT_THAT(mkkpcertSection, Not(HasSubstr("--test-vectors")));
    }
}

TEST(CliEntry, VersionComesFromTheEngineWithoutEnablingIt)
{
    const CliResult result = run({"--version"}, {{"TVX_FAKE_VERSION", "7.7.7-test"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "7.7.7-test\n");
    // The full list of calls is compared, so asking for the version must be the one thing the tool
    // does with the engine: no enable, no activate and no disable.
    EXPECT_EQ(result.calls, std::vector<std::string>{"getVersion"});
}

TEST(CliEntry, EngineLibraryMissingOrWithoutEntryFailsForHelpToo)
{
    // Two separate stages are needed because the shared one has a working engine: here one has no
    // library file at all, the other has a library without the getInstance entry. Since --help
    // fails as well, the engine must be loaded before help is answered.
    CliStage missing(CliStage::Engine::Missing);
    CliStage noEntry(CliStage::Engine::NoEntry);
    for (const std::vector<std::string>& arguments :
        {std::vector<std::string>{"--help"}, std::vector<std::string>{"load", "--port=p", "x.raz"}})
    {
        // The dynamic loader's lines are no output of the tool: with standard output reserved, they come
        // first on standard error.
        const CliResult absent = runCli(missing.program(), arguments);
        EXPECT_EQ(absent.status, 1);
        EXPECT_EQ(absent.out, "");
        EXPECT_THAT(absent.err, StartsWith("LoadLibrary failed with error: "));
        EXPECT_THAT(absent.err, HasSubstr("libKxTorvexImpl.so"));
        // Only the start, the library's name and the end are compared, because the text between
        // them comes from the system's dynamic loader. The last line gives the full path, which is
        // the directory of this stage.
        EXPECT_THAT(absent.err, EndsWith(" \nUnable to load: " + missing.directory() + "/libKxTorvexImpl.so.\n"));

        const CliResult withoutEntry = runCli(noEntry.program(), arguments);
        EXPECT_EQ(withoutEntry.status, 1);
        EXPECT_EQ(withoutEntry.out, "");
        // The library was opened this time, so the message is about the entry function; the
        // closing line is the same as for an absent library.
        EXPECT_THAT(withoutEntry.err, StartsWith("Unable to obtain LOADER function handles. Error: "));
        EXPECT_THAT(withoutEntry.err, HasSubstr("getInstance"));
        EXPECT_THAT(withoutEntry.err,
            EndsWith(" \nUnable to load: " + noEntry.directory() + "/libKxTorvexImpl.so.\n"));
    }
}

TEST(CliEntry, EngineIsTakenOnlyFromBesideTheRealProgram)
{
    CliStage missing(CliStage::Engine::Missing);
    // An engine on the loader's search path is not the one installed beside the tool.
    const CliResult searchPath = runCli(missing.program(), {"--version"}, {{"LD_LIBRARY_PATH", fakeStage().directory()}});
    EXPECT_EQ(searchPath.status, 1);

    // Started through a link elsewhere, the tool still finds the engine beside its real file.
    const std::string link = missing.directory() + "/linked-tvx-cli";
    // The link lies in the directory without an engine and points to the program that has one
    // beside it. Looking next to the link would fail, so the fake's version shows that the link
    // was resolved first.
    std::filesystem::create_symlink(fakeStage().program(), link);
    const CliResult linked = runCli(link, {"--version"});
    EXPECT_EQ(linked.status, 0);
    EXPECT_EQ(linked.out, "9.8.7-fake\n");
}

TEST(CliEntry, CommandsRunBetweenEnableAndDisable)
{
    const CliResult result = run({"get", "name"});
    // The get command itself fails here, and disable is still called: the engine is shut down
    // after a failed command too.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
}

TEST(CliEntry, EngineStartFailuresAnswerOneWithoutDisable)
{
    const CliResult enable = run({"load", "--port=COM1", "x.raz"}, {{"TVX_FAKE_ENABLE", "-3"}});
    EXPECT_EQ(enable.status, 1);
    EXPECT_EQ(enable.err, "Error: Unable to enable Torvex.\n");
    // The call list ends with the failing step: nothing follows a failed enable, and below, a
    // failed activate is the last call even though enable had succeeded.
    EXPECT_EQ(enable.calls, std::vector<std::string>{"enable 16"});

    const CliResult activate = run({"load", "--port=COM1", "x.raz"}, {{"TVX_FAKE_ACTIVATE", "-1"}});
    EXPECT_EQ(activate.status, 1);
    EXPECT_EQ(activate.err, "Error: Unable to activate Flasher.\n");
    EXPECT_EQ(activate.calls, (std::vector<std::string>{"enable 16", "activate 0"}));
}

// dared reads its whole option table (a former name included) and hands an explain run to dared-cp, whose
// first check answers.
TEST(CliEntry, AuthoringCommandsParseTheirOptions)
{
    // The former name --vdq-session is accepted when it stands alone. The run stops because
    // --ssu-mode=2 comes without --seccfg or --seccfg-template. This status 2 differs from that of
    // the usage errors: the call list shows the engine started and stopped around it.
    const CliResult result = run({"dared", "--target=F29H85x", "--ssu-mode=2", "--explain-only", "--swrv=3",
        "--vdq-session=k.session", "--bitrate=250000", "--sector-mask=F", "in.bin", "out.raz"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "Error: --ssu-mode rebuilds a .lua profile; it requires --seccfg or --seccfg-template.\n");
    EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
}

TEST(CliEntry, FormerNameWithItsCurrentNameIsRefused)
{
    // Either name alone is valid, so the refusal concerns the pair. The message gives the two
    // option names without their values, and the engine is not enabled.
    const CliResult result = run({"dared", "--vdq-session=a.session", "--keyset=b.session", "in.bin"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "--vdq-session is the former name of --keyset; give one or the other.\n");
    EXPECT_FALSE(result.has("enable"));

    // The password pair follows the same rule in another command, and the conflict is answered
    // before the missing input file is.
    const CliResult password = run({"dared-cp", "--keyset-password=a", "--vdq-session-password=b"});
    EXPECT_EQ(password.status, 2);
    EXPECT_EQ(password.err, "--vdq-session-password is the former name of --keyset-password; give one or the other.\n");
}

TEST(CliEntry, ExplainOnlyMovesOrdinaryOutputToStandardError)
{
    // The option takes effect on either side of --help, and --explain-only-json counts even with a
    // value attached. Standard output must stay empty, since it is reserved for the report.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"load", "--help", "--explain-only"},
             std::vector<std::string>{"--explain-only-json=x", "--help"}})
    {
        const CliResult result = run(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, StartsWith("Torvex CLI v2.5.1-1 ("));
    }
    const CliResult version = run({"--version", "--explain-only-json"});
    EXPECT_EQ(version.out, "");
    EXPECT_EQ(version.err, "9.8.7-fake\n");
}

// Files go into the directory of the shared stage, so each test needs file names of its own to
// avoid replacing another's.
class CliConfigFile : public ::testing::Test
{
protected:
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = fakeStage().directory() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool is started on it.
        std::ofstream(path) << content;
        return path;
    }
};

TEST_F(CliConfigFile, CommandLineWinsOverTheFile)
{
    // Only port is given in both places; passphrase and print-progress come from the file alone.
    // One run thus shows both that the command line wins and that the file's other values are
    // kept.
    const std::string file = write("options.cfg", "port = FILEPORT\npassphrase = from-file\nprint-progress = true\n");
    // The failing prepare step ends the load early with status 1, after the file has been opened
    // and the port set, which are the calls examined below.
    const CliResult result = run({"load", "--config-file=" + file, "--port=CMDPORT", "x.raz"},
        {{"TVX_FAKE_PREPARE", "-1"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.has("openFile x.raz from-file"));
    EXPECT_TRUE(result.has("setPort CMDPORT"));
    EXPECT_FALSE(result.has("setPort FILEPORT"));
    // print-progress came from the file.
    EXPECT_EQ(result.out, "$Error:Fake failure.$\n");
}

TEST_F(CliConfigFile, UnreadableFileAndParseErrorsAnswerOne)
{
    // The second path exists but is a directory. It must get the same answer as a file that does
    // not exist.
    for (const std::string& path : {fakeStage().directory() + "/no-such.cfg", fakeStage().directory()})
    {
        const CliResult result = run({"load", "--config-file=" + path, "x.raz"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Unable to load config file.\n");
        EXPECT_FALSE(result.has("enable"));
    }

    const std::string unknown = write("unknown.cfg", "bogus = 1\n");
    const CliResult unknownResult = run({"load", "--config-file=" + unknown, "x.raz"});
    EXPECT_EQ(unknownResult.status, 1);
    // An unknown name is repeated in the message to help the user find it, unlike the malformed
    // line below, where the text could be a secret.
    EXPECT_THAT(unknownResult.err, HasSubstr("bogus"));

    // A line that is not "name = value" may hold a secret: the message does not repeat it.
    const std::string syntax = write("syntax.cfg", "passphrase top-secret-words\n");
    const CliResult syntaxResult = run({"load", "--config-file=" + syntax, "x.raz"});
    EXPECT_EQ(syntaxResult.status, 1);
    EXPECT_FALSE(syntaxResult.err.empty());
    EXPECT_THAT(syntaxResult.err, Not(HasSubstr("top-secret")));
    EXPECT_FALSE(syntaxResult.has("enable"));
}
