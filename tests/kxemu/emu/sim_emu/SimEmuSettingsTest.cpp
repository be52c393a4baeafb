// The "sim-" parameters and information keys, registers, and failures injected by operation name.
#include "SimEmuTestSupport.h"

#include <functional>

using namespace sim_emu_test;

namespace
{

// Exercises what a host can set and ask by key, together with the register range and the failures
// that sim-fail injects. Settings stay with an adapter and shape its later calls, so the tests set
// them first, act, and then read the effect back through getInfo, a register or the error text.
// The parameter table takes a new adapter for each row, while the failure test carries one adapter
// through all its cases and has to restore it between them.
const char* const kBadMilliseconds = "Invalid value; expecting a number of milliseconds or -1.";
const char* const kBadPool = "Invalid value; expecting a number of comparators, or -1 to share the breakpoint pool.";
const char* const kBadAddress = "Invalid value; expecting a hex address.";
const char* const kBadAddressOrNone = "Invalid value; expecting a hex address or none.";

// One setParameter call and its outcome: taken is the return value, and reply is the exact text
// expected whether the value is taken or refused.
struct ParameterCase
{
    const char* key;
    const char* value;
    bool taken;
    const char* reply;
};

} // namespace

TEST(SimEmuSettings, EachParameterAnswersItsValueOrWhyItRefusedIt)
{
    // Decimal settings are strict: the whole text must be an int, so a leading blank or
    // 2147483648, one above the largest 32-bit int, is refused. Hex settings are lenient: a
    // leading blank and 0x are skipped and reading ends at the first other character, so 12g4
    // gives 12. The reply shows the number as taken, in lower case and without prefix. The 33-bit
    // 1ffffffff comes back as ffffffff, but a value beyond 64 bits is refused. The word none is
    // matched exactly, and sim-fail echoes its text unchanged.
    const ParameterCase cases[] = {
        {"sim-stop-after", "10", true, "sim-stop-after 10"},
        {"sim-stop-after", "-1", true, "sim-stop-after -1"},
        {"sim-stop-after", "+5", true, "sim-stop-after 5"},
        {"sim-stop-after", "10ms", false, kBadMilliseconds},
        {"sim-stop-after", " 10", false, kBadMilliseconds},
        {"sim-stop-after", "", false, kBadMilliseconds},
        {"sim-stop-after", "2147483648", false, kBadMilliseconds},
        {"sim-stop-after", "1.5", false, kBadMilliseconds},
        {"sim-watch-pool", "4", true, "sim-watch-pool 4"},
        {"sim-watch-pool", "-1", true, "sim-watch-pool -1"},
        {"sim-watch-pool", "four", false, kBadPool},
        {"sim-watch-on-step", " 0x1f", true, "sim-watch-on-step 1f"},
        {"sim-watch-on-step", "200", true, "sim-watch-on-step 200"},
        {"sim-watch-on-step", "12g4", true, "sim-watch-on-step 12"},
        {"sim-watch-on-step", "1ffffffff", true, "sim-watch-on-step ffffffff"},
        {"sim-watch-on-step", "zz", false, kBadAddress},
        {"sim-watch-on-step", "", false, kBadAddress},
        {"sim-watch-on-step", "10000000000000000", false, kBadAddress},
        {"sim-watch-pc", "none", true, "sim-watch-pc none"},
        {"sim-watch-pc", "ABCD", true, "sim-watch-pc abcd"},
        {"sim-watch-pc", "None", false, kBadAddressOrNone},
        {"sim-stop-pc", "3F00", true, "sim-stop-pc 3f00"},
        {"sim-stop-pc", "none", true, "sim-stop-pc none"},
        {"sim-stop-pc", "0x", true, "sim-stop-pc 0"},
        {"sim-stop-pc", "x", false, kBadAddressOrNone},
        {"sim-fail", " run , step", true, "sim-fail  run , step"},
        {"sim-fail", "", true, "sim-fail "},
    };
    for (const ParameterCase& c : cases)
    {
        Adapter adapter = makeAdapter();
        std::string reply = "before";
        EXPECT_EQ(adapter->setParameter(c.key, c.value, reply), c.taken) << c.key << " '" << c.value << "'";
        EXPECT_EQ(reply, c.reply) << c.key << " '" << c.value << "'";
    }

    Adapter adapter = makeAdapter();
    std::string reply = "before";
    // An unknown key leaves the reply untouched, unlike a bad value, which fills in a reason. Keys
    // are matched with case.
    EXPECT_FALSE(adapter->setParameter("sim-unknown", "1", reply));
    EXPECT_FALSE(adapter->setParameter("SIM-STOP-AFTER", "1", reply));
    EXPECT_EQ(reply, "before");
}

TEST(SimEmuSettings, ARefusedValueLeavesTheSettingAsItWas)
{
    Adapter adapter = makeAdapter(R"(sim:{"pc_register":4})");
    set(*adapter, "sim-stop-after", "0");
    set(*adapter, "sim-stop-pc", "100");
    std::string reply;
    EXPECT_FALSE(adapter->setParameter("sim-stop-after", "10ms", reply));
    EXPECT_FALSE(adapter->setParameter("sim-stop-pc", "zz", reply));
    // No comparator is set, so this stop rests on the stop time alone. Both earlier values must
    // have survived: 0 makes the stop due by the first query, and hex 100 puts the pc at 0x100.
    ASSERT_TRUE(adapter->run());
    EXPECT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
    EXPECT_EQ(readRegister(*adapter, 4), 0x100u);
}

TEST(SimEmuSettings, InformationKeysPeekStateAndCounts)
{
    Adapter adapter = makeAdapter();
    // Folds the result and the text into one string, so false:untouched says both that the key was
    // refused and that the text was not written.
    const auto info = [&](const std::string& key)
    {
        std::string text = "untouched";
        const bool known = adapter->getInfo(key, text);
        return known ? text : "false:" + text;
    };
    EXPECT_EQ(info("sim-state"), "disconnected");
    EXPECT_EQ(info("sim-peek:"), "false:untouched");
    EXPECT_EQ(info("sim-peek:zz"), "false:untouched");
    // A unit that has not been written reads as ffff.
    EXPECT_EQ(info("sim-peek:100"), "ffff");
    EXPECT_EQ(info("sim-watch-on-step"), "none");
    EXPECT_EQ(info("sim-hw-breakpoint-count"), "0");
    EXPECT_EQ(info("sim-watchpoint-count"), "0");
    EXPECT_EQ(info("sim-peek"), "false:untouched");
    EXPECT_EQ(info("channel"), "false:untouched");

    // The peek pads to four digits, so 0x0BEE gives 0bee. Its address is hex and may carry a
    // leading blank and 0x, as in the parameters.
    writeUnit(*adapter, 0x100, 0x0BEE);
    EXPECT_EQ(info("sim-peek:100"), "0bee");
    EXPECT_EQ(info("sim-peek: 0x100"), "0bee");
    ASSERT_TRUE(adapter->connect(false));
    EXPECT_EQ(info("sim-state"), "halted");
    set(*adapter, "sim-stop-after", "0");
    ASSERT_TRUE(adapter->run());
    EXPECT_EQ(info("sim-state"), "breakpoint") << "the state key takes a due stop";
}

TEST(SimEmuSettings, AStepSamplesTheWatchedUnitAndMovesNoRegister)
{
    Adapter adapter = makeAdapter(R"(sim:{"pc_register":4})");
    // Each register gets a value of its own, such as 0x1004 for the pc, so a step that advanced or
    // mixed up registers would show.
    for (unsigned number : {0u, 4u, 0xFFFFu})
        ASSERT_TRUE(adapter->writeRegister(number, 0x1000 + number));
    set(*adapter, "sim-watch-on-step", "200");
    ASSERT_TRUE(adapter->step());
    std::string sample;
    // The key that takes the address as a parameter gives back the sampled unit as information,
    // here ffff because 0x200 is still unwritten.
    ASSERT_TRUE(adapter->getInfo("sim-watch-on-step", sample));
    EXPECT_EQ(sample, "ffff");

    writeUnit(*adapter, 0x200, 0xBEEF);
    ASSERT_TRUE(adapter->step());
    ASSERT_TRUE(adapter->getInfo("sim-watch-on-step", sample));
    EXPECT_EQ(sample, "beef");
    for (unsigned number : {0u, 4u, 0xFFFFu})
        EXPECT_EQ(readRegister(*adapter, number), 0x1000 + number);
}

TEST(SimEmuSettings, RegistersEndAt0xFFFF)
{
    Adapter adapter = makeAdapter();
    EXPECT_EQ(readRegister(*adapter, 0xFFFF), 0u);
    unsigned value = 7;
    // 0x10000 is the first number past the end. The refusal leaves the caller's 7 in place and
    // sets code 1 with a text that names the register in hex.
    EXPECT_FALSE(adapter->readRegister(0x10000, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(adapter->getErrorCode(), 1);
    EXPECT_EQ(errorText(*adapter), "The simulated CPU has no register 0x10000.");
    EXPECT_FALSE(adapter->writeRegister(0xFFFFFFFF, 1));
    EXPECT_EQ(errorText(*adapter), "The simulated CPU has no register 0xffffffff.");
    // A register holds a full 32 bits, although its number has only 16.
    ASSERT_TRUE(adapter->writeRegister(0xFFFF, 0xCAFEF00D));
    EXPECT_EQ(readRegister(*adapter, 0xFFFF), 0xCAFEF00Du);
}

TEST(SimEmuSettings, InjectedFailuresNameOperationsAndChangeNothing)
{
    Adapter adapter = makeAdapter(R"(sim:{"pc_register":4})");
    ASSERT_TRUE(adapter->connect(false));
    writeUnit(*adapter, 0x10, 0x1111);
    ASSERT_TRUE(adapter->writeRegister(4, 0x22));
    set(*adapter, "sim-fail", " run , step");
    EXPECT_EQ(adapter->getErrorCode(), 0);

    EXPECT_FALSE(adapter->run());
    EXPECT_EQ(errorText(*adapter), "Simulated run failure.");
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    // The name run covers runFree as well, and neither refused start moves the state from halted.
    EXPECT_FALSE(adapter->runFree());
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    EXPECT_FALSE(adapter->step());
    EXPECT_EQ(errorText(*adapter), "Simulated step failure.");
    std::string sample;
    ASSERT_TRUE(adapter->getInfo("sim-watch-on-step", sample));
    EXPECT_EQ(sample, "none");

    // Later successes keep the failure until connect.
    EXPECT_TRUE(adapter->halt());
    EXPECT_TRUE(adapter->reset());
    EXPECT_EQ(adapter->getErrorCode(), 1);
    EXPECT_EQ(errorText(*adapter), "Simulated step failure.");
    // Connecting clears the stored code and text. With true it also leaves the target running, so
    // the second connect halts it for the cases below.
    ASSERT_TRUE(adapter->connect(true));
    EXPECT_EQ(adapter->getErrorCode(), 0);
    EXPECT_EQ(errorText(*adapter), "");
    ASSERT_TRUE(adapter->connect(false));

    // Each name and the operations that ask for it; names are exact and case counts.
    unsigned short unit = 0x2222;
    unsigned value = 0;
    // The reset above cleared register 4, so it is set again for the final checks to tell whether
    // a failed reset or write took effect.
    ASSERT_TRUE(adapter->writeRegister(4, 0x22));
    // Names are split at commas and trimmed of blanks and tabs, while empty and unknown ones are
    // passed over. The name read covers both memory and registers, each with its own text. In the
    // runFree case nothing matches run: RUN differs in case, and "run step" counts as one name.
    const struct
    {
        const char* failList;
        std::function<bool()> operation;
        const char* text;
    } cases[] = {
        {"halt", [&] { return adapter->halt(); }, "Simulated halt failure."},
        {"x,reset", [&] { return adapter->reset(); }, "Simulated reset failure."},
        {"read", [&] { return adapter->readMemory(0x10, &unit, 1); }, "Simulated memory read failure."},
        {"read ", [&] { return adapter->readRegister(4, &value); }, "Simulated register read failure."},
        {",write", [&] { return adapter->writeMemory(0x10, &unit, 1); }, "Simulated memory write failure."},
        {"\twrite\t", [&] { return adapter->writeRegister(4, 0x33); }, "Simulated register write failure."},
        {"runFree,RUN, run step", [&] { return adapter->runFree(); }, nullptr},
        {"", [&] { return adapter->run(); }, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.failList);
        set(*adapter, "sim-fail", c.failList);
        EXPECT_EQ(c.operation(), c.text == nullptr);
        // The text is compared only after a failure, since a success leaves the text of an earlier
        // failure standing.
        if (c.text)
        {
            EXPECT_EQ(errorText(*adapter), c.text);
        }
        // The two cases that succeed leave the target running, so each turn ends with a halt. It
        // may fail only where the halt failure itself is injected.
        ASSERT_TRUE(adapter->halt() || std::string(c.failList) == "halt");
    }
    set(*adapter, "sim-fail", "");
    EXPECT_EQ(unit, 0x2222) << "a failed read fills nothing";
    EXPECT_EQ(readUnit(*adapter, 0x10), 0x1111) << "a failed write stores nothing";
    EXPECT_EQ(readRegister(*adapter, 4), 0x22u) << "a failed reset or write keeps the registers";
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
}
