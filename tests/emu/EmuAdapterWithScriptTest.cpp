/*
 * Puts a scripted adapter in front of a test plug-in and checks which of the two answers each
 * operation, and whose error is reported. configure() sets how the plug-in behaves, makeRig()
 * loads a Lua script and obtains the wrapping adapter, and answer() plants the replies the script
 * gives later. calls(), info() and PluginCounters then show which side was asked. The plug-in's
 * settings act on adapters that exist already and outlast a test, so a test that changes them in
 * midstream affects its own rig, and several tests end by configuring an empty set.
 */
#include "emu/EmuAdapterFactory.h"
#include "emu/EmuAdapterWithScript.h"
#include "emu/EmuScript.h"

#include "EmuTestSupport.h"

#include <gtest/gtest.h>

using emu_test::configure;
using emu_test::kFull;
using emu_test::PluginCounters;

namespace {

// A target script whose hooks count their calls, keep their arguments and answer what the test set:
// setParameter(name, value) stores an answer; getInfo answers it ("calls:<hook>" and "args:<hook>" report).
// A hook fails with the text stored under "fail:<hook>".
std::string scriptWithHooks(const std::vector<std::string>& hooks)
{
    // Each name becomes a quoted Lua string with a comma after it; Lua accepts the trailing comma,
    // and an empty list leaves an empty table. Names are pasted in as they are, so they must hold
    // no quote or backslash.
    std::string list;
    for (const auto& hook : hooks)
        list += "\"" + hook + "\", ";
    // A hook that returns nil has succeeded, and a text is its refusal, so a wrong handle shows up
    // as a failed hook too. Arguments are joined with a comma after each: one argument 512 is kept
    // as "512.0,", and a call with none as "". onDisconnect also asks the plug-in for its state
    // while it runs. Once "fail:setParameter" is stored, setParameter returns that text before
    // storing anything, so no later answer can be planted in that script.
    return R"(
        local answers, calls = {}, {}
        local function hook(name)
            return function(handle, ...)
                if format("%s", handle) ~= "0.0" then return "handle " .. format("%s", handle) end
                calls[name] = (calls[name] or 0) + 1
                local args, text = { ... }, ""
                for i = 1, #args do text = text .. format("%s,", args[i]) end
                answers["args:" .. name] = text
                if name == "onDisconnect" then
                    answers["state-at-disconnect"] = emu.set_parameter(0, "report-state", "")
                end
                return answers["fail:" .. name]
            end
        end
        local S = {
            setParameter = function(_, name, value)
                if answers["fail:setParameter"] then return answers["fail:setParameter"] end
                answers[name] = value
            end,
            getInfo = function(_, key)
                if key:sub(1, 6) == "calls:" then return format("%d", calls[key:sub(7)] or 0) end
                return answers[key]
            end,
        }
        local wanted = { )" + list + R"( }
        for i = 1, #wanted do S[wanted[i]] = hook(wanted[i]) end
        return S
    )";
}

// setParameter and getInfo are missing here because the script defines them whatever the list
// says. Tests of absent hooks pass a shorter list.
const std::vector<std::string> kAllHooks = {"onConnect", "onDisconnect", "onHalt", "onPreRun", "onRun", "onRunFree",
    "onPreReset", "onReset", "setHwBreakpoint", "clearHwBreakpoint", "setWatchpoint", "clearWatchpoint"};

// Keeps the script beside the adapter, so a test can read the script's records even after it has
// dropped the adapter. Members are destroyed in reverse order, so the adapter reference goes
// before the script reference.
struct Rig
{
    boost::shared_ptr<EmuScript> script;
    boost::shared_ptr<EmuAdapter> adapter;

    // The adapter the script acts on lies beneath the wrapper, so questions put to it run no
    // hooks. It is dereferenced unchecked and needs a script that has been given an adapter.
    EmuAdapter& plugin() { return *script->getAdapter(); }
    // Goes to the script directly, not through the adapter, so the plug-in cannot take the name
    // for itself. A failed ASSERT leaves only this helper; the calling test runs on.
    void answer(const std::string& name, const std::string& value)
    {
        ASSERT_TRUE(script->setParameter(name, value)) << script->getLastError();
    }
    // The result of the call is dropped. If no text was stored the placeholder remains, which
    // keeps a missing answer apart from an empty one.
    std::string info(const std::string& key)
    {
        std::string value = "<none>";
        script->attemptCallForString("getInfo", key, value);
        return value;
    }
    // A hook that never ran reports 0. Without a getInfo in the script the placeholder reaches
    // std::stoi, which throws, so this is for scripts made by scriptWithHooks().
    int calls(const std::string& hook) { return std::stoi(info("calls:" + hook)); }
    // detail starts at -1, so finding 0 proves that the adapter wrote it.
    std::string errorText()
    {
        std::string text;
        int detail = -1;
        adapter->getErrorDescription(adapter->getErrorCode(), text, &detail);
        EXPECT_EQ(detail, 0);
        return text;
    }
};

// The script is loaded before the factory receives it. The checks are EXPECT because a fatal gtest
// assertion cannot be used in a function that returns a value. "scripted" is the channel name that
// the plug-in later gives back under the key "channel".
Rig makeRig(const std::string& source)
{
    Rig rig;
    rig.script = EmuScript::instance();
    EXPECT_TRUE(rig.script->load(source)) << rig.script->getLastError();
    rig.adapter = EmuAdapterFactory::getInstance(kFull, "scripted", rig.script);
    EXPECT_TRUE(rig.adapter->hasScript());
    return rig;
}

// A bare {} would fit the string overload as well as this one, so callers with a special list
// spell out the vector type.
Rig makeRig(const std::vector<std::string>& hooks = kAllHooks)
{
    return makeRig(scriptWithHooks(hooks));
}

} // namespace

// The plug-in has one unit and the script offers a count of 2. Each new hardware breakpoint is
// offered to the plug-in first, and the hook gets it only after the plug-in has refused.
TEST(EmuAdapterWithScript, OverflowBreakpointsGoToTheScriptOnceThePluginIsFull)
{
    configure(kFull, {{"hw-breakpoints", "1"}});
    PluginCounters counts(kFull);
    auto rig = makeRig();
    rig.answer("num-hw-breakpoints", "2");
    ASSERT_TRUE(rig.adapter->connect(false));

    // Counters are compared with a baseline taken here, so calls counted earlier do not matter.
    const int pluginSets = counts("setBreakpoint");
    EXPECT_TRUE(rig.adapter->setBreakpoint(0x100, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(rig.calls("setHwBreakpoint"), 0);
    EXPECT_EQ(rig.adapter->getOverflowBreakpoints(), 0);

    EXPECT_TRUE(rig.adapter->setBreakpoint(0x200, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(rig.calls("setHwBreakpoint"), 1);
    // 0x200 is 512, and numbers reach the script as floats, hence the ".0".
    EXPECT_EQ(rig.info("args:setHwBreakpoint"), "512.0,");
    EXPECT_EQ(rig.adapter->getOverflowBreakpoints(), 1);
    // One call placed 0x100, the other was the refused attempt for 0x200 that came before the
    // hook.
    EXPECT_EQ(counts("setBreakpoint"), pluginSets + 2);

    // The same address again: placed already, neither the plug-in nor the hook is asked.
    EXPECT_TRUE(rig.adapter->setBreakpoint(0x200, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(counts("setBreakpoint"), pluginSets + 2);
    EXPECT_EQ(rig.calls("setHwBreakpoint"), 1);
    // While the plug-in has units of its own, the count is the plug-in's 1 and not the script's 2.
    EXPECT_EQ(rig.adapter->getNumHardwareBreakpoints(), 1);

    // A refusing hook fails the placement with its text.
    rig.answer("fail:setHwBreakpoint", "comparators busy");
    EXPECT_FALSE(rig.adapter->setBreakpoint(0x300, EmuPort::HardwareBreakpoint));
    // Code 1 marks a failure on the script's side; the test plug-in's own failures carry 7.
    EXPECT_EQ(rig.adapter->getErrorCode(), 1);
    EXPECT_EQ(rig.errorText(), "setHwBreakpoint failed: comparators busy.");
    // The refused address 0x300 was not recorded, so the count still covers 0x200 alone.
    EXPECT_EQ(rig.adapter->getOverflowBreakpoints(), 1);

    // Clearing: the overflow one through the hook, the plug-in's own through the plug-in.
    const int pluginClears = counts("clearBreakpoint");
    EXPECT_TRUE(rig.adapter->clearBreakpoint(0x200, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(rig.calls("clearHwBreakpoint"), 1);
    // The wrapper remembers which side placed an address, so the plug-in is not asked to clear one
    // it never held.
    EXPECT_EQ(counts("clearBreakpoint"), pluginClears);
    EXPECT_EQ(rig.adapter->getOverflowBreakpoints(), 0);
    EXPECT_TRUE(rig.adapter->clearBreakpoint(0x100, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(counts("clearBreakpoint"), pluginClears + 1);
}

// The script can place a breakpoint but has no hook to clear it. The clear returns false, yet the
// address is dropped from the wrapper's record and the count falls from 1 to 0. The plug-in is not
// tried as a substitute.
TEST(EmuAdapterWithScript, ClearingAnOverflowBreakpointWithoutClearHookFailsAndForgetsIt)
{
    configure(kFull, {{"hw-breakpoints", "1"}});
    PluginCounters counts(kFull);
    auto rig = makeRig(std::vector<std::string>{"setHwBreakpoint"});
    rig.answer("num-hw-breakpoints", "2");
    ASSERT_TRUE(rig.adapter->setBreakpoint(0x10, EmuPort::HardwareBreakpoint));
    ASSERT_TRUE(rig.adapter->setBreakpoint(0x20, EmuPort::HardwareBreakpoint));
    ASSERT_EQ(rig.adapter->getOverflowBreakpoints(), 1);

    const int pluginClears = counts("clearBreakpoint");
    EXPECT_FALSE(rig.adapter->clearBreakpoint(0x20, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(rig.adapter->getErrorCode(), 1);
    EXPECT_EQ(rig.errorText(), "Lua function not found: 'clearHwBreakpoint'.");
    EXPECT_EQ(rig.adapter->getOverflowBreakpoints(), 0);
    EXPECT_EQ(counts("clearBreakpoint"), pluginClears);
}

// With no units in the plug-in, hardware breakpoints go straight to the hook without a first
// attempt at the plug-in, and both the count and the placing rest on the script.
TEST(EmuAdapterWithScript, PluginWithoutHardwareBreakpointsLeavesThemAllToTheScript)
{
    configure(kFull, {{"hw-breakpoints", "0"}});
    PluginCounters counts(kFull);
    auto rig = makeRig();
    EXPECT_EQ(rig.adapter->getNumHardwareBreakpoints(), 0); // the script gives no count
    rig.answer("num-hw-breakpoints", "4");
    EXPECT_EQ(rig.adapter->getNumHardwareBreakpoints(), 4);

    const int pluginSets = counts("setBreakpoint");
    for (unsigned int address : {0x10u, 0x20u, 0x30u})
        EXPECT_TRUE(rig.adapter->setBreakpoint(address, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(rig.calls("setHwBreakpoint"), 3);
    EXPECT_TRUE(rig.adapter->clearBreakpoint(0x20, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(rig.calls("clearHwBreakpoint"), 1);
    // Three placements left the plug-in's counter where it was; with one unit, as in the first
    // test, it would have been asked each time.
    EXPECT_EQ(counts("setBreakpoint"), pluginSets);
    // Not overflow breakpoints: the plug-in has no units of its own to overflow.
    EXPECT_EQ(rig.adapter->getOverflowBreakpoints(), 0);

    // Software breakpoints stay the plug-in's.
    EXPECT_TRUE(rig.adapter->setBreakpoint(0x40, EmuPort::SoftwareBreakpoint));
    EXPECT_EQ(counts("setBreakpoint"), pluginSets + 1);

    // Script answers that are no number count as none.
    for (const char* text : {"four", "4x", "", " 4", "99999999999"})
    {
        // The whole text has to be a decimal number that fits: "4x" has a tail, " 4" a leading
        // space, and 99999999999 exceeds a 32-bit int. All of them count as 0 instead of raising
        // an error.
        rig.answer("num-hw-breakpoints", text);
        EXPECT_EQ(rig.adapter->getNumHardwareBreakpoints(), 0) << text;
    }
    // A leading plus sign is accepted, unlike a leading space.
    rig.answer("num-hw-breakpoints", "+3");
    EXPECT_EQ(rig.adapter->getNumHardwareBreakpoints(), 3);
}

// Each pass leaves one reason for not falling back to the hook. In the native pass the script does
// offer 2 breakpoints, so the plug-in's watchpoint cost alone decides; in the other there is no
// native cost, so the missing count alone decides.
TEST(EmuAdapterWithScript, PluginRefusalStandsWhenItHasNativeWatchpointsOrTheScriptNoCount)
{
    for (const bool native : {true, false})
    {
        configure(kFull, {{"hw-breakpoints", "1"}, {"cost-write", native ? "1" : "0"}});
        auto rig = makeRig();
        if (native)
            rig.answer("num-hw-breakpoints", "2");
        ASSERT_TRUE(rig.adapter->setBreakpoint(0x10, EmuPort::HardwareBreakpoint));
        EXPECT_FALSE(rig.adapter->setBreakpoint(0x20, EmuPort::HardwareBreakpoint));
        EXPECT_EQ(rig.calls("setHwBreakpoint"), 0);
        // The plug-in's own failure is reported.
        EXPECT_EQ(rig.adapter->getErrorCode(), 7);
        EXPECT_EQ(rig.errorText(), "no free hardware breakpoint unit");
        EXPECT_EQ(rig.adapter->getOverflowBreakpoints(), 0); // the plug-in's answer
    }
    configure(kFull, {});
}

// The answer reads as kind, hexadecimal address and an optional hexadecimal program counter,
// separated by commas.
TEST(EmuAdapterWithScript, WatchHitAnswers)
{
    configure(kFull, {});
    auto rig = makeRig();
    // Rows that must be refused give only the text and false, and the defaults fill the rest.
    // "1FFFFFFFF" keeps its low 32 bits and gives 0xFFFFFFFF, whereas twenty F digits exceed 64
    // bits and are refused. A space is accepted before the address but not before the kind, the
    // kind is case-sensitive, and a trailing comma or a fourth part is refused.
    const struct
    {
        const char* answer;
        bool hit;
        EmuPort::WatchpointType_t kind = EmuPort::WriteWatch;
        unsigned int address = 0;
        unsigned int pc = 0;
        bool pcValid = false;
    } cases[] = {
        {"write,0xC40", true, EmuPort::WriteWatch, 0xC40, 0, false},
        {"read,C40,800", true, EmuPort::ReadWatch, 0xC40, 0x800, true},
        {"write, C40", true, EmuPort::WriteWatch, 0xC40, 0, false},
        {"access,1FFFFFFFF,0x10", true, EmuPort::AccessWatch, 0xFFFFFFFF, 0x10, true},
        {"Write,C40", false},
        {"write,C40,800,1", false},
        {"write", false},
        {"", false},
        {" write,C40", false},
        {"read,xyz", false},
        {"read,C40,", false},
        {"read,FFFFFFFFFFFFFFFFFFFF", false},
    };
    for (const auto& c : cases)
    {
        rig.answer("watch-hit", c.answer);
        auto kind = EmuPort::AccessWatch;
        // The outputs start with values the accepted rows do not expect, and pcValid starts
        // inverted, so one left unwritten is noticed. A row without a program counter therefore
        // also shows that pc is set to 0.
        unsigned int address = 1, pc = 2;
        bool pcValid = !c.pcValid;
        ASSERT_EQ(rig.adapter->getWatchpointHit(kind, address, pc, pcValid), c.hit) << c.answer;
        if (!c.hit)
            continue;
        EXPECT_EQ(kind, c.kind) << c.answer;
        EXPECT_EQ(address, c.address) << c.answer;
        EXPECT_EQ(pc, c.pc) << c.answer;
        EXPECT_EQ(pcValid, c.pcValid) << c.answer;
    }
}

// The script lists the kinds it supports with their costs, and a kind it does not list costs 0,
// which stands for no support.
TEST(EmuAdapterWithScript, WatchpointCostsFromTheScript)
{
    configure(kFull, {});
    auto rig = makeRig();
    // A kind without a number costs 1. In " read : 3 :9" the spaces are dropped and the part after
    // the second colon is ignored, giving 3; "access:x" has no valid number and gives 0. Names are
    // case-sensitive, and of two entries for one kind the first counts.
    const struct
    {
        const char* answer;
        int write, read, access;
    } cases[] = {
        {"write:1, read:1, access:2", 1, 1, 2},
        {"write", 1, 0, 0},
        {" read : 3 :9, access:x", 0, 3, 0},
        {"Write:1,READ:1", 0, 0, 0},
        {"write:2,write:5", 2, 0, 0},
    };
    for (const auto& c : cases)
    {
        rig.answer("watchpoints", c.answer);
        EXPECT_EQ(rig.adapter->getWatchpointCost(EmuPort::WriteWatch), c.write) << c.answer;
        EXPECT_EQ(rig.adapter->getWatchpointCost(EmuPort::ReadWatch), c.read) << c.answer;
        EXPECT_EQ(rig.adapter->getWatchpointCost(EmuPort::AccessWatch), c.access) << c.answer;
    }

    // A plug-in with native watchpoints answers itself.
    configure(kFull, {{"cost-read", "2"}});
    // The script still holds "write:2,write:5" from the last row. The answer 0 therefore shows
    // that one native kind is enough to keep the script from being asked about the others.
    EXPECT_EQ(rig.adapter->getWatchpointCost(EmuPort::WriteWatch), 0);
    EXPECT_EQ(rig.adapter->getWatchpointCost(EmuPort::ReadWatch), 2);
    configure(kFull, {});
}

// Who handles watchpoints depends on the plug-in's native costs first and on the script's hooks
// second, and is decided anew at each call.
TEST(EmuAdapterWithScript, WatchpointsAndComparatorsGoToTheScriptUnlessThePluginHasThem)
{
    configure(kFull, {{"hw-breakpoints", "0"}});
    PluginCounters counts(kFull);
    auto rig = makeRig();
    const int pluginSets = counts("setWatchpoint");
    EXPECT_TRUE(rig.adapter->setWatchpoint(0x100, 4, EmuPort::ReadWatch));
    // Address 0x100 is 256, the length is 4, and ReadWatch is passed as its number 1.
    EXPECT_EQ(rig.info("args:setWatchpoint"), "256.0,4.0,1.0,");
    EXPECT_TRUE(rig.adapter->clearWatchpoint(0x100, 4, EmuPort::ReadWatch));
    EXPECT_EQ(rig.calls("clearWatchpoint"), 1);
    EXPECT_EQ(counts("setWatchpoint"), pluginSets);
    rig.answer("fail:setWatchpoint", "no comparator");
    EXPECT_FALSE(rig.adapter->setWatchpoint(0x100, 4, EmuPort::WriteWatch));
    EXPECT_EQ(rig.errorText(), "setWatchpoint failed: no comparator.");

    // Text that is no number counts as 0, while a negative number is handed on unchanged.
    const struct
    {
        const char* answer;
        int comparators;
    } cases[] = {{"3", 3}, {"three", 0}, {"", 0}, {"-2", -2}};
    for (const auto& c : cases)
    {
        rig.answer("num-watch-comparators", c.answer);
        // Starts as the opposite of the expected value, so the call has to write it.
        bool shared = false;
        EXPECT_EQ(rig.adapter->getWatchpointComparators(shared), c.comparators) << c.answer;
        EXPECT_TRUE(shared); // the plug-in has no hardware breakpoints of its own
    }
    configure(kFull, {{"hw-breakpoints", "2"}});
    bool shared = true;
    rig.answer("num-watch-comparators", "3");
    EXPECT_EQ(rig.adapter->getWatchpointComparators(shared), 3);
    // Now that the plug-in has breakpoint units, the script's comparators no longer count as
    // shared with hardware breakpoints.
    EXPECT_FALSE(shared);

    // A script without the watchpoint hooks leaves them to the plug-in.
    auto bare = makeRig(std::vector<std::string>{});
    EXPECT_FALSE(bare.adapter->setWatchpoint(0x100, 4, EmuPort::ReadWatch));
    // The plug-in was asked once and refused, as it has no native watchpoints in this
    // configuration.
    EXPECT_EQ(counts("setWatchpoint"), pluginSets + 1);

    // With native watchpoints the plug-in places them and answers the comparators.
    configure(kFull, {{"cost-write", "1"}, {"watch-comparators", "6"}});
    // The text under "fail:setWatchpoint" is still stored, so success here can come only from the
    // plug-in.
    EXPECT_TRUE(rig.adapter->setWatchpoint(0x200, 1, EmuPort::WriteWatch));
    EXPECT_EQ(counts("setWatchpoint"), pluginSets + 2);
    // The two calls are the earlier ones, the accepted and the refused; the hook counts a call
    // before it answers.
    EXPECT_EQ(rig.calls("setWatchpoint"), 2);
    EXPECT_EQ(rig.adapter->getWatchpointComparators(shared), 6);
    configure(kFull, {});
}

// connect() connects the plug-in first and runs onConnect afterwards. A refusal by the hook makes
// connect() return false but does not undo the plug-in's connection.
TEST(EmuAdapterWithScript, RefusedConnectKeepsThePluginConnectedUntilTheAdapterGoes)
{
    configure(kFull, {});
    PluginCounters counts(kFull);
    auto rig = makeRig();
    rig.answer("fail:onConnect", "device is locked");
    EXPECT_FALSE(rig.adapter->connect(false));
    EXPECT_EQ(rig.adapter->getErrorCode(), 1);
    EXPECT_EQ(rig.errorText(), "onConnect failed: device is locked.");
    EXPECT_EQ(rig.plugin().getState(), EmuPort::StateHalted);

    // Going away runs onDisconnect while still connected, then disconnects the plug-in adapter.
    const int disconnects = counts("disconnect");
    // This share keeps the plug-in adapter alive past the wrapper, so its final state can be read.
    auto plugin = rig.script->getAdapter();
    rig.adapter.reset();
    EXPECT_EQ(rig.calls("onDisconnect"), 1);
    // 1 is the halted state: the hook ran while the target could still be reached. Disconnecting
    // before the hook would make this 0.
    EXPECT_EQ(rig.info("state-at-disconnect"), "1");
    EXPECT_EQ(counts("disconnect"), disconnects + 1);
    EXPECT_EQ(plugin->getState(), EmuPort::StateDisconnected);
}

// connect(true) leaves the target running, where connect(false) leaves it halted.
TEST(EmuAdapterWithScript, HooksRunAroundEveryProbeOperation)
{
    configure(kFull, {});
    auto rig = makeRig();
    ASSERT_TRUE(rig.adapter->connect(true));
    EXPECT_EQ(rig.adapter->getState(), EmuPort::StateRunning);
    EXPECT_TRUE(rig.adapter->halt());
    EXPECT_TRUE(rig.adapter->run());
    EXPECT_TRUE(rig.adapter->runFree());
    EXPECT_TRUE(rig.adapter->step());
    EXPECT_TRUE(rig.adapter->reset());
    // onPreRun counts 3 because run, runFree and step each pass through it, while onRun and
    // onRunFree belong to one operation each. onDisconnect is still 0, as nothing has disconnected
    // yet.
    const struct
    {
        const char* hook;
        int calls;
    } expected[] = {{"onConnect", 1}, {"onHalt", 1}, {"onPreRun", 3}, {"onRun", 1}, {"onRunFree", 1},
        {"onPreReset", 1}, {"onReset", 1}, {"onDisconnect", 0}};
    for (const auto& e : expected)
        EXPECT_EQ(rig.calls(e.hook), e.calls) << e.hook;
    // Apart from the handle, which is not recorded, the hook gets no arguments.
    EXPECT_EQ(rig.info("args:onHalt"), "");

    rig.adapter->disconnect();
    EXPECT_EQ(rig.calls("onDisconnect"), 1);
    EXPECT_EQ(rig.adapter->getState(), EmuPort::StateDisconnected);
}

// onPreRun is asked before the plug-in, so its refusal must leave the three plug-in counters
// unchanged and the target halted.
TEST(EmuAdapterWithScript, RefusingPreRunStopsRunFreeRunAndStepBeforeTheTarget)
{
    configure(kFull, {});
    PluginCounters counts(kFull);
    auto rig = makeRig();
    ASSERT_TRUE(rig.adapter->connect(false));
    rig.answer("fail:onPreRun", "watchdog armed");
    const int runs = counts("run"), frees = counts("runFree"), steps = counts("step");
    EXPECT_FALSE(rig.adapter->run());
    EXPECT_FALSE(rig.adapter->runFree());
    EXPECT_FALSE(rig.adapter->step());
    EXPECT_EQ(counts("run"), runs);
    EXPECT_EQ(counts("runFree"), frees);
    EXPECT_EQ(counts("step"), steps);
    EXPECT_EQ(rig.errorText(), "onPreRun failed: watchdog armed.");
    EXPECT_EQ(rig.adapter->getState(), EmuPort::StateHalted);

    // The next operation that succeeds clears the script's error; the plug-in's then shows.
    EXPECT_TRUE(rig.adapter->halt());
    EXPECT_EQ(rig.adapter->getErrorCode(), 0);
}

// The plug-in halts first and onHalt follows only on success, so the hook stays at 0 calls and the
// plug-in's code 7 and text come through.
TEST(EmuAdapterWithScript, PluginFailureIsReportedAsThePlugins)
{
    configure(kFull, {{"refuse", "halt"}});
    auto rig = makeRig();
    ASSERT_TRUE(rig.adapter->connect(false));
    EXPECT_FALSE(rig.adapter->halt());
    EXPECT_EQ(rig.calls("onHalt"), 0);
    EXPECT_EQ(rig.adapter->getErrorCode(), 7);
    EXPECT_EQ(rig.errorText(), "refused halt");
    configure(kFull, {});
}

TEST(EmuAdapterWithScript, PropertiesAndParameters)
{
    configure(kFull, {});
    auto rig = makeRig();
    std::string value = "kept";
    EXPECT_TRUE(rig.adapter->getInfo("channel", value)); // the plug-in's own key
    EXPECT_EQ(value, "scripted");
    // The plug-in does not know this key, so the question passes on to the script.
    rig.answer("device-id", "F29H85");
    EXPECT_TRUE(rig.adapter->getInfo("device-id", value));
    EXPECT_EQ(value, "F29H85");

    std::string reply = "stale";
    EXPECT_TRUE(rig.adapter->setParameter("plugin-param", "1", reply));
    EXPECT_EQ(reply, "taken");
    // A refusal that comes with a reply is final: the script would have accepted this name, yet
    // the result stays false.
    EXPECT_FALSE(rig.adapter->setParameter("refused-with-reply", "x", reply));
    EXPECT_EQ(reply, "the plug-in refuses x");
    // Here the plug-in refuses without a reply, so the script gets the parameter. Its success also
    // empties the text left in reply by the call before.
    EXPECT_TRUE(rig.adapter->setParameter("core", "cpu2", reply));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(rig.info("core"), "cpu2");
    rig.answer("fail:setParameter", "unknown parameter");
    EXPECT_FALSE(rig.adapter->setParameter("ap", "3", reply));
    EXPECT_EQ(reply, "setParameter failed: unknown parameter.");
    EXPECT_EQ(rig.adapter->getErrorCode(), 0); // parameters leave the own error alone

    // A script without getInfo answers true and leaves the value as it was.
    auto bare = makeRig("return {}");
    value = "kept";
    EXPECT_TRUE(bare.adapter->getInfo("anything", value));
    EXPECT_EQ(value, "kept");
}

// The wrapper is built by hand with an empty script pointer. Operations that would fall back to a
// hook or to getInfo have to end with the plug-in's answer.
TEST(EmuAdapterWithScript, WithoutScriptEveryAnswerIsThePlugins)
{
    configure(kFull, {{"hw-breakpoints", "1"}});
    auto plugin = EmuAdapterFactory::getInstance(kFull, "plain");
    EmuAdapterWithScript wrapper(plugin, boost::shared_ptr<EmuScript>());
    EXPECT_FALSE(wrapper.hasScript());
    EXPECT_TRUE(wrapper.connect(false));
    EXPECT_EQ(wrapper.getNumHardwareBreakpoints(), 1);
    EXPECT_EQ(wrapper.getOverflowBreakpoints(), 0);
    EXPECT_TRUE(wrapper.setBreakpoint(1, EmuPort::HardwareBreakpoint));
    EXPECT_FALSE(wrapper.setBreakpoint(2, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(wrapper.getErrorCode(), 7);
    EXPECT_FALSE(wrapper.setWatchpoint(1, 1, EmuPort::WriteWatch));
    EXPECT_EQ(wrapper.getWatchpointCost(EmuPort::AccessWatch), 0);
    std::string value = "kept";
    EXPECT_FALSE(wrapper.getInfo("device-id", value));
    EXPECT_FALSE(wrapper.setParameter("core", "1", value));
    // The reply is emptied even though the parameter was refused; "kept" had survived the failed
    // getInfo before it.
    EXPECT_EQ(value, "");
    auto kind = EmuPort::WriteWatch;
    unsigned int address = 0, pc = 0;
    bool pcValid = false;
    EXPECT_FALSE(wrapper.getWatchpointHit(kind, address, pc, pcValid));
    unsigned short word = 0x1234;
    EXPECT_TRUE(wrapper.writeMemory(0x40, &word, 1));
    // Cleared between writing and reading, so the value can come back only from the target's
    // memory.
    word = 0;
    EXPECT_TRUE(wrapper.readMemory(0x40, &word, 1));
    EXPECT_EQ(word, 0x1234);
    configure(kFull, {});
}
