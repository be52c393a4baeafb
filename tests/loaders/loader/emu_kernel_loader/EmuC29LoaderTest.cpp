// The C29 flasher loader: its probe sequence per script revision, the HSM return and its texts.
#include "EmuKernelLoaderFixture.h"

#include "loaders/loader/emu_c29_loader/EmuC29Loader.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>

namespace emu_c29_loader_test {

using namespace emu_kernel_loader_test;
using Calls = std::vector<std::string>;

// Both notes begin with a blank because they follow directly on the error text or on the probe's
// description.
const std::string kRamNote = " RAM access did not open when requested (RAMOPENSTAT bit 1 clear); a committed RAMOPEN "
                             "lock in the active security configuration prevents it.";
const std::string kBootNote = " The security configuration disables emulation boot (EMU_BOOTEN.ENABLE = 0 after the "
                              "reset), so the device booted from flash and the flasher was never started.";
// The image that prepare() loads, four words counting up from 0, as the recording probe writes it
// down.
const std::string kFlasherWrite = "write 0x20000000 0000 0001 0002 0003";

class EmuC29LoaderRun : public EmuKernelLoaderFixture<EmuC29Loader>
{
public:
    void SetUp() override { prepare(); }

    // Shared by SetUp and renew(), so a table row starts from the same state as a plain test. A
    // failing ASSERT in here leaves this method alone, not the test that called it.
    void prepare()
    {
        ASSERT_TRUE(loader->setParameter("chip", chipOf("c29", 1)));
        ASSERT_TRUE(loader->setProgData(image(0x20000000, 4, 1)));
        // Records the requested time and returns at once, so a ten-second timeout costs no real
        // time.
        loader->setSleep([this](std::chrono::milliseconds time) { sleeps.push_back(int(time.count())); });
        loader->setLogHandler([this](std::string line) { logLines.push_back(line); }, 1, 0, 0);
        attach();
    }

    // A fresh loader and probe for one row of a table.
    void renew()
    {
        // The old loader is torn down before its records are cleared and its probe is replaced.
        // Without the clearing, reports, sleeps and log lines of earlier rows would count for this
        // one.
        TearDown();
        reports.clear();
        sleeps.clear();
        logLines.clear();
        probe = boost::make_shared<RecordingProbe>();
        holder = probe;
        make(false);
        prepare();
    }

    void hsmReturn(bool on)
    {
        ASSERT_TRUE(loader->setParameter("settings", std::string(R"({"settings":{"hsm_return":)") +
                                                         (on ? "true" : "false") + "}}"));
    }

    // The calls from the first one after `from` up to, not including, `to`.
    Calls between(const std::string& from, const std::string& to)
    {
        const Calls all = probe->calls();
        Calls out;
        bool inside = false;
        for (const std::string& call : all)
        {
            // The order of the three checks leaves both end marks out, while a repeated `from`
            // inside the range is kept.
            if (inside && call == to)
                break;
            if (inside)
                out.push_back(call);
            if (call == from)
                inside = true;
        }
        return out;
    }

    std::vector<std::string> infos() const
    {
        std::vector<std::string> out;
        for (const Report& report : reports)
            if (report.type == E::Info)
                out.push_back(report.data);
        return out;
    }

    std::vector<int> sleeps;
    std::vector<std::string> logLines;
};

// Compares complete call lists, so an additional, missing or reordered probe call fails the row.
TEST_F(EmuC29LoaderRun, EachScriptRevisionRunsItsSequenceInOrder)
{
    // Without a revision the script is given bootmode ram straight away, with a halt before the
    // first reset. Neither ramopen nor emubooten is asked.
    const Calls legacy{"hasScript", "setParameter mode bootload", "getInfo script-revision",
                       "setParameter access-port 2", "setParameter bootmode ram", "halt", "reset", kFlasherWrite,
                       "reset", "run"};
    // With a revision the device first resets into bootmode wait, RAM is requested open and
    // checked, and then the flasher is written and started by a second reset in bootmode ram.
    const Calls firstRevision{"hasScript", "setParameter mode bootload", "getInfo script-revision",
                              "setParameter access-port 2", "setParameter bootmode wait", "reset",
                              "setParameter ramopen 1", "getInfo ramopen", "setParameter bootmode ram", kFlasherWrite,
                              "reset", "getInfo emubooten", "run"};
    Calls later = firstRevision;
    // Index 3 is "setParameter access-port 2", the one step in which revision 2.0 differs from
    // 1.0. Inserting a call before it in the list above would make this remove the wrong one.
    later.erase(later.begin() + 3);
    const struct
    {
        const char* revision;
        const Calls& calls;
    } cases[] = {{"", legacy}, {"1.0", firstRevision}, {"2.0", later}};
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.revision);
        renew();
        // The flag is not consulted without a revision; with one it is off here.
        hsmReturn(std::string(entry.revision).empty());
        // For the empty revision no answer is set at all, so the query itself goes unanswered.
        if (*entry.revision)
            probe->answer("script-revision", entry.revision);
        run();
        EXPECT_EQ(probe->calls(), entry.calls);
        EXPECT_EQ(last().state, Loader::Completed);
        EXPECT_EQ(infos(), (std::vector<std::string>{R"({"info":"Downloading kernel..."})"}));
    }
}

// Success alone is not enough: the reply must name port 2. Otherwise the reply text becomes the
// error, or a fixed text when the reply is empty.
TEST_F(EmuC29LoaderRun, AccessPortMustAnswerItsSelection)
{
    const struct
    {
        bool ok;
        const char* result;
        const char* failure; // empty: passes
    } cases[] = {
        {true, "access-port 2", ""},
        {true, "access-port 3", "access-port 3"},
        {false, "Invalid access port.", "Invalid access port."},
        {false, "", "Unable to set access port to CPU1."},
        {true, "", "Unable to set access port to CPU1."},
    };
    // Revision 2.0 is left out because its sequence does not select an access port.
    for (const char* revision : {"", "1.0"})
    {
        for (const auto& entry : cases)
        {
            SCOPED_TRACE(std::string(revision) + " / " + entry.result);
            renew();
            probe->answer("script-revision", revision);
            probe->setResult("access-port", entry.ok, entry.result);
            // The expected texts do not contain this description, which shows that the probe's own
            // error is not added to this failure.
            probe->setError(7, "probe trouble");
            run();
            if (!*entry.failure)
            {
                EXPECT_EQ(last().state, Loader::Completed);
                continue;
            }
            EXPECT_EQ(last().state, Loader::Failed);
            EXPECT_EQ(errorText(), entry.failure);
            EXPECT_FALSE(isLinkError());
            // The failure has to come before anything is written to the target.
            EXPECT_TRUE(probe->writes().empty());
        }
    }
}

// One row of the HSM return: the script's answers and what must follow.
struct HsmCase
{
    const char* name;
    const char* runtime; // nullptr: no answer
    // nullptr leaves this query unanswered too. It is asked when hsm-runtime answers 0.
    const char* flashBooted;
    // Makes the probe refuse to set the break. That is an error when an HSM runtime is present,
    // but without one the load carries on.
    bool failArm;
    std::vector<int> states; // then halted, or running for ever when `neverStops`
    bool neverStops;
    // Tells whether CPU1 stopped inside the application; "0" leads to the flash boot error.
    const char* pcInFlash;
    const char* failure; // empty: the flasher runs
    Calls calls;         // from "getInfo script-revision" to "setParameter bootmode wait" (or to the end)
};

// Covers the decision in three stages: whether a return is needed, whether the break can be armed,
// and where CPU1 stands after the reset.
TEST_F(EmuC29LoaderRun, HsmReturnFollowsTheRuntimeAndTheFlashBoot)
{
    const std::string desc = "probe trouble";
    // The break is set before the reset, so CPU1 cannot get past the application's entry unnoticed
    // once it runs again.
    const Calls armed{"halt", "setParameter flash-fetch-break 1", "setParameter hsm-boot-reset 1",
                      "getInfo debugstatus", "run"};
    // Builds the calls of a return that got as far as polling. A timeout adds a halt after the
    // last poll, and the break is removed and the program counter read in either case.
    auto withPolls = [&](int polls, bool timedOut)
    {
        Calls calls{"getInfo hsm-runtime"};
        calls.insert(calls.end(), armed.begin(), armed.end());
        for (int i = 0; i < polls; ++i)
            calls.push_back("getState");
        if (timedOut)
            calls.push_back("halt");
        for (const char* call : {"setParameter flash-fetch-break 0", "getInfo pc-in-flash", "getInfo pc"})
            calls.push_back(call);
        return calls;
    };
    // In the state lists 2 means keep polling, while 1 and 3 end it: {2, 2, 3} takes three polls
    // and {1} takes one. The row that never stops takes 1000 polls, 10 ms apart, for the 10 s in
    // its message.
    const std::vector<HsmCase> cases = {
        {"no HSM information", nullptr, nullptr, false, {}, false, "1", "", {"getInfo hsm-runtime"}},
        {"no runtime, no flash boot", "0", "0", false, {}, false, "1", "", {"getInfo hsm-runtime", "halt",
                                                                      "getInfo flash-booted"}},
        {"no runtime, flash boot, arm fails", "0", "1", true, {}, false, "1", "",
         {"getInfo hsm-runtime", "halt", "getInfo flash-booted", "getInfo pc", "setParameter flash-fetch-break 1"}},
        {"runtime, arm fails", "1", nullptr, true, {}, false, "1",
         "Unable to arm a break on the application's entry. probe trouble",
         {"getInfo hsm-runtime", "halt", "setParameter flash-fetch-break 1"}},
        {"unreadable status", "x", nullptr, false, {}, false, "1", "Unable to read the HSM boot status. probe trouble",
         {"getInfo hsm-runtime"}},
        {"runtime returned", "1", nullptr, false, {2, 2, 3}, false, "1", "", withPolls(3, false)},
        {"CPU1 never stops", "1", nullptr, false, {}, true, "1",
         "The HSM was reset, but CPU1 ran into the application without stopping at its entry within 10 s, so the "
         "HSM runtime cannot be staged. Power-cycle the device and load again.",
         withPolls(1000, true)},
        {"flash boot missed", "1", nullptr, false, {1}, false, "0",
         "The HSM was reset, but the flash boot did not reach the application (CPU1 at 0x8000ABCD), so the HSM "
         "runtime cannot be staged. Power-cycle the device in UART boot mode and load over UART.",
         withPolls(1, false)},
    };
    for (const HsmCase& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        renew();
        hsmReturn(true);
        probe->answer("script-revision", "2.0");
        if (entry.runtime)
            probe->answer("hsm-runtime", entry.runtime);
        if (entry.flashBooted)
            probe->answer("flash-booted", entry.flashBooted);
        probe->answer("pc", "8000ABCD");
        probe->answer("pc-in-flash", entry.pcInFlash);
        // The key includes the value, so setting the break to 1 is refused while clearing it with
        // 0 would still work.
        if (entry.failArm)
            probe->setResult("flash-fetch-break=1", false, "");
        probe->setStates(entry.states, entry.neverStops ? EmuPort::StateRunning : EmuPort::StateHalted);
        probe->setError(3, desc);
        run();
        if (*entry.failure)
        {
            EXPECT_EQ(last().state, Loader::Failed);
            EXPECT_EQ(errorText(), entry.failure);
            EXPECT_EQ(loader->getMessage(), entry.failure);
            EXPECT_FALSE(isLinkError());
            EXPECT_TRUE(probe->writes().empty());
            // "<end>" matches no call, so a failed row is compared to its very last probe call.
            // This also proves that nothing follows the failure.
            EXPECT_EQ(between("getInfo script-revision", "<end>"), entry.calls);
        }
        else
        {
            EXPECT_EQ(last().state, Loader::Completed);
            // Ends at bootmode wait, where the normal sequence resumes; its remaining calls are
            // checked by the revision test.
            EXPECT_EQ(between("getInfo script-revision", "setParameter bootmode wait"), entry.calls);
        }
    }
}

// CPU1 never stops here, so the loop runs to its limit and its timing can be read from the
// recorded sleeps.
TEST_F(EmuC29LoaderRun, HsmReturnWaitsAndPollsThroughTheInjectedSleep)
{
    hsmReturn(true);
    probe->answer("script-revision", "2.0");
    probe->answer("hsm-runtime", "1");
    probe->answer("pc", "100");
    probe->answer("pc-in-flash", "1");
    probe->setStates({}, EmuPort::StateRunning);
    run();
    // One wait of 200 ms and 1000 polls of 10 ms. The check is fatal because the lines below index
    // into the list.
    ASSERT_EQ(sleeps.size(), 1001u);
    EXPECT_EQ(sleeps[0], 200);
    EXPECT_EQ(std::count(sleeps.begin() + 1, sleeps.end(), 10), 1000);
    EXPECT_EQ(probe->count("getState"), 1000);
}

// Takes both ways into the return: a running HSM runtime, and no runtime but an application that
// booted from flash.
TEST_F(EmuC29LoaderRun, ReturnedHsmIsLoggedAndAnnounced)
{
    hsmReturn(true);
    probe->answer("script-revision", "2.0");
    probe->answer("hsm-runtime", "1");
    probe->answer("pc", "100");
    probe->answer("pc-in-flash", "1");
    run();
    EXPECT_EQ(last().state, Loader::Completed);
    // The return is announced before the download, so the order of the two texts matters as well.
    EXPECT_EQ(infos(), (std::vector<std::string>{
                           R"({"info":"An HSM runtime is running; returning the HSM to its boot ROM..."})",
                           R"({"info":"Downloading kernel..."})"}));
    EXPECT_EQ(logLines,
              (std::vector<std::string>{"[EMUC291]:HSM returned to its boot ROM; CPU1 halted at the application's entry."}));

    renew();
    hsmReturn(true);
    probe->answer("script-revision", "2.0");
    probe->answer("hsm-runtime", "0");
    probe->answer("flash-booted", "1");
    probe->answer("pc", "8000ABCD");
    probe->answer("pc-in-flash", "1");
    run();
    // The flash boot adds a line of its own with the program counter, where the answer "8000ABCD"
    // is shown as 0x8000ABCD. The closing line is the same for both ways.
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "[EMUC291]:An application has booted from flash (PC 0x8000ABCD); resetting the device so "
                            "the HSM runs its boot ROM.",
                            "[EMUC291]:HSM returned to its boot ROM; CPU1 halted at the application's entry."}));
}

// A break left armed would stay behind in the device, so the failing paths must remove it just as
// the successful one does.
TEST_F(EmuC29LoaderRun, EveryPathAfterArmingDisarmsTheBreak)
{
    const struct
    {
        const char* name;
        // Runs after the common answers are set, so a row replaces just the answer or call it
        // wants to spoil.
        std::function<void(RecordingProbe&)> arrange;
        const char* failure;
    } cases[] = {
        {"reset refused", [](RecordingProbe& p) { p.setResult("hsm-boot-reset", false, ""); },
         "Unable to reset the device. probe trouble"},
        {"run refused", [](RecordingProbe& p) { p.failOn("run", 1); }, "Unable to run CPU1 after the reset. probe trouble"},
        {"no pc", [](RecordingProbe& p) { p.answer("pc", ""); },
         "Unable to read the program counter after the reset. probe trouble"},
        {"no pc-in-flash", [](RecordingProbe& p) { p.answer("pc-in-flash", ""); },
         "Unable to read the program counter after the reset. probe trouble"},
        {"success", [](RecordingProbe&) {}, ""},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        renew();
        hsmReturn(true);
        probe->answer("script-revision", "2.0");
        probe->answer("hsm-runtime", "1");
        probe->answer("pc", "100");
        probe->answer("pc-in-flash", "1");
        probe->setError(3, "probe trouble");
        entry.arrange(*probe);
        run();
        Calls breaks;
        // rfind with position 0 is a prefix test, so setting and clearing the break are both
        // collected, in order.
        for (const std::string& call : probe->calls())
            if (call.rfind("setParameter flash-fetch-break", 0) == 0)
                breaks.push_back(call);
        // Exactly one arm and one disarm: a second disarm, or one before the arming, would fail
        // too.
        EXPECT_EQ(breaks, (Calls{"setParameter flash-fetch-break 1", "setParameter flash-fetch-break 0"}));
        if (*entry.failure)
            EXPECT_EQ(errorText(), entry.failure);
        else
            EXPECT_EQ(last().state, Loader::Completed);
    }
}

// The check for a script is the first probe call, so its failure leaves no mode set and no reset
// done.
TEST_F(EmuC29LoaderRun, WithoutScriptNothingIsTouched)
{
    probe->setHasScript(false);
    run();
    EXPECT_EQ(errorText(), "Missing emulator script.");
    EXPECT_EQ(probe->calls(), (Calls{"hasScript"}));
}

// Runs the table with and without a probe description, to cover both how the texts are put
// together and which failures count as link errors.
TEST_F(EmuC29LoaderRun, FailuresGiveTheirTextsWithTheProbesError)
{
    const struct
    {
        const char* name;
        const char* revision;
        std::function<void(RecordingProbe&)> arrange;
        const char* failure; // %s: the probe's description with a leading blank, or nothing
        // Set for the legacy halt alone, whose text also carries no probe description.
        bool link;
    } cases[] = {
        {"mode", "2.0", [](RecordingProbe& p) { p.setResult("mode", false, ""); },
         "Unable to set script parameter mode = bootload.%s", false},
        {"legacy bootmode", "", [](RecordingProbe& p) { p.setResult("bootmode=ram", false, ""); },
         "Unable to set script parameter bootmode = ram.%s", false},
        {"legacy halt", "", [](RecordingProbe& p) { p.failOn("halt"); }, "Unable to halt the target.", true},
        {"wait", "2.0", [](RecordingProbe& p) { p.setResult("bootmode=wait", false, ""); },
         "Unable to set script parameter bootmode = wait.%s", false},
        {"ramopen", "2.0", [](RecordingProbe& p) { p.setResult("ramopen", false, ""); },
         "Unable to set script parameter ramopen = 1.%s", false},
        {"ram", "2.0", [](RecordingProbe& p) { p.setResult("bootmode=ram", false, ""); },
         "Unable to set script parameter bootmode = ram.%s", false},
        {"write", "2.0", [](RecordingProbe& p) { p.failOn("write"); }, "Unable to write the flasher into RAM.%s", false},
        {"write, RAM closed", "2.0",
         [](RecordingProbe& p)
         {
             p.failOn("write");
             // The RAM note needs an explicit "0". In the plain write row ramopen is not answered,
             // and the note is absent.
             p.answer("ramopen", "0");
         },
         "Unable to write the flasher into RAM.%s RAM_NOTE", false},
        {"run", "2.0", [](RecordingProbe& p) { p.failOn("run"); }, "Unable to run the flasher.%s", false},
        {"run, no emulation boot, RAM closed", "2.0",
         [](RecordingProbe& p)
         {
             p.failOn("run");
             // Both notes can follow one failure, the boot note first.
             p.answer("emubooten", "0");
             p.answer("ramopen", "0");
         },
         "Unable to run the flasher.%s BOOT_NOTE RAM_NOTE", false},
        {"legacy run ignores emulation boot", "",
         [](RecordingProbe& p)
         {
             // The answers are the same as in the row above, but the legacy sequence never asks
             // for them, so no note can appear.
             p.failOn("run");
             p.answer("emubooten", "0");
             p.answer("ramopen", "0");
         },
         "Unable to run the flasher.%s", false},
    };
    for (const char* description : {"", "probe trouble"})
    {
        for (const auto& entry : cases)
        {
            SCOPED_TRACE(std::string(entry.name) + " / " + description);
            renew();
            probe->answer("script-revision", entry.revision);
            // An empty description goes with error code 0, meaning the probe has no error to
            // report.
            probe->setError(*description ? 5 : 0, description);
            entry.arrange(*probe);
            run();
            std::string expected = entry.failure;
            const std::string blankDescription = *description ? std::string(" ") + description : "";
            // The note marks include their leading blank because the notes bring their own.
            // Without a description "%s" simply vanishes, so "flasher.%s" ends in "flasher." with
            // no trailing blank. Marks a row does not contain are skipped.
            for (const auto& [mark, text] : std::vector<std::pair<std::string, std::string>>{
                     {"%s", blankDescription}, {" RAM_NOTE", kRamNote}, {" BOOT_NOTE", kBootNote}})
            {
                const auto at = expected.find(mark);
                if (at != std::string::npos)
                    expected.replace(at, mark.size(), text);
            }
            EXPECT_EQ(last().state, Loader::Failed);
            EXPECT_EQ(errorText(), expected);
            EXPECT_EQ(isLinkError(), entry.link);
        }
    }
}

// These two texts end in a blank that stays even when the description is empty, unlike the "%s"
// texts above. The expected value is therefore a plain concatenation.
TEST_F(EmuC29LoaderRun, ResetFailuresCarryTheDescriptionAloneEmptyOrNot)
{
    for (const int call : {1, 2})
    {
        for (const char* description : {"", "probe trouble"})
        {
            SCOPED_TRACE(std::to_string(call) + " " + description);
            renew();
            probe->answer("script-revision", "2.0");
            probe->setError(4, description);
            // The number picks which reset fails: the first goes into bootmode wait, the second
            // into bootmode ram.
            probe->failOn("reset", call);
            run();
            EXPECT_EQ(errorText(), std::string(call == 1 ? "Unable reset target. " : "Unable reset target into RAM boot. ") +
                                       description);
        }
    }
}

// The answers that would add both notes to a failed run must not turn a working load into a
// failure.
TEST_F(EmuC29LoaderRun, ClosedRamIsNotMentionedWhenTheFlasherRuns)
{
    probe->answer("script-revision", "2.0");
    probe->answer("ramopen", "0");
    probe->answer("emubooten", "0");
    run();
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(last().progress, 1.0);
    EXPECT_EQ(last().type, E::MemoryProgrammingCompleted);
}

// A value that is not a boolean, or settings that are not an object, are accepted without an error
// and leave the flag as it was.
TEST_F(EmuC29LoaderRun, HsmReturnFlagTakesOnlyBooleans)
{
    hsmReturn(true);
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"hsm_return":1}})"));
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":5})"));
    probe->answer("script-revision", "2.0");
    run();
    // The flag set at the start is still on, so the runtime is asked for. It gets no answer, which
    // ends the return after this one query.
    EXPECT_EQ(probe->count("getInfo hsm-runtime"), 1);

    // The counterpart: with the flag off not even the query is made, although a runtime would be
    // reported.
    renew();
    hsmReturn(false);
    probe->answer("script-revision", "2.0");
    probe->answer("hsm-runtime", "1");
    run();
    EXPECT_EQ(probe->count("getInfo hsm-runtime"), 0);
}

} // namespace emu_c29_loader_test
