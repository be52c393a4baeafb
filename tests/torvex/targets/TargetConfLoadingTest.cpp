// Finding and running configuration files, scripts and shared-module functions.
#include "TargetConfTestSupport.h"

#include <gmock/gmock.h>

#include <lua.hpp>

#include <sstream>

using namespace targetconf;
using testing::AllOf;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

namespace {

// A configuration file that defines one chip `name` with the given extra Lua field assignments.
std::string chipFile(const std::string& name, const std::string& fields = "")
{
    // The fields are spliced in between newChip and addChip, so they can use the local c and must
    // be complete Lua statements. The name lands between single quotes and must not contain one.
    return "local M = {}\nfunction M.registerChips(db)\n local c = db:newChip()\n " + fields + "\n db:addChip('" + name +
           "', c)\nend\nreturn M\n";
}

std::vector<std::string> chipNames(TargetConfReader& reader)
{
    std::vector<std::string> names;
    // EXPECT is used because an ASSERT cannot return from a function that has a result. After a
    // failure the names gathered so far are returned.
    EXPECT_TRUE(reader.getChipDefList(names)) << reader.getLastError();
    return names;
}

std::string chipField(TargetConfReader& reader, const std::string& chip, const std::string& field)
{
    const auto json = parsed(chipJson(reader, chip));
    // The checks run from left to right, so a field is read as a text only once it is known to
    // exist and to be one. A number also gives "<absent>", which is why tests on numeric fields
    // read the parsed JSON themselves.
    if (!json.IsObject() || !json["chip"].HasMember(field.c_str()) || !json["chip"][field.c_str()].IsString())
        return "<absent>";
    return json["chip"][field.c_str()].GetString();
}

// The name must start with lower-case "targets_" and end in ".lua", and the entry must be a file.
// Of the six names here only targets_a.lua and the link pass.
TEST(TargetConfLoading, OnlyTargetsPrefixedLuaFilesAreRead)
{
    TempDir dir;
    dir.write("targets_a.lua", chipFile("a"));
    dir.write("Targets_A2.lua", chipFile("A2"));
    dir.write("targets_a.lua.bak", chipFile("bak"));
    dir.write("my_targets_a.lua", chipFile("my"));
    // This makes a directory whose own name fits the pattern. The chip 'dir' inside it must not
    // turn up.
    dir.write("targets_b.lua/init.lua", chipFile("dir"));
    dir.write("linked-target.txt", chipFile("linked"));
    // The link's name fits the pattern while the name of the file behind it does not, so finding
    // 'linked' shows that the link's own name decides and that links are followed.
    fs::create_symlink(dir.path() / "linked-target.txt", dir.path() / "targets_link.lua");

    auto reader = loadedReader({dir.path()});
    EXPECT_THAT(chipNames(*reader), UnorderedElementsAre("a", "linked"));
}

// One bad file does not make loadDefinitions fail: it returns true, and the failure is seen on
// standard error and in getLastError. A caller that looks at the result alone does not learn of
// it.
TEST(TargetConfLoading, FailingFileIsReportedAndTheOthersStillLoad)
{
    TempDir first;
    TempDir second;
    first.write("targets_bad.lua", "error('broken file')\n");
    second.write("targets_good.lua", chipFile("good"));

    // The reader is built by hand instead of through loadedReader, because the capture has to
    // begin before loadDefinitions runs.
    TargetConfReader reader({first.path(), second.path()}, binDir());
    testing::internal::CaptureStderr();
    const bool loaded = reader.loadDefinitions();
    const std::string errorOutput = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(loaded);
    EXPECT_THAT(errorOutput, AllOf(HasSubstr("Unable to read target files. "), HasSubstr("broken file")));
    // The text grows from the outside in: the general prefix, then the file's name without its
    // extension, then Lua's own error.
    EXPECT_THAT(reader.getLastError(),
                AllOf(testing::StartsWith("Unable to read target files. "),
                      HasSubstr("Failed to load config file 'targets_bad': "), HasSubstr("broken file")));
    EXPECT_THAT(chipNames(reader), UnorderedElementsAre("good"));
}

// What a target file or script prints is no output of the program that reads it; db:print alone writes
// to standard output (a program's reservation of standard output moves it to standard error).
TEST(TargetConfLoading, PrintAndIoWriteGoToStandardError)
{
    TempDir dir;
    // The two functions format differently. print puts tabs between its values and ends the line,
    // giving "printed\t7\tnil\n", while io.write adds nothing, giving "written8" and then the
    // newline passed to it.
    dir.write("targets_talk.lua", "print('printed', 7, nil)\nio.write('written', 8, '\\n')\n"
                                  "local M = {}\nfunction M.hello(db) db:print('db says') end\nreturn M\n");
    TargetConfReader reader({dir.path()}, binDir());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(reader.loadDefinitions());
    // Writing through io.output() reaches the default output handle directly, so it is not enough
    // to replace print and io.write: the default handle itself has to point to standard error.
    EXPECT_TRUE(reader.addDefinitions("print('from a script') io.output():write('default output\\n') return {}"));
    const std::string errorOutput = testing::internal::GetCapturedStderr();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errorOutput, "printed\t7\tnil\nwritten8\nfrom a script\ndefault output\n");
    // hello runs while the file is being loaded, so its line falls inside the capture.
    EXPECT_EQ(output, "db says\n");
}

// With no directories to search, loading still has to prepare db, as the script added afterwards
// relies on it.
TEST(TargetConfLoading, WithoutDirectoriesOnlyTheModuleRuns)
{
    TargetConfReader reader({}, binDir());
    ASSERT_TRUE(reader.loadDefinitions()) << reader.getLastError();
    EXPECT_TRUE(chipNames(reader).empty());
    ASSERT_TRUE(reader.addDefinitions(chipsScript(validChipLines("later")))) << reader.getLastError();
    EXPECT_THAT(chipNames(reader), UnorderedElementsAre("later"));
}

TEST(TargetConfLoading, MissingDirectoriesAndPlainFilesAreSkipped)
{
    TempDir dir;
    dir.write("targets_a.lua", chipFile("a"));
    const fs::path plainFile = dir.write("plain.txt", "not a directory");

    // The three unusable entries stand in front of the real directory, so a search that gave up at
    // the first of them would lose chip 'a'.
    auto reader = loadedReader({dir.path() / "missing", plainFile, "", dir.path()});
    EXPECT_THAT(chipNames(*reader), UnorderedElementsAre("a"));
}

// Files are found by name along the search path, where the user's directory comes first, so both
// listings lead to the user's file. If the shipped file ran as well, its later 'who' would replace
// the chip and origin would be 'shipped'.
TEST(TargetConfLoading, UserFileShadowsShippedFileOfTheSameName)
{
    TempDir user;
    TempDir shipped;
    // Both directories list the name, so the user's file is processed once per listing.
    user.write("targets_same.lua", chipFile("who", "calls = (calls or 0) + 1 c.origin = 'user' c.calls = calls"));
    shipped.write("targets_same.lua", chipFile("who", "c.origin = 'shipped'"));

    auto reader = loadedReader({user.path(), shipped.path()});
    const auto chip = parsed(chipJson(*reader, "who"));
    EXPECT_STREQ(chip["chip"]["origin"].GetString(), "user");
    // The file's calls variable is not local, so it outlives a run: the first run makes (nil or 0)
    // + 1 = 1 and the second 1 + 1 = 2. A file run once and then cached would leave 1.
    EXPECT_EQ(chip["chip"]["calls"].GetInt(), 2);
}

TEST(TargetConfLoading, FiveMembersRunInOrder)
{
    TempDir dir;
    // The functions share the local table order, and each appends its own name when called. The
    // last one stores the joined list in a chip, since only then is the sequence complete.
    dir.write("targets_order.lua", R"(
local order = {}
local M = {}
function M.addModule(db) order[#order + 1] = 'addModule' end
function M.hello(db) order[#order + 1] = 'hello' end
function M.init(db) order[#order + 1] = 'init' end
function M.registerChips(db) order[#order + 1] = 'registerChips' end
function M.registerTargets(db)
  order[#order + 1] = 'registerTargets'
  local c = db:newChip() c.order = table.concat(order, ',') db:addChip('order', c)
end
return M
)");
    auto reader = loadedReader({dir.path()});
    EXPECT_EQ(chipField(*reader, "order", "order"), "addModule,hello,init,registerChips,registerTargets");
}

// Chip X is defined nowhere, so adding the target is refused inside registerTargets. Each level on
// the way out puts its own context in front, and the anchors at both ends check that nothing
// stands before the first prefix or after the original reason.
TEST(TargetConfLoading, FailureDeepInAFileArrivesAsOneWrappedChain)
{
    TempDir dir;
    dir.write("targets_t.lua", "local M = {}\nfunction M.registerTargets(db)\n" + validTargetLines("t", "X") +
                                   "end\nreturn M\n");
    TargetConfReader reader({dir.path()}, binDir());
    // The failure is expected, so its report is captured and dropped to keep it out of the test
    // output.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(reader.loadDefinitions());
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(reader.getLastError(),
                ContainsRegex("^Unable to read target files\\. .*Failed to process config file 'targets_t': "
                              ".*Error calling module\\.registerTargets\\(\\): .*Chip X not defined\\.$"));
}

TEST(TargetConfLoading, TargetUsesChipOfAnEarlierFile)
{
    TempDir chips;
    TempDir targets;
    chips.write("targets_chips.lua", "local M = {}\nfunction M.registerChips(db)\n" + validChipLines("c1") +
                                         "end\nreturn M\n");
    targets.write("targets_targets.lua", "local M = {}\nfunction M.registerTargets(db)\n" +
                                             validTargetLines("t1", "c1") + "end\nreturn M\n");
    // The order of the directories matters: a target is refused unless its chip is already
    // recorded, so the directory with the chip comes first.
    auto reader = loadedReader({chips.path(), targets.path()});
    EXPECT_STREQ(parsed(targetJson(*reader, "t1"))["chip_id"].GetString(), "c1");
}

// When a file returns nothing, Lua's require gives true in its place. The file itself therefore
// loads, and the failure comes later, when a member of that boolean is looked up.
TEST(TargetConfLoading, FileReturningNothingFailsAtTheFirstMemberAccess)
{
    TempDir dir;
    dir.write("targets_none.lua", "x = 1\n");
    dir.write("targets_empty.lua", "return {}\n");
    TargetConfReader reader({dir.path()}, binDir());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(reader.loadDefinitions());
    const std::string errorOutput = testing::internal::GetCapturedStderr();
    // The empty table is accepted: the one reported failure is the file without a table.
    EXPECT_THAT(errorOutput, AllOf(HasSubstr("Failed to process config file 'targets_none': "),
                                   HasSubstr("attempt to index a boolean value"),
                                   testing::Not(HasSubstr("targets_empty"))));
}

// A file in `dir` that registers shared module `name` whose code is `code`.
std::string moduleFile(const std::string& name, const std::string& code)
{
    // The code is placed in a long bracket with two equal signs, so quotes, line breaks and plain
    // double brackets in it need no escaping. The one thing it must not contain is the closing
    // sequence itself.
    return "local M = {}\nfunction M.addModule(db)\n db:addModule('" + name + "', [==[\n" + code +
           "\n]==])\nend\nreturn M\n";
}

// defineOrigin stores the _originPath it sees, so a chip reveals which directory the module
// believes it came from. deep fails two calls further down, to give errors a nested origin, and
// version is a member that is not a function, for the refusal cases.
const char* kToolsModule = R"(
local tools = { version = 1 }
function tools.defineOrigin(db, args)
  local c = db:newChip() c.origin = _originPath c.label = args.label db:addChip(args.chip, c)
end
local function innermost() error('deep failure') end
function tools.deep(db, args) local function middle() innermost() end middle() end
return tools
)";

// Three routes lead to the same module: a call by its dotted name from C++, db.tools inside a
// script, and the global modules.tools. Each has to show the directory of the file that registered
// it, not that of the caller.
TEST(TargetConfLoading, SharedModuleKnowsItsOriginAndIsReachableEverywhere)
{
    TempDir dir;
    dir.write("targets_tools.lua", moduleFile("tools", kToolsModule));
    auto reader = loadedReader({dir.path()});

    // The part before the dot names the module and the part after it the function. The pairs
    // arrive as the args table, so args.chip is "viaCall" and args.label is "L1".
    ASSERT_TRUE(reader->addDefinitions("tools.defineOrigin", {{"chip", "viaCall"}, {"label", "L1"}}))
        << reader->getLastError();
    EXPECT_EQ(chipField(*reader, "viaCall", "origin"), dir.path().string());
    EXPECT_EQ(chipField(*reader, "viaCall", "label"), "L1");

    // The function is called with a dot and an explicit db, because db is its first parameter. A
    // colon would pass the tools table there instead.
    ASSERT_TRUE(reader->addDefinitions(chipsScript("db.tools.defineOrigin(db, {chip = 'viaDb'}) "
                                                   "local c = db:newChip() c.origin = modules.tools._originPath "
                                                   "db:addChip('viaGlobal', c)")))
        << reader->getLastError();
    EXPECT_EQ(chipField(*reader, "viaDb", "origin"), dir.path().string());
    EXPECT_EQ(chipField(*reader, "viaGlobal", "origin"), dir.path().string());
}

// The same text registers a module when it is read from a file. From a script the addModule step
// fails, and the call that follows shows that no half-registered module was left behind.
TEST(TargetConfLoading, ScriptTextCannotRegisterASharedModule)
{
    auto reader = loadedReader();
    EXPECT_FALSE(reader->addDefinitions(moduleFile("tools", kToolsModule)));
    EXPECT_THAT(reader->getLastError(),
                ContainsRegex("^Unable to process script\\. .*Failed to process script: .*Error calling "
                              "module\\.addModule\\(\\): "));
    EXPECT_FALSE(reader->addDefinitions("tools.defineOrigin", {{"chip", "x"}}));
    EXPECT_THAT(reader->getLastError(), HasSubstr("Module 'tools' not found in loaded modules"));
}

// The later registration has to replace the whole entry. Version 2 together with the second
// directory shows that code and origin change as a pair.
TEST(TargetConfLoading, SharedModuleRegisteredTwiceKeepsTheSecond)
{
    TempDir first;
    TempDir second;
    first.write("targets_one.lua", moduleFile("shared", "return { version = 1 }"));
    second.write("targets_two.lua", moduleFile("shared", "return { version = 2 }"));
    auto reader = loadedReader({first.path(), second.path()});
    ASSERT_TRUE(reader->addDefinitions(chipsScript("local c = db:newChip() c.version = db.shared.version "
                                                   "c.origin = modules.shared._originPath db:addChip('v', c)")))
        << reader->getLastError();
    const auto chip = parsed(chipJson(*reader, "v"));
    EXPECT_EQ(chip["chip"]["version"].GetInt(), 2);
    EXPECT_EQ(chipField(*reader, "v", "origin"), second.path().string());
}

TEST(TargetConfLoading, ErrorDeepInASharedModuleIsOneTextAndTheReaderStaysUsable)
{
    TempDir dir;
    dir.write("targets_tools.lua", moduleFile("tools", kToolsModule));
    auto reader = loadedReader({dir.path()});
    // Taken before the failures and compared after them: a value left on the Lua stack by either
    // error path would show up as a greater depth.
    const int depth = reader->luaStackDepth();

    EXPECT_FALSE(reader->addDefinitions("tools.deep", {}));
    // The prefix "tools:" and a line number come from Lua, which knows the chunk by the module's
    // name. The closing anchor rules out a traceback after the message.
    EXPECT_THAT(reader->getLastError(), ContainsRegex("^Unable to call function \\(tools\\.deep\\)\\. tools:[0-9]+: deep failure$"));

    // The same error now passes through a script, so it also gains the registerChips context,
    // while the innermost text stays as it was.
    EXPECT_FALSE(reader->addDefinitions(chipsScript("db.tools.deep(db, {})")));
    EXPECT_THAT(reader->getLastError(),
                ContainsRegex("Failed to process script: .*Error calling module\\.registerChips\\(\\): "
                              "tools:[0-9]+: deep failure$"));

    EXPECT_EQ(reader->luaStackDepth(), depth);
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("after")))) << reader->getLastError();
    EXPECT_THAT(chipNames(*reader), UnorderedElementsAre("after"));
}

// The expected error is only the end of the message. The test checks the start, which repeats the
// function's name, by itself.
struct CallCase
{
    const char* function;
    const char* expectedError;
};

TEST(TargetConfLoading, CallConfigFunctionRefusals)
{
    TempDir dir;
    dir.write("targets_tools.lua", moduleFile("tools", kToolsModule));
    auto reader = loadedReader({dir.path()});
    // answer and plainFailure are globals, so they remain after the script returns and can be
    // looked up by name later. Level 0 in the error call keeps Lua from adding a position to the
    // text.
    ASSERT_TRUE(reader->addDefinitions("answer = 42 function plainFailure(db, args) error('as written', 0) end "
                                       "return {}"))
        << reader->getLastError();

    const CallCase cases[] = {
        {"nomod.fn", "Module 'nomod' not found in loaded modules"},
        {"tools.missing", "Function 'missing' not found in module 'tools'"},
        {"tools.version", "'tools.version' is not a function"},
        {"noSuchGlobal", "Function 'noSuchGlobal' not found in global scope"},
        {"answer", "'answer' is not a function"},
    };
    for (const auto& call : cases)
    {
        EXPECT_FALSE(reader->addDefinitions(call.function, {}));
        EXPECT_THAT(reader->getLastError(),
                    AllOf(testing::StartsWith("Unable to call function (" + std::string(call.function) + "). "),
                          testing::EndsWith(call.expectedError)));
    }
    // The called function's own error text passes through with nothing added in front.
    EXPECT_FALSE(reader->addDefinitions("plainFailure", {}));
    EXPECT_EQ(reader->getLastError(), "Unable to call function (plainFailure). as written");
}

// The first text never runs, as it does not compile. The second compiles and fails while running.
// The two stages have different messages, and in both Lua names the chunk "script".
TEST(TargetConfLoading, ScriptCompileAndRunFailures)
{
    auto reader = loadedReader();
    EXPECT_FALSE(reader->addDefinitions("return {"));
    EXPECT_THAT(reader->getLastError(), ContainsRegex("^Unable to process script\\. .*Failed to compile script: script:"));

    EXPECT_FALSE(reader->addDefinitions("error('while running')"));
    EXPECT_THAT(reader->getLastError(), ContainsRegex("Failed to execute script: script:1: while running$"));
}

TEST(TargetConfLoading, PrecompiledScriptIsRefused)
{
    // Bytecode is not checked by the interpreter, so a script must be source text.
    lua_State* state = luaL_newstate();
    // The compiled function stays on top of the stack, which is where lua_dump takes it from.
    ASSERT_EQ(luaL_loadstring(state, "return {}"), LUA_OK);
    std::string bytecode;
    lua_dump(
        state,
        [](lua_State*, const void* bytes, size_t size, void* out) {
            // Lua may hand over the bytecode in several pieces, so each is appended. Returning 0
            // tells it to go on, and any other value would stop the dump.
            static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
            return 0;
        },
        &bytecode, 1);
    lua_close(state);

    auto reader = loadedReader();
    EXPECT_FALSE(reader->addDefinitions(bytecode));
    // The refusal happens at compile time, before any of the bytecode could run.
    EXPECT_THAT(reader->getLastError(), AllOf(HasSubstr("Failed to compile script: "), HasSubstr("binary chunk")));
}

// The expression has to give a text, because chipField reports any other type as "<absent>". That
// is why the arithmetic row is wrapped in tostring.
struct FormatCase
{
    const char* expression;
    const char* expected;
};

// A name missing from the table leaves its placeholder as it stands, and nil, false or an empty
// table leave the whole text alone. Width and precision follow the name: 2.5 with 6.2f becomes "
// 2.50", and 'a' with -3s becomes "a  ". With a number on the left the operator is still a
// remainder, so 10 % '4' is 2.
TEST(TargetConfLoading, PercentOperatorOnTexts)
{
    const FormatCase cases[] = {
        {"'%(n)d items' % {n = 2}", "2 items"},
        {"'%(x)s stays, %(n)s' % {n = 'n'}", "%(x)s stays, n"},
        {"'%(v)6.2f|%(w)-3s|' % {v = 2.5, w = 'a'}", "  2.50|a  |"},
        {"'%d-%d' % {1, 2}", "1-2"},
        {"'%s+%s' % {[1] = 'a', [2] = 'b'}", "a+b"},
        {"'kept %d' % nil", "kept %d"},
        {"'kept %d' % false", "kept %d"},
        {"'kept %d' % {}", "kept %d"},
        {"'value %s' % 'x'", "value x"},
        {"'n=%03d' % 7", "n=007"},
        {"tostring(10 % '4')", "2"},
    };
    auto reader = loadedReader();
    // One script evaluates every row and stores the results in fields r0, r1 and so on of a single
    // chip. An error in one expression therefore fails the whole script, not just its row.
    std::string body = "local c = db:newChip()\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        body += "c.r" + std::to_string(i) + " = " + cases[i].expression + "\n";
    ASSERT_TRUE(reader->addDefinitions(chipsScript(body + "db:addChip('f', c)"))) << reader->getLastError();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(chipField(*reader, "f", "r" + std::to_string(i)), cases[i].expected) << cases[i].expression;

    // The table holds both a positional value and a named one, and this is refused rather than
    // having one of them ignored.
    EXPECT_FALSE(reader->addDefinitions("local s = '%d' % {1, x = 2} return {}"));
    EXPECT_THAT(reader->getLastError(),
                HasSubstr("Cannot mix named placeholders and positional arguments in the same format string"));
}

// Restores the working directory at the end of the scope.
class ScopedWorkingDirectory
{
public:
    // The old directory is saved in the initialiser list, which runs before the body changes it.
    explicit ScopedWorkingDirectory(const fs::path& directory) : mOld(fs::current_path()) { fs::current_path(directory); }
    ~ScopedWorkingDirectory() { fs::current_path(mOld); }

private:
    fs::path mOld;
};

TEST(TargetConfLoading, SearchPathsHoldNoWorkingDirectoryEntry)
{
    TempDir dir;
    auto reader = loadedReader({dir.path()});
    ASSERT_TRUE(reader->addDefinitions(chipsScript("local c = db:newChip() c.path = package.path "
                                                   "c.cpath = package.cpath db:addChip('paths', c)")))
        << reader->getLastError();
    // A relative entry such as "./?.lua", which Lua's default path contains, would let the
    // directory a program is started from supply modules.
    for (const char* field : {"path", "cpath"})
    {
        const std::string searchPath = chipField(*reader, "paths", field);
        std::istringstream entries(searchPath);
        for (std::string entry; std::getline(entries, entry, ';');)
            EXPECT_EQ(entry.front(), '/') << field << " entry " << entry;
    }
    // The collected directory and the library directory are expected as the last entry of their
    // path.
    EXPECT_THAT(chipField(*reader, "paths", "path"), testing::EndsWith(";" + dir.path().string() + "/?.lua"));
    EXPECT_THAT(chipField(*reader, "paths", "cpath"), testing::EndsWith(";" + binDir().string() + "/libKx?.so"));
}

TEST(TargetConfLoading, FileInTheWorkingDirectoryDoesNotReplaceTheCollectedOne)
{
    TempDir collected;
    TempDir workingDirectory;
    collected.write("targets_a.lua", chipFile("a", "c.origin = 'collected'"));
    workingDirectory.write("targets_a.lua", chipFile("a", "c.origin = 'working directory'"));

    // Declared after the temporary directories, so it is destroyed first and the process has left
    // workingDirectory before that object goes away.
    ScopedWorkingDirectory inWorkingDirectory(workingDirectory.path());
    auto reader = loadedReader({collected.path()});
    EXPECT_EQ(chipField(*reader, "a", "origin"), "collected");
}

} // namespace
