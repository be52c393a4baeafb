// Runs through the library: how each kind of end of tvx-cli becomes the run's end, the passphrase's way to
// the child, and the texts copied into the host's buffers.
#include "LibtvxTestSupport.h"

#include <cstring>
#include <gmock/gmock.h>
#include <sys/stat.h>

namespace
{

using namespace libtvx_test;
using ::testing::ElementsAre;

// Decides which branch of EveryRunEndsDoneOrFailed builds the stage, and so how a row's lines are
// read. With MissingEngine they are not read at all, so such a row leaves them empty.
enum class Cli
{
    FakeEngine,    // the real tvx-cli with the fake engine
    MissingEngine, // the real tvx-cli without an engine library
    StandIn,       // the stand-in's script
};

// One row of the table, run twice: once with a waiting call and once polled. The expected values
// are the same for both, because how the host waits must not change how the run ends.
struct EndCase
{
    // Becomes part of the test's name, so it must be unique among the rows and hold just letters
    // and digits.
    const char* name;
    Cli cli;
    // Feedback texts of the fake engine, or the stand-in's script.
    std::vector<std::string> lines;
    // Variables on top of those the stage sets. The stage wins on a clash: insert keeps the script
    // entry already in the map, and runEnvironment writes its own entries over these.
    std::map<std::string, std::string> environment;
    // The expected final state, 2 for done or 3 for failed. It also decides the other checks: the
    // error text is compared for 3 alone, and a waiting call must return 0 for 2 and 1 for 3.
    int state;
    std::string text;
    // The error text once failed ("<stage>" for the stage's directory).
    std::string error;
};

// The run of one case, waited for or polled, and its end.
class EndTable : public ::testing::TestWithParam<std::tuple<EndCase, bool>>
{
protected:
    // Starts the case's run on `tvx`; returns what tvxProgram returned and the status once it ended.
    std::pair<int, Status> run(LoadedLibtvx& tvx, const std::map<std::string, std::string>& environment)
    {
        const bool wait = std::get<1>(GetParam());
        // Stays in force until the end of the run has been seen, since the return expression below
        // is evaluated before this object restores the former values.
        const ScopedEnvironment scoped(environment);
        EXPECT_EQ(tvx.initialize(), 0) << errorDescription(tvx, 1);
        const int code = tvx.program(kPackage, "", nullptr, kPort, wait ? 1 : 0);
        if (!wait)
        {
            EXPECT_EQ(code, 0) << "a started run returns 0 at once";
        }
        // After a waiting call the run is over and one look is enough. A started run may still be
        // going, so it is polled until state 2 or 3, or until the deadline passes.
        return {code, wait ? statusOf(tvx) : waitForEnd(tvx)};
    }
};

// Each branch builds its stage, runs the case and copies out what the checks need: the outcome,
// the directory's name and the error text. The checks come after the branches, when stage and
// library are gone, so nothing there may call the library.
TEST_P(EndTable, EveryRunEndsDoneOrFailed)
{
    const EndCase& row = std::get<0>(GetParam());
    const bool wait = std::get<1>(GetParam());
    std::pair<int, Status> outcome;
    std::string stageDirectory;
    std::string error;
    if (row.cli == Cli::StandIn)
    {
        StandInStage stage;
        stageDirectory = stage.directory();
        auto environment = stage.script(row.lines);
        environment.insert(row.environment.begin(), row.environment.end());
        outcome = run(stage.tvx(), environment);
        // Read while the stage still lives, because its destructor unloads the library and with it
        // the text of the last run.
        error = errorDescription(stage.tvx(), 1);
    }
    else if (row.cli == Cli::FakeEngine)
    {
        FakeEngineStage stage;
        stageDirectory = stage.directory();
        outcome = run(stage.tvx(), stage.runEnvironment(row.lines, false, row.environment));
        error = errorDescription(stage.tvx(), 1);
    }
    else
    {
        // There is no stage class for this case, so the test does by hand what FakeEngineStage
        // does: it writes a tvx.config naming the library's own directory and loads the library
        // there. Being declared after cli, the library is unloaded before cli is destroyed.
        CliStage cli(CliStage::Engine::Missing);
        writeFile(cli.directory() + "/tvx.config", "\"$\"\n");
        LoadedLibtvx tvx(cli.directory());
        stageDirectory = cli.directory();
        outcome = run(tvx, row.environment);
        error = errorDescription(tvx, 1);
    }
    const auto& [code, status] = outcome;
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.text, row.text);
    EXPECT_EQ(status.busy, 0);
    if (row.state == 3)
    {
        EXPECT_EQ(status.code, 1);
        std::string expected = row.error;
        // The directory has a new name in each run, so the row holds a placeholder of 7
        // characters. In "Unable to load: <stage>/libKxTorvexImpl.so." it is found at index 16 and
        // replaced by the real path. Rows without it are compared as they stand.
        if (const auto at = expected.find("<stage>"); at != std::string::npos)
            expected.replace(at, 7, stageDirectory);
        EXPECT_EQ(error, expected);
    }
    else
    {
        // A done run must report code 0. Its error text is not compared, just shown if this check
        // fails, so the empty error of the done rows is a filler.
        EXPECT_EQ(status.code, 0) << error;
    }
    if (wait)
    {
        // Asked of the waiting call alone: a polled run has returned 0 before its end was known,
        // even in rows that end failed.
        EXPECT_EQ(code, row.state == 2 ? 0 : 1) << "a waiting call returns 0 only for a run that is done";
    }
}

// Fifteen rows times two ways of waiting give thirty tests, such as EngineErrorWaited and
// EngineErrorPolled. Together the rows fix an order of precedence. A reported error fails the run
// even with exit 0, and a Done line makes it done even with exit 1. Without either, exit 0 means
// done, also with no output. A failing exit takes its text from the last standard error line that
// is not blank, then from a plain output line, and at last from the exit status or signal.
// Progress lines are not taken as error text.
INSTANTIATE_TEST_SUITE_P(
    EndsOfARun, EndTable,
    ::testing::Combine(
        ::testing::Values(
            EndCase{"DoneAndExitZero",
                    Cli::FakeEngine,
                    {feedbackText("AccessingTarget", 0.1), feedbackText("Programming", 0.5), feedbackText("Done", 1)},
                    {},
                    2,
                    "Done",
                    ""},
            EndCase{"ExitZeroWithoutDone",
                    Cli::FakeEngine,
                    {feedbackText("Programming", 0.5), feedbackText("Finalizing", 1)},
                    {},
                    2,
                    "Done",
                    ""},
            EndCase{"DoneFirstThenExitZero", Cli::FakeEngine, {feedbackText("Done", 1)}, {}, 2, "Done", ""},
            EndCase{
                "EngineError",
                Cli::FakeEngine,
                {feedbackText("Programming", 0.5), feedbackText("Programming", 0.6, "No response to program flash.")},
                {},
                3,
                "Failed",
                "No response to program flash."},
            EndCase{"FailureBeforeTheRun",
                    Cli::FakeEngine,
                    {},
                    {{"TVX_FAKE_OPEN", "-2"}},
                    3,
                    "Failed",
                    "Invalid password."},
            EndCase{"NoEngineLibrary",
                    Cli::MissingEngine,
                    {},
                    {},
                    3,
                    "Failed",
                    "Unable to load: <stage>/libKxTorvexImpl.so."},
            EndCase{"PlainLineAndExitOne",
                    Cli::StandIn,
                    {"out LoadLibrary failed with error: x", "exit 1"},
                    {},
                    3,
                    "Failed",
                    "LoadLibrary failed with error: x"},
            EndCase{"LastStandardErrorLineFirst",
                    Cli::StandIn,
                    {"err first", "err last", "err  ", "out plain", "out $Programming$ @0.5@", "exit 2"},
                    {},
                    3,
                    "Failed",
                    "last"},
            EndCase{"UnfinishedLastLine",
                    Cli::StandIn,
                    {"out $Programming$ @0.5@", "out-raw Aborted", "exit 134"},
                    {},
                    3,
                    "Failed",
                    "Aborted"},
            EndCase{"SilentExitStatus",
                    Cli::StandIn,
                    {"out $Programming$ @0.5@", "exit 3"},
                    {},
                    3,
                    "Failed",
                    "tvx-cli exited with status 3."},
            EndCase{"KilledBySignal",
                    Cli::StandIn,
                    {"out $Programming$ @0.5@", "signal 9"},
                    {},
                    3,
                    "Failed",
                    "tvx-cli was ended by signal 9."},
            EndCase{"RunningAndExitZero", Cli::StandIn, {"out $Programming$ @0.5@"}, {}, 2, "Done", ""},
            EndCase{"NoOutputAndExitZero", Cli::StandIn, {}, {}, 2, "Done", ""},
            EndCase{"DoneThenFailingExit",
                    Cli::StandIn,
                    {"out $Programming$ @0.5@", "out $Done$ @1@", "exit 1"},
                    {},
                    2,
                    "Done",
                    ""},
            EndCase{"ErrorLineThenExitZero",
                    Cli::StandIn,
                    {"out $Error:Checksum mismatch$", "exit 0"},
                    {},
                    3,
                    "Failed",
                    "Checksum mismatch"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<EndCase, bool>>& info)
    { return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Waited" : "Polled"); });

TEST(LibtvxRun, ProgressAndStatusOfADoneRun)
{
    FakeEngineStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    ASSERT_EQ(tvx.initialize(), 0);
    const ScopedEnvironment environment(
        stage.runEnvironment({feedbackText("Programming", 0.35), feedbackText("Done", 1)}));
    ASSERT_EQ(tvx.program(kPackage, "", nullptr, kPort, 1), 0);
    const Status status = statusOf(tvx);
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.progress, 1.0);
    EXPECT_EQ(status.text, "Done");
    EXPECT_EQ(errorDescription(tvx, 0), "No error.");
    // What tvx-cli did with the arguments: the package opened, the port set, the action run.
    const auto calls = readLines(stage.callLog());
    // The log line ends with the passphrase, which is empty here, hence the trailing space.
    // ReachesTheEngine expects the same line with a passphrase in that place.
    EXPECT_THAT(calls, ::testing::Contains(std::string("openFile ") + kPackage + " "));
    EXPECT_THAT(calls, ::testing::Contains(std::string("setPort ") + kPort));
    EXPECT_THAT(calls, ::testing::Contains("performAction"));
}

// The passphrase in an option file of mode 0600 in TMPDIR, never on the command line: the stand-in records
// its arguments and the file. TMPDIR points at a directory of the test's own once the stage is made.
class Passphrase : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests of this fixture can
    // count on an initialized library.
    void SetUp() override { ASSERT_EQ(tvx.initialize(), 0) << errorDescription(tvx, 1); }
    ~Passphrase() override { std::filesystem::remove_all(temporary); }

    // A run that records and then waits to be ended; returns its option file once the record is there.
    std::string startHeldRun()
    {
        // Waits for a file that the tests do not create, so the child stays until the library ends
        // it. The variables are restored on return, which is early enough only because the
        // function first waits for the record.
        const ScopedEnvironment environment(
            stage.script({"record " + record, "out $Programming$ @0.5@", "wait-for " + stage.directory() + "/never"}));
        EXPECT_EQ(tvx.program(kPackage, "secret", nullptr, "COM3", 0), 0);
        // State 1 alone would not do: the child can be running before it has recorded its
        // arguments, and these are read next.
        EXPECT_EQ(waitForStatus(tvx, [&](const Status& s) { return s.state == 1 && fileExists(record); }).state, 1);
        const auto arguments = readLines(record + ".args");
        // Index 0 is the program, followed by load, the port and the option file. Cutting the 14
        // characters of "--config-file=" leaves the path. Too few arguments give an empty string,
        // which the callers check for.
        return arguments.size() > 3 ? arguments[3].substr(std::strlen("--config-file=")) : std::string();
    }

    // The order of these members matters. The stage must come before tmpdir: its scratch directory
    // would otherwise be made inside temporary and be counted among the files left there.
    StandInStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    const std::string record = stage.directory() + "/record";
    const std::string temporary = makeScratchDirectory("libtvx-tmp-");
    // Declared last and so destroyed first, which brings back the former TMPDIR before the other
    // members go. It stays set through the whole test body, where the library looks up the
    // directory for its option file.
    const ScopedEnvironment tmpdir{{{"TMPDIR", temporary}}};
};

// The passphrase holds a blank and an equal sign, which must reach the file unchanged after the
// first " = ". Mode and content come from the child's record, since the file itself is gone once
// the waiting call returns.
TEST_F(Passphrase, GoesInAnOwnerOnlyFileThatIsGoneAfterTheRun)
{
    const ScopedEnvironment environment(stage.script({"record " + record, "out $Done$ @1@"}));
    ASSERT_EQ(tvx.program(kPackage, "my pass=phrase", nullptr, "COM3", 1), 0) << errorDescription(tvx, 1);

    const auto arguments = readLines(record + ".args");
    ASSERT_EQ(arguments.size(), 6u);
    const std::string option = arguments[3];
    // rfind with position 0 asks whether the text begins with the prefix, which shows that the
    // file was made in TMPDIR.
    ASSERT_EQ(option.rfind("--config-file=" + temporary + "/", 0), 0u) << option;
    // The first argument is skipped because it is the program itself.
    EXPECT_THAT(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                ElementsAre("load", "--port=COM3", option, "--print-progress", kPackage));
    EXPECT_EQ(readWholeFile(record + ".mode"), "0600");
    EXPECT_EQ(readWholeFile(record + ".config"), "passphrase = my pass=phrase\n");
    EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
}

// Without a passphrase the option is left out altogether, so the child gets four arguments after
// its own name and has no option file whose mode it could record.
TEST_F(Passphrase, EmptyPassphraseMakesNoFile)
{
    const ScopedEnvironment environment(stage.script({"record " + record, "out $Done$ @1@"}));
    ASSERT_EQ(tvx.program(kPackage, "", nullptr, "COM3", 1), 0);
    const auto arguments = readLines(record + ".args");
    ASSERT_FALSE(arguments.empty());
    EXPECT_THAT(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                ElementsAre("load", "--port=COM3", "--print-progress", kPackage));
    EXPECT_FALSE(fileExists(record + ".mode"));
    EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
}

TEST_F(Passphrase, FileIsGoneAfterCloseDuringTheRun)
{
    const std::string file = startHeldRun();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(fileExists(file)) << "the file is there while the child runs";
    EXPECT_EQ(readWholeFile(record + ".mode"), "0600");
    // The child would wait on, so close has to end it. The checks that follow do not poll: file
    // and child must both be gone by the time close returns.
    EXPECT_EQ(tvx.close(), 0);
    EXPECT_FALSE(fileExists(file));
    EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
    // An ended child that has not been waited for still has its entry in /proc, so an empty list
    // shows that it was reaped too.
    EXPECT_THAT(cliChildren(), ::testing::IsEmpty());
}

TEST_F(Passphrase, FileIsGoneWhenTheLibraryIsUnloadedDuringTheRun)
{
    const std::string file = startHeldRun();
    ASSERT_TRUE(fileExists(file));
    // No close comes first, so the unloading itself has to end the child and remove the file. The
    // fixture's later unload finds a null handle and does nothing.
    tvx.unload();
    EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
    EXPECT_THAT(cliChildren(), ::testing::IsEmpty());
}

TEST_F(Passphrase, FileIsGoneAfterAFailedStart)
{
    // tvx-cli is there but cannot be run.
    std::filesystem::permissions(stage.directory() + "/tvx-cli", std::filesystem::perms::owner_read);
    // With no execute bit set the launch fails even for root. A non-empty passphrase is needed
    // here, as without one there would be no option file to clean up.
    EXPECT_EQ(tvx.program(kPackage, "secret", nullptr, "COM3", 1), 1);
    EXPECT_EQ(errorDescription(tvx, 1), "Unable to launch process.");
    EXPECT_EQ(statusOf(tvx).state, 3);
    EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
    EXPECT_THAT(cliChildren(), ::testing::IsEmpty());
}

// tvx-cli's option file would read these back changed: each is refused and nothing runs.
TEST_F(Passphrase, ThatTheOptionFileWouldChangeIsRefused)
{
    // The script would leave a record if the child ran, so a missing record proves that nothing
    // was started. The accepted passphrase must come after the loop, because its run creates that
    // record.
    const ScopedEnvironment environment(stage.script({"record " + record, "out $Done$ @1@"}));
    for (const std::string passphrase : {"a#b", " x", "x ", "\tx", "x\t", "line\nbreak", "line\rbreak", "end\n"})
    {
        SCOPED_TRACE(passphrase);
        EXPECT_EQ(tvx.program(kPackage, passphrase.c_str(), nullptr, "COM3", 1), 1);
        EXPECT_EQ(errorDescription(tvx, 1), "The passphrase cannot be passed to tvx-cli safely: it holds '#', a line "
                                            "break, or blanks at either end.");
        const Status status = statusOf(tvx);
        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(status.state, 3);
        EXPECT_FALSE(fileExists(record));
        EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
    }
    // Blanks inside, quotes and equal signs pass.
    EXPECT_EQ(tvx.program(kPackage, "a \"b\" = 'c'", nullptr, "COM3", 1), 0);
    EXPECT_EQ(readWholeFile(record + ".config"), "passphrase = a \"b\" = 'c'\n");
}

// The real tvx-cli reads the passphrase from the file and opens the package with it.
TEST(PassphraseThroughTvxCli, ReachesTheEngine)
{
    FakeEngineStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    ASSERT_EQ(tvx.initialize(), 0);
    const std::string temporary = makeScratchDirectory("libtvx-tmp-");
    {
        // TMPDIR is passed as an extra variable and holds for this block alone, after the stage
        // has made its own directories.
        const ScopedEnvironment environment(
            stage.runEnvironment({feedbackText("Done", 1)}, false, {{"TMPDIR", temporary}}));
        ASSERT_EQ(tvx.program(kPackage, "board pass=\"phrase\"", nullptr, kPort, 1), 0) << errorDescription(tvx, 1);
    }
    // The quotes and the second equal sign must arrive as typed: tvx-cli may neither strip the
    // quotes nor split the line again.
    EXPECT_THAT(readLines(stage.callLog()),
                ::testing::Contains(std::string("openFile ") + kPackage + " board pass=\"phrase\""));
    EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
    std::filesystem::remove_all(temporary);
}

TEST(LibtvxTexts, BuffersReceiveAtMostSizeLessOneCharacters)
{
    StandInStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    // Before any run: idle, busy, no progress, no error.
    const Status before = statusOf(tvx);
    EXPECT_EQ(before.code, 0);
    EXPECT_EQ(before.state, 0);
    EXPECT_EQ(before.progress, 0.0);
    EXPECT_EQ(before.text, "Idle");
    EXPECT_EQ(before.busy, 1);

    // Filled with 'x' before the calls, so that a byte written past the given size shows up as a
    // changed 'x'.
    char text[8];
    int state = -1;
    double progress = -1;
    std::memset(text, 'x', sizeof(text));
    // Size 1 has room for the terminator and nothing else.
    EXPECT_EQ(tvx.getStatus(&state, &progress, text, 1), 0);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');

    std::memset(text, 'x', sizeof(text));
    // Four letters and the terminator fill size 5 exactly. With size 4 in the next call the last
    // letter is dropped, and the byte at index 4 stays untouched.
    tvx.getStatus(&state, &progress, text, 5);
    EXPECT_STREQ(text, "Idle");
    std::memset(text, 'x', sizeof(text));
    tvx.getProgressInfo(&state, &progress, text, 4);
    EXPECT_STREQ(text, "Idl");
    EXPECT_EQ(text[4], 'x');

    // Null pointers and sizes below 1 receive nothing; the codes still come back.
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(tvx.getStatus(nullptr, nullptr, text, 0), 0);
    EXPECT_EQ(tvx.getProgressInfo(nullptr, nullptr, text, -1), 0);
    EXPECT_EQ(tvx.getErrorDescription(0, text, 0), 0);
    EXPECT_EQ(tvx.getStatus(nullptr, nullptr, nullptr, 8), 0);
    EXPECT_EQ(tvx.getErrorDescription(0, nullptr, 8), 0);
    // Compares all 8 bytes, since a text filled with 'x' has no terminator to stop at.
    EXPECT_EQ(std::string(text, sizeof(text)), std::string(sizeof(text), 'x'));
}

TEST(LibtvxTexts, DescriptionsOfTheCodes)
{
    StandInStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    ASSERT_EQ(tvx.initialize(), 0);
    const ScopedEnvironment environment(stage.script({"out Unable to open port.", "exit 1"}));
    EXPECT_EQ(tvx.program(kPackage, "", nullptr, "COM3", 1), 1);
    char text[64];
    EXPECT_EQ(tvx.getErrorDescription(0, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "No error.");
    EXPECT_EQ(tvx.getErrorDescription(1, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Unable to open port.");
    EXPECT_EQ(tvx.getErrorDescription(2, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Unknown error.");
    EXPECT_EQ(tvx.getErrorDescription(5, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Unable to obtain error description.");
    EXPECT_EQ(tvx.getErrorDescription(-1, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Unable to obtain error description.");
    // A text of exactly size - 1 characters fits whole.
    char fits[21];
    tvx.getErrorDescription(1, fits, sizeof(fits));
    EXPECT_STREQ(fits, "Unable to open port.");
    char cut[20];
    // The text has 20 characters. Size 21 holds it with the terminator, while size 20 leaves room
    // for 19 and drops the full stop.
    tvx.getErrorDescription(1, cut, sizeof(cut));
    EXPECT_STREQ(cut, "Unable to open port");
}

TEST(LibtvxTexts, NullStringsAreEmpty)
{
    StandInStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    ASSERT_EQ(tvx.initialize(), 0);
    const std::string record = stage.directory() + "/record";
    const ScopedEnvironment environment(stage.script({"record " + record}));
    // The null passphrase adds no option, but the null port and package are still passed as empty
    // values, so the count of arguments stays the same as with an empty passphrase. The script
    // prints nothing and ends normally, which counts as done.
    EXPECT_EQ(tvx.program(nullptr, nullptr, nullptr, nullptr, 1), 0);
    const auto arguments = readLines(record + ".args");
    ASSERT_FALSE(arguments.empty());
    EXPECT_THAT(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                ElementsAre("load", "--port=", "--print-progress", ""));
}

} // namespace
