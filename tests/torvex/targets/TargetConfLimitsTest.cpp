// The interpreter limits that untrusted Lua texts run under: a text past either limit fails with Lua's own
// error, the reader stays usable, and without limits nothing changes.
#include "TargetConfTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace targetconf;

constexpr std::size_t kMemoryLimit = 4u << 20;
constexpr std::size_t kInstructionLimit = 10000000;

const std::string kChipScript = "local RAZ={}\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n"
                                "  chip:setArchitecture('c28x', 2, true)\n  db:addChip('after', chip)\nend\nreturn RAZ\n";

TEST(TargetConfLimits, TextsPastALimitFailAndTheReaderGoesOn)
{
    const struct
    {
        const char* name;
        std::string script;
        std::string error;
    } cases[] = {
        {"endless loop", "while true do end", "instruction limit reached"},
        {"endless loop in a coroutine", "coroutine.wrap(function() while true do end end)()",
         "instruction limit reached"},
        {"growing table", "local t = {} for i = 1, 1e8 do t[i] = i end", "not enough memory"},
        {"one huge string", "local s = string.rep('x', 1 << 30)", "not enough memory"},
        {"doubling string", "local s = 'x' while true do s = s .. s end", "not enough memory"},
        // A spent budget stays spent until the operation returns, so pcall cannot buy more.
        {"endless loop caught by pcall", "pcall(function() while true do end end) return {}",
         "instruction limit reached"},
        {"growing table caught by pcall",
         "pcall(function() local t = {} for i = 1, 1e8 do t[i] = i end end) local after = { 1 } return {}",
         "not enough memory"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        auto reader = loadedReader();
        reader->setInterpreterLimits(kMemoryLimit, kInstructionLimit);
        EXPECT_FALSE(reader->addDefinitions(test.script));
        EXPECT_NE(reader->getLastError().find(test.error), std::string::npos) << reader->getLastError();
        EXPECT_EQ(reader->luaStackDepth(), 0);

        ASSERT_TRUE(reader->addDefinitions(kChipScript)) << reader->getLastError();
        std::vector<std::string> names;
        ASSERT_TRUE(reader->getChipDefList(names));
        EXPECT_EQ(names, std::vector<std::string>{"after"});
    }
}

TEST(TargetConfLimits, TheInstructionBudgetIsPerOperation)
{
    auto reader = loadedReader();
    reader->setInterpreterLimits(0, 400000);
    // Each text takes well over half the budget; together they would exceed it.
    const std::string busy = "local n = 0 for i = 1, 60000 do n = n + i end return {}";
    EXPECT_TRUE(reader->addDefinitions(busy)) << reader->getLastError();
    EXPECT_TRUE(reader->addDefinitions(busy)) << reader->getLastError();
}

TEST(TargetConfLimits, WithoutLimitsLongTextsRunToTheEnd)
{
    auto reader = loadedReader();
    const std::string script = "local n = 0 for i = 1, 2000000 do n = n + i end\n"
                               "local s = string.rep('x', 32 << 20)\n" + kChipScript;
    EXPECT_TRUE(reader->addDefinitions(script)) << reader->getLastError();
}

} // namespace
