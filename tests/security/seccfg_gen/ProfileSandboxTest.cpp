// Profiles may come from outside: they run as text, in an environment without files, processes, native code
// or other chunks, and within a budget of instructions and memory.
#include "GeneratorFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Gives each test a file path that must not come into being, and a check that the generator
// survived. The path is fixed for the process, so the file is removed both before and after each
// test.
class ProfileSandbox : public GeneratorTest, public ::testing::Test
{
protected:
    ProfileSandbox()
    {
        // The process id keeps test programs running at the same time from seeing each other's
        // marker.
        marker = fs::temp_directory_path() / ("tvx-profile-marker-" + std::to_string(::getpid()));
        // Clears a marker left by an earlier run, which would look like an escape. Removing a file
        // that does not exist is no error.
        fs::remove(marker);
    }
    ~ProfileSandbox() override { fs::remove(marker); }

    // After every refused profile the generator must still work.
    void expectStillWorking()
    {
        // False is the normal result of a good profile in this build, so the message in the next
        // check is what tells success from a generator that was damaged.
        EXPECT_FALSE(generator.generateFromScript(flatProfile()));
        EXPECT_EQ(withoutPosition(generator.getLastError()), kChecksPassed);
        EXPECT_EQ(generator.engine().stackDepth(), 0);
    }

    // Target of the snippets that try to create a file; its absence afterwards shows that they had
    // no effect. The missing-file test uses it as a path where nothing exists.
    fs::path marker;
};

TEST_F(ProfileSandbox, EscapesFailClearlyAndTouchNothing)
{
    const std::string path = marker.string();
    const struct
    {
        std::string code;
        std::string reason;
    } cases[] = {
        {"os.execute('touch " + path + "')", "attempt to index a nil value (global 'os')"},
        {"io.open('" + path + "', 'w'):write('x')", "attempt to index a nil value (global 'io')"},
        {"require('io')", "attempt to call a nil value (global 'require')"},
        {"load('return 1')()", "attempt to call a nil value (global 'load')"},
        {"dofile('" + path + "')", "attempt to call a nil value (global 'dofile')"},
        {"string.dump(function() end)", "attempt to call a nil value (field 'dump')"},
        {"setmetatable({}, {})", "attempt to call a nil value (global 'setmetatable')"},
        {"local s = ('x'):find('x')", "attempt to call a nil value (method 'find')"},
        {"string.gsub('x', 'x', 'y')", "attempt to call a nil value (field 'gsub')"},
        {"package.loadlib('/lib/libc.so.6', 'system')", "attempt to index a nil value (global 'package')"},
        {"getmetatable('').__index.find('x', 'x')", "attempt to call a nil value (global 'getmetatable')"},
        {"collectgarbage()", "attempt to call a nil value (global 'collectgarbage')"},
        {"rawset(_ENV, 'x', 1)", "attempt to call a nil value (global 'rawset')"},
        {"table.move({}, 1, 2^53, 1)", "attempt to call a nil value (field 'move')"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        EXPECT_FALSE(generator.generateFromScript(c.code + "\nreturn {}"));
        EXPECT_EQ(generator.getLastError(), "config: profile:1: " + c.reason);
        // Checked after each snippet, so that a stray file is blamed on the one that made it.
        EXPECT_FALSE(fs::exists(marker));
    }
    expectStillWorking();
}

// The profile changes a full flat profile in code: substr(7) cuts the leading "return " so that
// the table can be assigned to p. The loop gives rw_data_kb the values 4, 8 and 12, all multiples
// of 4 as the checks demand. A helper that is missing, or a false assert, would end in a config:
// error instead of the expected message.
TEST_F(ProfileSandbox, WhatADataScriptNeedsIsThere)
{
    // Loops, string building, math and table helpers in a profile that then fails the engine's checks only at
    // the end of this build's generation.
    const std::string profile = R"(
local modules = {}
for i = 1, 3 do modules[#modules + 1] = { name = string.format('M%d', i), rw_data_kb = math.max(4, i * 4) } end
table.sort(modules, function(a, b) return a.name > b.name end)
local ok = pcall(error, 'caught')
assert(not ok and ('abc'):upper() == 'ABC' and utf8.char(72) == 'H' and select('#', 1, 2) == 2)
local p = )" + flatProfile().substr(7) + R"(
p.modules = modules
return p)";
    EXPECT_FALSE(generator.generateFromScript(profile));
    EXPECT_EQ(withoutPosition(generator.getLastError()), kChecksPassed);
}

// The assignments must reach only what the profile sees. The engine uses the same library names,
// and losing one would break this generation or a later one.
TEST_F(ProfileSandbox, ProfilesCannotChangeTheEnginesLibraries)
{
    EXPECT_FALSE(generator.generateFromScript("table.concat = nil; string.format = nil; math.max = nil\n"
                                               + flatProfile().substr(0)));
    EXPECT_EQ(withoutPosition(generator.getLastError()), kChecksPassed);
    expectStillWorking();
    // Runs with the engine's own libraries: gsub, which profiles do not have, must still work as a
    // string method, and concat must have outlived the assignment above. gsub also returns a
    // count, but the concatenation keeps its first result, so the pieces are "a;b" and "x".
    EXPECT_EQ(runInEngine(generator, "return ('a,b'):gsub(',', ';') .. table.concat({ 'x' })"), "a;bx");
}

// Covers both ways in, text and file, since each loads its chunk separately. Lua tells a
// precompiled chunk by its first bytes, ESC followed by Lua.
TEST_F(ProfileSandbox, BinaryChunksAreRefused)
{
    // The length 6 is given because the header ends in a zero byte, at which a plain C string
    // would stop.
    EXPECT_FALSE(generator.generateFromScript(std::string("\x1bLua\x54\x00", 6) + "garbage"));
    EXPECT_EQ(generator.getLastError(), "config: attempt to load a binary chunk (mode is 't')");
    // This is a different path from marker, so the fixture's destructor does not remove it and the
    // test has to.
    const fs::path file = marker.string() + ".luac";
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite("\x1bLua\x54\x00", 1, 6, out);
        std::fclose(out);
    }
    EXPECT_FALSE(generator.generateFromFile(file.string()));
    EXPECT_THAT(generator.getLastError(), ::testing::StartsWith("config: "));
    EXPECT_THAT(generator.getLastError(), ::testing::HasSubstr("attempt to load a binary chunk"));
    fs::remove(file);
    expectStillWorking();
}

// Each case has to run out of instructions or memory. Catching that error must not help: a profile
// that wraps the loop in pcall and then returns {} still has to fail, and so does one that starts
// a new loop after each caught error. The two string.rep cases ask for 2^40 and 2^30 bytes in one
// call, so an instruction count alone would not stop them.
TEST_F(ProfileSandbox, RunawayProfilesEndWithAnErrorEvenInsidePcall)
{
    const std::string cases[] = {
        "while true do end",
        "local t = {} while true do t[#t + 1] = { 1, 2, 3 } end",
        "local s = string.rep('x', 2^40)",
        "pcall(function() while true do end end) return {}",
        "pcall(function() local t = {} while true do t[#t + 1] = 'grow' .. #t end end) return {}",
        "while true do pcall(function() while true do end end) end",
        "local ok = pcall(string.rep, 'x', 2^30) return {}",
    };
    for (const auto& code : cases)
    {
        SCOPED_TRACE(code);
        EXPECT_FALSE(generator.generateFromScript(code));
        // The prefix shows that the profile itself was stopped; had its result been accepted, the
        // engine's checks would answer with generate:.
        EXPECT_THAT(generator.getLastError(), ::testing::StartsWith("config: "));
        // One generator serves all cases, so this also shows that a spent budget does not carry
        // over to the next profile.
        expectStillWorking();
    }
}

TEST_F(ProfileSandbox, AMissingProfileFileIsAConfigError)
{
    EXPECT_FALSE(generator.generateFromFile(marker.string()));
    // Compares up to the path only, as what follows may be the system's own wording.
    EXPECT_THAT(generator.getLastError(), ::testing::StartsWith("config: cannot open " + marker.string()));
}

} // namespace
