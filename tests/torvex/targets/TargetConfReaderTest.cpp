// The reader's own operations: getter failures, getDefaultGlobals, getTargetArch, a failed start.
#include "TargetConfTestSupport.h"

#include <gmock/gmock.h>

#include <list>

using namespace targetconf;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

namespace {

// The chip "results" of a script whose lines `calls` store getDefaultGlobals outcomes in its fields c.*:
// the answer, or the error text of a refused call. `valid` holds an acceptable chip text.
void defaultGlobalsOutcomes(const std::string& calls, rapidjson::Document& results)
{
    auto reader = loadedReader();
    const std::string validChip = R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2}}})";
    // pcall turns a raised error into a plain value: `text` is the first result on success and the
    // message on failure, so either one lands in the same field and travels out through the chip's
    // JSON. A nil outcome would leave its field out, and looking it up in `results` would then
    // trip rapidjson's assertion. The JSON fits in a single-quoted Lua literal because it holds no
    // single quote or backslash.
    ASSERT_TRUE(reader->addDefinitions(chipsScript(
        "local valid = '" + validChip + "'\n"
        "local function outcome(...) local ok, text = pcall(getDefaultGlobals, ...) return text end\n"
        "local c = db:newChip()\n" + calls + "db:addChip('results', c)")))
        << reader->getLastError();
    results = parsed(chipJson(*reader, "results"));
}

TEST(TargetConfReader, UnknownNamesFailWithTheGetterText)
{
    auto reader = loadedReader();
    // The marker shows that a failed getter leaves the caller's output alone; both failing calls
    // below share it.
    std::string json = "untouched";
    EXPECT_FALSE(reader->getTargetDef("X", json));
    EXPECT_EQ(reader->getLastError(),
              "Unable to get target configuration. Called getter getTargetDef for key X but did not get a string.");
    EXPECT_FALSE(reader->getChipDef("Y", json));
    EXPECT_EQ(reader->getLastError(), "Unable to get chip config. Called getter getChipDef for key Y but did not get a string.");
    EXPECT_EQ(json, "untouched");
}

TEST(TargetConfReader, ListsComeBackIntoVectorsAndLists)
{
    auto reader = loadedReader();
    // Both snippets declare `local chip` in one function body. Lua lets the second shadow the
    // first, so snippets can be joined freely as long as each registers its chip before the next
    // begins.
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("c1") + validChipLines("c2"))));
    ASSERT_TRUE(reader->addDefinitions(targetsScript(validTargetLines("t1", "c1") + validTargetLines("t2", "c2"))));

    // The entry already present must survive: the getter appends to the container instead of
    // replacing its content. The matchers ignore order, so callers should not read a sequence into
    // the list.
    std::vector<std::string> chips{"kept"};
    ASSERT_TRUE(reader->getChipDefList(chips));
    EXPECT_THAT(chips, UnorderedElementsAre("kept", "c1", "c2"));
    std::list<std::string> targets;
    ASSERT_TRUE(reader->getTargetDefList(targets));
    EXPECT_THAT(targets, UnorderedElementsAre("t1", "t2"));
    std::list<std::string> chipList;
    ASSERT_TRUE(reader->getChipDefList(chipList));
    EXPECT_THAT(chipList, UnorderedElementsAre("c1", "c2"));
    std::vector<std::string> targetVector;
    ASSERT_TRUE(reader->getTargetDefList(targetVector));
    EXPECT_THAT(targetVector, UnorderedElementsAre("t1", "t2"));
}

TEST(TargetConfReader, GetDefaultGlobalsChecksItsArgumentsAndTheChip)
{
    rapidjson::Document results;
    // The helper's ASSERT_* leave the helper alone, not this test. Without this wrapper a failed
    // script would let the lookups below run on an empty document.
    ASSERT_NO_FATAL_FAILURE(defaultGlobalsOutcomes(
        "c.twoArguments = outcome('xbl', 1)\n"
        "c.fourArguments = outcome('xbl', 1, valid, 4)\n"
        "c.invalidChip = outcome('xbl', nil, '{\"chip\":{}}')\n"
        "c.notJson = outcome('xbl', 1, 'nope')\n"
        "c.idNotText = outcome({}, 1, valid)\n"
        "c.modeNotNumber = outcome('xbl', 'fast', valid)\n"
        "c.nilMode = outcome('xbl', nil, valid)\n"
        "c.numericTextMode = outcome('other', '3', valid)\n",
        results));
    const auto& chip = results["chip"];
    EXPECT_STREQ(chip["twoArguments"].GetString(), "Expecting three arguments.");
    EXPECT_STREQ(chip["fourArguments"].GetString(), "Expecting three arguments.");
    EXPECT_STREQ(chip["invalidChip"].GetString(), "Unable to construct chip from JSON definition. Architecture undefined.");
    EXPECT_STREQ(chip["notJson"].GetString(), "Unable to construct chip from JSON definition. JSON parse error.");
    // "bad argument #n" is the wording of Lua's own argument checks. Matching just that part shows
    // which argument was refused without tying the test to the rest of the sentence.
    EXPECT_THAT(chip["idNotText"].GetString(), HasSubstr("bad argument #1"));
    EXPECT_THAT(chip["modeNotNumber"].GetString(), HasSubstr("bad argument #2"));
    // An explicit nil still counts as an argument, so outcome('xbl', nil, valid) passes three and
    // is accepted, whereas twoArguments really passes two. The mode may also be text that reads as
    // a number: '3' passes, 'fast' does not.
    EXPECT_STREQ(chip["nilMode"].GetString(), "{}");
    EXPECT_STREQ(chip["numericTextMode"].GetString(), "{}");
}

// A chip text already accepted is not read again; every other text still is, however often it comes.
TEST(TargetConfReader, GetDefaultGlobalsAnswersARepeatedChipAsTheFirstTime)
{
    rapidjson::Document results;
    // The parentheses around gsub cut its two results down to the string. Without them the
    // replacement count, 1, would arrive as a fourth argument and the call would fail on the
    // argument count instead. The replacement turns "c28x" into "c28x"x", whose stray quote breaks
    // the JSON although the text begins exactly like the accepted one.
    ASSERT_NO_FATAL_FAILURE(defaultGlobalsOutcomes(
        "c.first = outcome('xbl', 1, valid)\n"
        "c.again = outcome('xbl', 1, valid)\n"
        "c.invalid = outcome('xbl', 1, '{\"chip\":{}}')\n"
        "c.invalidAgain = outcome('xbl', 1, '{\"chip\":{}}')\n"
        "c.changed = outcome('xbl', 1, (valid:gsub('c28x', 'c28x\"x')))\n"
        "c.last = outcome('xbl', 1, valid)\n",
        results));
    const auto& chip = results["chip"];
    EXPECT_STREQ(chip["first"].GetString(), "{}");
    EXPECT_STREQ(chip["again"].GetString(), "{}");
    EXPECT_STREQ(chip["invalid"].GetString(), "Unable to construct chip from JSON definition. Architecture undefined.");
    EXPECT_STREQ(chip["invalidAgain"].GetString(), "Unable to construct chip from JSON definition. Architecture undefined.");
    EXPECT_STREQ(chip["changed"].GetString(), "Unable to construct chip from JSON definition. JSON parse error.");
    // The accepted text must still be answered after other texts were refused in between, so a
    // refusal may not stick to later calls.
    EXPECT_STREQ(chip["last"].GetString(), "{}");
}

TEST(TargetConfReader, TargetArchFollowsTheTargetsChip)
{
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("bytes", 1) + validChipLines("words", 2))));
    ASSERT_TRUE(reader->addDefinitions(targetsScript(validTargetLines("b", "bytes") + validTargetLines("w", "words"))));

    bool littleEndian = false;
    bool lauIsByte = false;
    ASSERT_TRUE(reader->getTargetArch("b", littleEndian, lauIsByte)) << reader->getLastError();
    EXPECT_TRUE(littleEndian);
    EXPECT_TRUE(lauIsByte);
    // Both flags are reused from the first call on purpose. lauIsByte is still true here, so the
    // false expected below proves that the reader writes the flag in both directions and does not
    // merely set it.
    ASSERT_TRUE(reader->getTargetArch("w", littleEndian, lauIsByte)) << reader->getLastError();
    EXPECT_TRUE(littleEndian);
    EXPECT_FALSE(lauIsByte);
}

// One row: the target name to ask for, the script that prepares it, and the exact error text
// expected.
struct ArchFailure
{
    const char* name;
    const char* lua; // registerTargets body that stores target 't'; chips 'c' (valid) and 'bad' exist
    const char* message;
};

class TargetArchFailureTest : public testing::TestWithParam<ArchFailure>
{
};

TEST_P(TargetArchFailureTest, FailureNamesTheReason)
{
    auto reader = loadedReader();
    // Chip 'bad' is registered without an architecture. The last chip is valid but stored under
    // the number 5, so the row using newTarget(5) refers to a chip that exists and its message is
    // about the type of the name, not about a missing chip.
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("c") + "db:addChip('bad', db:newChip()) "
                                                   "local n = db:newChip() n:setArchitecture('c28x', 1, true) "
                                                   "db:addChip(5, n)")));
    // Registration has to succeed in all rows, the empty script included; the fault may surface
    // only in getTargetArch.
    ASSERT_TRUE(reader->addDefinitions(targetsScript(GetParam().lua))) << reader->getLastError();
    bool littleEndian = false;
    bool lauIsByte = false;
    EXPECT_FALSE(reader->getTargetArch(GetParam().name, littleEndian, lauIsByte));
    EXPECT_EQ(reader->getLastError(), GetParam().message);
}

// Two rows bend the generated JSON. Replacing `_params` with {'loaders'} leaves the chip name out
// of it. Calling encode_invalid_numbers(true) lets cjson write the NaN from 0/0 instead of raising
// an error, which yields text that the JSON parser rejects. Each row runs with a fresh reader, so
// the changed cjson setting does not reach the others.
const ArchFailure kArchFailures[] = {
    {"unknown", "", "Target does not exist."},
    {"t",
     "local t = db:newTarget('c') t:addTopLevelLoader(db:newLoader('x')) t._params = {'loaders'} db:addTarget('t', t)",
     "Target JSON does not specify chip name."},
    {"t", "local t = db:newTarget(5) t:addTopLevelLoader(db:newLoader('x')) db:addTarget('t', t)",
     "Invalid value for chip (expecting string)."},
    // A target with an empty loader list never asks for default globals, so its chip went unchecked.
    {"t", "local t = db:newTarget('bad') t.loaders = {} db:addTarget('t', t)",
     "Unable to construct chip from JSON definition. Architecture undefined."},
    {"t",
     "require('cjson').encode_invalid_numbers(true) local t = db:newTarget('c') t:addGlobalData('x', 0/0) "
     "t:addTopLevelLoader(db:newLoader('x')) db:addTarget('t', t)",
     "Unable to parse generated JSON."},
};

INSTANTIATE_TEST_SUITE_P(Messages, TargetArchFailureTest, testing::ValuesIn(kArchFailures));

// The module needs cjson; with the interpreter's default C path pointed away from the system copy, only the
// module directory can supply it.
TEST(TargetConfReader, CjsonIsFoundInTheModuleDirectory)
{
    // Lua reads this variable when it sets up its package library, so it must be set before the
    // reader is created. The value has no ";;", which would have put the default path back in.
    ScopedEnv cpath("LUA_CPATH_5_4", "/nonexistent/?.so");
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("c")))) << reader->getLastError();
}

TEST(TargetConfReader, AfterAFailedStartEveryOperationFindsNoModule)
{
    ScopedEnv cpath("LUA_CPATH_5_4", "/nonexistent/?.so");
    TempDir emptyModuleDirectory;
    // The module directory is empty and the C path leads nowhere, so neither place can supply
    // cjson and the start fails.
    TargetConfReader reader({}, emptyModuleDirectory.path());
    EXPECT_FALSE(reader.loadDefinitions());
    EXPECT_THAT(reader.getLastError(), testing::StartsWith("Unable to run script. Lua execution error: "));
    EXPECT_THAT(reader.getLastError(), HasSubstr("module 'cjson' not found"));

    std::vector<std::string> names;
    std::string json;
    bool littleEndian = false;
    bool lauIsByte = false;
    EXPECT_FALSE(reader.addDefinitions("return {}"));
    EXPECT_EQ(reader.getLastError(), "Unable to process script. Module not found.");
    EXPECT_FALSE(reader.addDefinitions("f", {{"a", "b"}}));
    EXPECT_EQ(reader.getLastError(), "Unable to call function (f). Module not found.");
    EXPECT_FALSE(reader.getChipDefList(names));
    EXPECT_EQ(reader.getLastError(), "Unable to read chip list. Module not found.");
    EXPECT_FALSE(reader.getTargetDefList(names));
    EXPECT_EQ(reader.getLastError(), "Unable to read target list. Module not found.");
    EXPECT_FALSE(reader.getChipDef("c", json));
    EXPECT_EQ(reader.getLastError(), "Unable to get chip config. Module not found.");
    EXPECT_FALSE(reader.getTargetDef("t", json));
    EXPECT_EQ(reader.getLastError(), "Unable to get target configuration. Module not found.");
    // getTargetArch is the exception here: it gives the same text as for an unknown target and
    // does not mention the module.
    EXPECT_FALSE(reader.getTargetArch("t", littleEndian, lauIsByte));
    EXPECT_EQ(reader.getLastError(), "Target does not exist.");
}

TEST(TargetConfReader, BeforeLoadingThereIsNoModule)
{
    // The module directory is the real one, so the error comes from the skipped loadDefinitions
    // call: constructing a reader does not load the module by itself.
    TargetConfReader reader({}, binDir());
    std::vector<std::string> names;
    EXPECT_FALSE(reader.getChipDefList(names));
    EXPECT_EQ(reader.getLastError(), "Unable to read chip list. Module not found.");
}

TEST(TargetConfReader, FailingCallsLeaveTheStackBalanced)
{
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("c"))));
    // The baseline is taken after a successful registration. The loop makes 4 failing calls 1000
    // times, so a single slot leaked by each would leave the depth 4000 too high.
    const int depth = reader->luaStackDepth();
    std::string json;
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_FALSE(reader->getTargetDef("missing", json));
        ASSERT_FALSE(reader->getChipDef("missing", json));
        ASSERT_FALSE(reader->addDefinitions("error('x')"));
        ASSERT_FALSE(reader->addDefinitions("nomod.fn", {}));
    }
    EXPECT_EQ(reader->luaStackDepth(), depth);

    // A chip registered under a table key makes the chip list hold something that is no text.
    ASSERT_TRUE(reader->addDefinitions(chipsScript("db:addChip({}, db:newChip())")));
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(reader->getChipDefList(names));
    EXPECT_EQ(reader->getLastError(), "Unable to read chip list. Called getter getChipDefList but did not get a string vector.");
    // The valid chip 'c' is registered too, yet nothing of it may reach the caller: a list that
    // fails on one entry delivers no partial result.
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(reader->luaStackDepth(), depth);
}

} // namespace

namespace {

// A key planted where Lua's error text quotes the failing line.
const std::string kPlanted = "PLANTED5EC12E7KEY";

// `what` becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. `lines` is a std::string because it is assembled from kPlanted at run time.
struct PlantedKeyCase
{
    const char* what;
    std::string lines;
};

class PlantedKeyTest : public testing::TestWithParam<PlantedKeyCase>
{
};

TEST_P(PlantedKeyTest, ErrorTextShowsRedactedInsteadOfTheKey)
{
    auto reader = loadedReader();
    ASSERT_FALSE(reader->addDefinitions(targetsScript("local target = db:newTarget('C')\n" + GetParam().lines)));
    EXPECT_THAT(reader->getLastError(), HasSubstr("<redacted>"));
    EXPECT_THAT(reader->getLastError(), testing::Not(HasSubstr(kPlanted)));
    // Searching for the whole key would miss a text in which just part of it was replaced, so an
    // inner piece is checked as well.
    EXPECT_THAT(reader->getLastError(), testing::Not(HasSubstr("5EC12E7")));
}

// The rows differ in how the key gets into Lua's message. RunTime indexes an undefined global,
// whose name Lua quotes. ContinuationLine puts the key one line below the call that names
// 'enckeys', and in LaterLineQuotesTheName the failing line names no key field at all, so looking
// at the failing line alone is not enough. kPlanted must stay defined above this table, since both
// are initialised in order of definition.
const PlantedKeyCase kPlantedKeys[] = {
    {"UnfinishedString", "target:addGlobalData(\"sigkey\", \"" + kPlanted + ")\n"},
    {"MalformedNumber", "target:addGlobalData(\"enckeys\", {0x" + kPlanted + "})\n"},
    {"TwoNames", "target:addGlobalData(\"sigkey\", " + kPlanted + " " + kPlanted + ")\n"},
    {"SingleQuotes", "target:addGlobalData('sigkey', '" + kPlanted + ")\n"},
    {"RunTime", "target:addGlobalData(\"enckeys\", " + kPlanted + ".x)\n"},
    {"ContinuationLine", "target:addGlobalData(\"enckeys\", {0x11,\n  0x" + kPlanted + "})\n"},
    {"LaterLineQuotesTheName", "target:addGlobalData(\"sigkey\", " + kPlanted + ")\nlocal x = " + kPlanted + ".y\n"},
};

// The same lines in a target file: its error goes to standard error, and the key must not.
TEST_P(PlantedKeyTest, FileErrorShowsRedactedInsteadOfTheKey)
{
    TempDir dir;
    dir.write("targets_keyed.lua", targetsScript("local target = db:newTarget('C')\n" + GetParam().lines));
    TargetConfReader reader({dir.path()}, binDir());
    // The capture lasts until GetCapturedStderr, so the check in between is an EXPECT: an ASSERT
    // returning early would leave standard error redirected for later tests.
    testing::internal::CaptureStderr();
    // Unlike addDefinitions, which returns false for the same script, loading still succeeds when
    // one file is faulty; the error is merely reported.
    EXPECT_TRUE(reader.loadDefinitions());
    const std::string errorOutput = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errorOutput, testing::StartsWith("Unable to read target files. "));
    EXPECT_THAT(errorOutput, HasSubstr("<redacted>"));
    EXPECT_THAT(errorOutput, testing::Not(HasSubstr("5EC12E7")));
    // Exact equality also rules out any further output, such as a second, unredacted copy of the
    // message.
    EXPECT_EQ(errorOutput, reader.getLastError() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, PlantedKeyTest, testing::ValuesIn(kPlantedKeys),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(TargetConfReader, ErrorsOfLinesWithoutSecretsKeepTheirText)
{
    auto reader = loadedReader();
    ASSERT_FALSE(reader->addDefinitions(
        targetsScript("local target = db:newTarget('C')\ntarget:addGlobalData(\"sigkey\", \"k\")\nlocal x = \"unfinished\n")));
    EXPECT_THAT(reader->getLastError(), HasSubstr("script:5: unfinished string near '\"unfinished'"));

    TempDir dir;
    dir.write("targets_keyed.lua",
              targetsScript("local target = db:newTarget('C')\ntarget:addGlobalData(\"sigkey\", \"k\")\nlocal x = \"unfinished\n"));
    TargetConfReader fileReader({dir.path()}, binDir());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(fileReader.loadDefinitions());
    // The secret here is the single letter "k", which also occurs in "targets_keyed.lua". Blindly
    // replacing each occurrence would damage the file name, so this match requires it to stay
    // whole.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("targets_keyed.lua:5: unfinished string near '\"unfinished'"));
}

} // namespace
