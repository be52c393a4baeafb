// Loading the embedded engine: module order, compile errors, errors raised inside a module, final failures.
#include "GeneratorFixtures.h"

#include "security/seccfg_gen/LuaSeccfgGen.h"
#include "utils/Base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

namespace {

// Checks how the embedded Lua modules are registered, compiled and run, and which error text each
// kind of failure leaves behind. The tests take the list from engineModules(), swap in a damaged
// source where needed and build a generator from it. Modules are registered in list order before
// init is required, so a syntax error shows up while loading and a runtime error during the
// require. After a failed init the generator keeps its first reason and refuses further work.
std::vector<std::string> namesOf(const std::vector<EngineModule>& modules)
{
    std::vector<std::string> names;
    for (const auto& module : modules)
        names.push_back(module.name);
    return names;
}

TEST(EngineLoading, ElevenModulesArePreloadedInOrderAndRunOnlyWhenRequired)
{
    // The order matters to the tests below, which replace modules by position: 3 is dev_flash and
    // 6 is dev_flasher.
    EXPECT_EQ(namesOf(engineModules()),
              (std::vector<std::string>{"layout", "dev_ssu", "dev_ram", "dev_flash", "dev_boot", "dev_periph",
                                        "dev_flasher", "topology", "pack", "allocator", "init"}));
    TiC29SeccfgGenerator generator;
    lua_State* state = generator.engine().interpreter();
    ASSERT_TRUE(generator.init()) << generator.getLastError();
    EXPECT_EQ(generator.engine().stackDepth(), 0);
    // After init all eleven modules are both preloaded and loaded. The empty path and cpath leave
    // require no place on disk to search.
    EXPECT_EQ(runInEngine(generator, R"(
local preloaded, loaded = 0, 0
for _, name in ipairs({ 'layout', 'dev_ssu', 'dev_ram', 'dev_flash', 'dev_boot', 'dev_periph', 'dev_flasher',
                        'topology', 'pack', 'allocator', 'init' }) do
  if type(package.preload[name]) == 'function' then preloaded = preloaded + 1 end
  if package.loaded[name] then loaded = loaded + 1 end
end
return preloaded .. ' ' .. loaded .. ' [' .. package.path .. '][' .. package.cpath .. ']')"),
              "11 11 [][]");
    (void)state;
}

TEST(EngineLoading, AModuleThatDoesNotCompileStopsInitAndTheFailureIsFinal)
{
    std::vector<EngineModule> modules = engineModules();
    modules[3].base64Source = encodeBase64("local M = {}\nfunction M.select(\nreturn M\n");
    TiC29SeccfgGenerator generator(modules);
    EXPECT_FALSE(generator.init());
    EXPECT_THAT(generator.getLastError(), ::testing::MatchesRegex(R"(Load dev_flash: \[string "dev_flash"\]:3: .*)"));
    // Loading stopped at the faulty module: the later ones were never registered.
    EXPECT_THAT(runInEngine(generator, "return 'unreachable'"), ::testing::HasSubstr("module 'init' not found"));

    const std::string reason = generator.getLastError();
    EXPECT_FALSE(generator.init());
    EXPECT_EQ(generator.getLastError(), reason);
    EXPECT_FALSE(generator.generateFromScript("return {}"));
    EXPECT_EQ(generator.getLastError(), "The generator engine failed to initialise: " + reason);
    // Repeating the call shows that the prefix is added to the saved reason, not to the previous
    // message, so it does not pile up.
    EXPECT_FALSE(generator.generateFromScript("return {}"));
    EXPECT_EQ(generator.getLastError(), "The generator engine failed to initialise: " + reason);
    std::vector<std::string> names;
    EXPECT_FALSE(generator.getPeripheralNames(names));
}

TEST(EngineLoading, AnErrorWhileRequiringInitNamesTheModuleAndLine)
{
    std::vector<EngineModule> modules = engineModules();
    // This source compiles, so preloading succeeds; the error on its third line is raised when
    // requiring init runs the module.
    modules[6].base64Source = encodeBase64("local M = {}\n\nerror('kernel table damaged')\nreturn M\n");
    TiC29SeccfgGenerator generator(modules);
    EXPECT_FALSE(generator.init());
    EXPECT_THAT(generator.getLastError(), ::testing::StartsWith("require init: [string \"dev_flasher\"]:3: kernel table damaged"));
}

TEST(EngineLoading, PreloadDecodesBase64WithWhitespace)
{
    LuaSeccfgGen engine;
    std::string wrapped = encodeBase64("return { answer = 42 }");
    // The break falls after the first group of four Base64 characters, as in wrapped text, and the
    // decoder must skip it.
    wrapped.insert(4, "\n  ");
    ASSERT_TRUE(engine.preload("answer", wrapped.c_str())) << engine.errorText();
    lua_State* state = engine.interpreter();
    ASSERT_EQ(luaL_dostring(state, "return require('answer').answer"), LUA_OK);
    EXPECT_EQ(lua_tointeger(state, -1), 42);
    // luaL_dostring leaves its result on the stack, so it is cleared once the value is read.
    lua_settop(state, 0);
}

TEST(EngineLoading, OperationsBeforeInitFailClearly)
{
    // Without init there is no saved reason, so the message differs from the one after a failed
    // init.
    TiC29SeccfgGenerator generator;
    EXPECT_FALSE(generator.generateFromScript("return {}"));
    EXPECT_EQ(generator.getLastError(), "The generator engine is not initialised");
}

} // namespace
