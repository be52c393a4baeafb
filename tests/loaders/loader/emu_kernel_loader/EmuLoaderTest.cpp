// The C28x flasher loader: the script's boot parameters by architecture, the built-in init sequences
// without a script, and its texts.
#include "EmuKernelLoaderFixture.h"

#include "loaders/loader/emu_loader/EmuLoader.h"

#include <boost/format.hpp>
#include <functional>
#include <gmock/gmock.h>

namespace emu_loader_test {

using namespace emu_kernel_loader_test;
using Calls = std::vector<std::string>;

// The flasher of these tests: 4 bytes at 0x8000, entry 0x8002.
const std::string kFlasherWrite = "write 0x8000 0001 0203";
// Register 0 is the program counter, and the value is the image's entry, not its load address, so
// a loader that mixed up the two would be noticed.
const std::string kPcWrite = "writeRegister 0 0x8002";

// Runs the loader against a recording probe and compares the complete list of calls, so an extra,
// missing or reordered access fails a test. SetUp prepares a c28x chip; tests that go through
// several cases call renew() between them.
class EmuLoaderRun : public EmuKernelLoaderFixture<EmuLoader>
{
public:
    void SetUp() override { prepare("c28x"); }

    // Brings the loader to the point where only start() is left: chip, image and port. Settings
    // stay unset and are added by the tests that need them.
    void prepare(const std::string& type)
    {
        ASSERT_TRUE(loader->setParameter("chip", chipOf(type, 2)));
        ASSERT_TRUE(loader->setProgData(image(0x8000, 4, 2, 0x8002)));
        attach();
    }

    // Gives the next case a clean state. The reports are cleared because run() expects exactly one
    // final report. The holder must point to the new probe before prepare() runs, as that hands
    // the holder's address to the new loader.
    void renew(const std::string& type = "c28x")
    {
        TearDown();
        reports.clear();
        probe = boost::make_shared<RecordingProbe>();
        holder = probe;
        make(false);
        prepare(type);
    }

    void initSequence(const std::string& id)
    {
        ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"init_sequence_id":")" + id + R"("}})"));
    }

    // Stores a 32-bit value as two units, low half first, which is the layout Expected::r32 reads
    // back.
    void poke32(std::uint32_t address, std::uint32_t value)
    {
        probe->poke(address, static_cast<std::uint16_t>(value & 0xFFFF));
        probe->poke(address + 1, static_cast<std::uint16_t>(value >> 16));
    }
};

TEST_F(EmuLoaderRun, ScriptBootModeAndPcFollowTheArchitecture)
{
    // The flag separates the architectures that boot in "custom" mode from those that use "ram".
    // It also decides whether the loader writes the program counter: in "ram" mode it leaves it
    // alone.
    const struct
    {
        const char* type;
        bool custom;
    } cases[] = {{"piccolo3", true}, {"c280", true}, {"delfino2", true}, {"c28x", false}, {"f2837xd", false}};
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.type);
        renew(entry.type);
        // With a script the identifier is not looked at.
        initSequence("no such sequence");
        run();
        Calls expected{"hasScript", "setParameter mode bootload",
                       std::string("setParameter bootmode ") + (entry.custom ? "custom" : "ram"), "halt", "reset",
                       kFlasherWrite};
        if (entry.custom)
            expected.push_back(kPcWrite);
        // Both boot parameters are switched to flash after the image is written and before the
        // flasher is started.
        for (const char* call : {"setParameter mode flash", "setParameter bootmode flash", "run"})
            expected.push_back(call);
        EXPECT_EQ(probe->calls(), expected);
        EXPECT_EQ(last().state, Loader::Completed);
    }
}

// The probe calls the init sequences make, written from the device families' register lists.
class Expected
{
public:
    // Reads return what the probe's memory holds while the expectation is being built, and writes
    // are only noted, not applied. So the test must poke its values before this point and build
    // the expectation before run().
    explicit Expected(RecordingProbe& probe) : mProbe(probe) {}

    // The text has to match the probe's own format: the address without padding, each unit as four
    // hex digits.
    void w16(std::uint32_t address, std::uint16_t value)
    {
        mCalls.push_back((boost::format("write 0x%x %04x") % address % value).str());
    }
    // One write of two units, low half first: 0xA5A50000 at 0x5D122 becomes "write 0x5d122 0000
    // a5a5".
    void w32(std::uint32_t address, std::uint32_t value)
    {
        mCalls.push_back((boost::format("write 0x%x %04x %04x") % address % (value & 0xFFFF) % (value >> 16)).str());
    }
    std::uint16_t r16(std::uint32_t address)
    {
        mCalls.push_back((boost::format("read 0x%x 1") % address).str());
        return mProbe.peek(address);
    }
    // Notes one read of two units, not two reads of one, and joins them with the lower address as
    // the low half.
    std::uint32_t r32(std::uint32_t address)
    {
        mCalls.push_back((boost::format("read 0x%x 2") % address).str());
        return mProbe.peek(address) | std::uint32_t(mProbe.peek(address + 1)) << 16;
    }
    // The selector's read, then the block's start as the test chose it.
    std::uint32_t select(std::uint32_t selector, std::uint32_t start)
    {
        r32(selector);
        return start;
    }
    // Eight 32-bit reads, each two addresses further: a start of 0x78020 ends with the read at
    // 0x7802E.
    void block(std::uint32_t start)
    {
        for (std::uint32_t k = 0; k < 8; ++k)
            r32(start + 2 * k);
    }
    // Alternates between the two blocks, one 32-bit read each, instead of finishing the first
    // block before the second.
    void interleaved(std::uint32_t first, std::uint32_t second)
    {
        for (std::uint32_t k = 0; k < 8; ++k)
        {
            r32(first + 2 * k);
            r32(second + 2 * k);
        }
    }
    // The whole run without a script around the sequence's calls.
    Calls run() const
    {
        Calls calls{"hasScript", "halt", "reset"};
        calls.insert(calls.end(), mCalls.begin(), mCalls.end());
        calls.push_back(kFlasherWrite);
        calls.push_back(kPcWrite);
        calls.push_back("run");
        return calls;
    }

private:
    RecordingProbe& mProbe;
    Calls mCalls;
};

TEST_F(EmuLoaderRun, Sequence28004xFollowsItsRegisterList)
{
    // The first pass has no zone keys and a set marker, the second has keys and no marker, so both
    // branches of each choice are covered.
    for (const bool withKeys : {false, true})
    {
        SCOPED_TRACE(withKeys);
        renew();
        probe->setHasScript(false);
        initSequence("28004x");
        if (withKeys)
        {
            // This second "settings" names no sequence, and the one set above stays in force. Two
            // keys are given in decimal: 4294967295 is 0xFFFFFFFF and 305419896 is 0x12345678.
            ASSERT_TRUE(loader->setParameter(
                "settings", R"({"settings":{"zone_keys":[1, 2, 3, 4, 4294967295, 305419896, 0, 7]}})"));
        }
        // Selectors: 29 ones (base - 16), bit 28 clear (base + 448), bit 2 the first clear one, all clear.
        poke32(0x5F000, 0x1FFFFFFF);
        // The four block starts fit base + 16 * n, where n is the highest clear bit from 28
        // downwards, or -1 if there is none. Here n is 28, giving 448; for 0xFFFFFFFB it is 2,
        // giving 32; for zero it is again 28.
        poke32(0x5F100, 0x0FFFFFFF);
        poke32(0x5F040, 0xFFFFFFFB);
        poke32(0x5F140, 0x00000000);
        // Entry i is copied to entry i of the destinations. The distance between the two is not
        // constant, so the pairs have to be listed.
        const std::uint32_t sources[] = {0x70200, 0x70202, 0x70206, 0x7020A, 0x7020C, 0x7020E, 0x70212, 0x70214,
                                         0x70216, 0x70218, 0x7021A, 0x70220, 0x70222, 0x70224, 0x70226, 0x70228,
                                         0x7022C, 0x70230, 0x70232, 0x70234, 0x70236, 0x70238, 0x70604, 0x70606,
                                         0x70608, 0x7060A, 0x70624, 0x70626, 0x70628, 0x7062A};
        const std::uint32_t destinations[] = {
            0x5D008, 0x5D00A, 0x5D012, 0x5D016, 0x5D018, 0x5D01A, 0x5D01E, 0x5D020, 0x5D022, 0x5D024,
            0x5D026, 0x5D02C, 0x5D02E, 0x5D030, 0x5D032, 0x5D034, 0x5D038, 0x5D03A, 0x5D03C, 0x5D03E,
            0x5D040, 0x5D042, 0x5D140, 0x5D142, 0x5D144, 0x5D146, 0x5D160, 0x5D162, 0x5D164, 0x5D166};
        // Each source gets its own value in both halves, such as 0xA0030003 for i = 3, so a copy
        // from the wrong register cannot pass.
        for (std::uint32_t i = 0; i < 30; ++i)
            poke32(sources[i], 0xA0000000 + i * 0x10001);
        // The top byte decides about the copy: 0x5A allows it and leaves the low nibble 9, while
        // 0x12 prevents it.
        poke32(0x7064C, withKeys ? 0x12345678 : 0x5A00ABC9);

        Expected expected(*probe);
        expected.w16(0x5FB00, 0x0000);
        expected.w16(0x7029, 0x0068);
        for (const std::uint32_t address :
             {0x78000, 0x78004, 0x78008, 0x78200, 0x78204, 0x78208, 0x78400, 0x78404, 0x78408, 0x78600, 0x78604,
              0x78608, 0x703F0, 0x78010, 0x78014, 0x78018, 0x7801E, 0x7800C, 0x7800E, 0x7801C, 0x78210, 0x78214,
              0x78218, 0x7821E, 0x7820C, 0x7820E, 0x7821C})
            expected.r32(address);
        expected.block(expected.select(0x5F000, 0x78020));
        expected.block(expected.select(0x5F100, 0x78430 + 448));
        expected.block(expected.select(0x5F040, 0x78230 + 32));
        expected.block(expected.select(0x5F140, 0x78630 + 448));
        const std::uint32_t keys[] = {1, 2, 3, 4, 0xFFFFFFFF, 0x12345678, 0, 7};
        // Keys 0 to 3 go to 0x5F010 onwards and keys 4 to 7 to 0x5F050 onwards, so key 5 lands at
        // 0x5F052. Without keys all eight are written as ones.
        for (std::uint32_t i = 0; i < 8; ++i)
            expected.w32((i < 4 ? 0x5F010 : 0x5F050) + 2 * (i % 4), withKeys ? keys[i] : 0xFFFFFFFF);
        // The argument is evaluated before w32() runs, so the read is noted ahead of its write.
        // Each register is copied before the next one is read.
        for (std::uint32_t i = 0; i < 30; ++i)
            expected.w32(destinations[i], expected.r32(sources[i]));
        // With the marker present the register is read twice, once for the check and once for the
        // value; without it there is one read and no write.
        if (expected.r32(0x7064C) >> 24 == 0x5A)
            expected.w32(0x5D12E, expected.r32(0x7064C) & 0xF);
        expected.w16(0x5F412, 0x0003);
        expected.w16(0x5F432, 0x00FF);
        expected.w16(0x5F452, 0x000F);

        run();
        EXPECT_EQ(probe->calls(), expected.run());
        EXPECT_EQ(last().state, Loader::Completed);
        // The 0x5A marker copies its low nibble only.
        EXPECT_EQ(probe->peek(0x5D12E), withKeys ? 0 : 0x9);
    }
}

TEST_F(EmuLoaderRun, Sequence2837xFollowsItsRegisterList)
{
    probe->setHasScript(false);
    initSequence("2837x");
    poke32(0x5F000, 0x1FFFFFFF);
    // Only bit 28 is clear, so the second block starts 28 * 16 = 448 above its base. The first
    // selector has no clear bit up to 28 and gives base - 16.
    poke32(0x5F040, 0xEFFFFFFF);

    Expected expected(*probe);
    expected.w32(0x5D122, 0xA5A50000);
    expected.w16(0x5FB00, 0x0000);
    expected.w16(0x7029, 0x0068);
    for (const std::uint32_t address : {0x703F0, 0x78000, 0x78004, 0x78008, 0x78200, 0x78204, 0x78208, 0x78010,
                                        0x78210, 0x78014, 0x78214, 0x78018, 0x78218, 0x7801E, 0x7821E})
        expected.r32(address);
    // Both selectors are read before either block, which the interleaved reads need.
    const std::uint32_t first = expected.select(0x5F000, 0x78020);
    const std::uint32_t second = expected.select(0x5F040, 0x78230 + 448);
    expected.interleaved(first, second);
    expected.w16(0x5F412, 0x000F);
    expected.w16(0x5F432, 0x003F);
    expected.w16(0x5F452, 0xFFFF);

    run();
    EXPECT_EQ(probe->calls(), expected.run());
}

TEST_F(EmuLoaderRun, Sequence2805xFollowsItsRegisterList)
{
    probe->setHasScript(false);
    initSequence("2805x");
    // Has bits outside 0x0068 set, so the check for 0x0169 at the end shows that the sequence adds
    // its bits and keeps the others.
    probe->poke(0x7029, 0x0101);
    poke32(0xB80, 0x3FFFFFFF);
    poke32(0xBC0, 0xDFFFFFFF);
    probe->poke(0x986, 0x1234);
    probe->poke(0x3D7FDF, 0xABCD);
    poke32(0x3D7FD0, 0x11112222);
    poke32(0x3D7FD2, 0x33334444);
    poke32(0x3D7FD4, 0x55556666);

    Expected expected(*probe);
    expected.w16(0x7029, expected.r16(0x7029) | 0x0068);
    expected.w16(0x7025, 0x0055);
    expected.w16(0x7025, 0x00AA);
    for (const std::uint32_t address : {0x3D7A00, 0x3D7800, 0x3D7A02, 0x3D7802, 0x3D7A04, 0x3D7804, 0x3D7FFE})
        expected.r32(address);
    // 30 ones: base - 16; bit 29 clear: base + 464.
    const std::uint32_t first = expected.select(0xB80, 0x3D7A10);
    // This family scans from bit 29, one higher than the other two sequences: 29 * 16 = 464.
    const std::uint32_t second = expected.select(0xBC0, 0x3D7820 + 464);
    expected.interleaved(first, second);
    expected.r16(0xB99);
    expected.r16(0xBD9);
    // Read into a variable first because the operands of | have no fixed order of evaluation; with
    // both reads in one expression their order in the list would be open.
    const std::uint16_t control = expected.r16(0x986);
    // Merges two values by mask: 0x1234 & 0xE00F is 0x0004, 0xABCD & 0x1FF0 is 0x0BC0, together
    // 0x0BC4.
    expected.w16(0x986, static_cast<std::uint16_t>((control & 0xE00F) | (expected.r16(0x3D7FDF) & 0x1FF0)));
    expected.w32(0x886, expected.r32(0x3D7FD0));
    expected.w32(0x888, expected.r32(0x3D7FD2));
    expected.w32(0x88A, expected.r32(0x3D7FD4));

    run();
    EXPECT_EQ(probe->calls(), expected.run());
    EXPECT_EQ(probe->peek(0x7029), 0x0169);
    EXPECT_EQ(probe->peek(0x986), 0x0BC4);
}

TEST_F(EmuLoaderRun, InitSequencesIgnoreFailingProbeAccess)
{
    probe->setHasScript(false);
    initSequence("2837x");
    probe->failOn("read");
    // The limit keeps this failure within the init sequence. The flasher's own write comes later
    // and must succeed, since a failure there ends the run.
    probe->failOn("write", 1);
    run();
    EXPECT_EQ(last().state, Loader::Completed);
}

TEST_F(EmuLoaderRun, WithoutScriptOrSequenceTheFlasherIsWrittenAndStarted)
{
    probe->setHasScript(false);
    run();
    // With neither a script nor a sequence, nothing lies between the reset and the flasher's
    // write.
    EXPECT_EQ(probe->calls(), (Calls{"hasScript", "halt", "reset", kFlasherWrite, kPcWrite, "run"}));
}

TEST_F(EmuLoaderRun, UnknownSequenceFailsAfterHaltAndResetWithNothingWritten)
{
    probe->setHasScript(false);
    initSequence("2838x");
    run();
    // The identifier is accepted as a setting and judged only during the run, after halt and
    // reset. The failure is not marked as a link error.
    EXPECT_EQ(errorText(), "Unsupported init sequence: 2838x");
    EXPECT_FALSE(isLinkError());
    EXPECT_EQ(probe->calls(), (Calls{"hasScript", "halt", "reset"}));
}

TEST_F(EmuLoaderRun, FailuresGiveTheirTexts)
{
    // Rows with a script fail on one of its four parameters; the others take the path without a
    // script. Only a failed halt or memory write counts as a link error.
    const struct
    {
        const char* name;
        bool scripted;
        std::function<void(RecordingProbe&)> arrange;
        const char* failure; // %s: the description with a leading blank
        bool link;
    } cases[] = {
        {"mode", true, [](RecordingProbe& p) { p.setResult("mode=bootload", false, ""); },
         "Unable to set script parameter.", false},
        {"bootmode", true, [](RecordingProbe& p) { p.setResult("bootmode=ram", false, ""); },
         "Unable to set script parameter.", false},
        {"flash mode", true, [](RecordingProbe& p) { p.setResult("mode=flash", false, ""); },
         "Unable to set script parameter.", false},
        {"flash bootmode", true, [](RecordingProbe& p) { p.setResult("bootmode=flash", false, ""); },
         "Unable to set script parameter.", false},
        {"halt", false, [](RecordingProbe& p) { p.failOn("halt"); }, "Unable to halt the target.", true},
        {"write", false, [](RecordingProbe& p) { p.failOn("write"); }, "Unable to write memory.", true},
        {"pc", false, [](RecordingProbe& p) { p.failOn("writeRegister"); }, "Unable to configure PC.", false},
        {"run", false, [](RecordingProbe& p) { p.failOn("run"); }, "Unable to run the flasher.%s", false},
    };
    // Each failure is tried without and with a description from the probe, to show which texts
    // pass it on.
    for (const char* description : {"", "probe trouble"})
    {
        for (const auto& entry : cases)
        {
            SCOPED_TRACE(std::string(entry.name) + " / " + description);
            // Failures arranged on a probe stay with it, so each row needs a new one.
            renew();
            probe->setHasScript(entry.scripted);
            probe->setError(*description ? 2 : 0, description);
            entry.arrange(*probe);
            run();
            std::string expected = entry.failure;
            const auto at = expected.find("%s");
            // The blank belongs to the description: with none, the text ends at the full stop.
            if (at != std::string::npos)
                expected.replace(at, 2, *description ? std::string(" ") + description : "");
            EXPECT_EQ(last().state, Loader::Failed);
            EXPECT_EQ(errorText(), expected);
            EXPECT_EQ(isLinkError(), entry.link);
        }
        // Kept out of the table because this text ends with a blank even when there is no
        // description.
        renew();
        probe->setError(*description ? 2 : 0, description);
        probe->failOn("reset");
        run();
        EXPECT_EQ(errorText(), std::string("Unable reset target. ") + description);
    }
}

TEST_F(EmuLoaderRun, SettingsTakeTheSequenceAndTheZoneKeys)
{
    // Zone keys must be an array of exactly eight integers from 0 to 4294967295. A sequence
    // identifier of the wrong type is tolerated, unlike wrong keys.
    const struct
    {
        const char* settings;
        bool accepted;
    } cases[] = {
        {R"({"zone_keys":[0,0,0,0,0,0,0,4294967295]})", true},
        {R"({"zone_keys":[0,0,0,0,0,0,0]})", false},
        {R"({"zone_keys":[0,0,0,0,0,0,0,0,0]})", false},
        {R"({"zone_keys":[0,0,0,0,0,0,0,4294967296]})", false},
        {R"({"zone_keys":[0,0,0,0,0,0,0,-1]})", false},
        {R"({"zone_keys":[0,0,0,0,0,0,0,1.5]})", false},
        {R"({"zone_keys":["0","0","0","0","0","0","0","0"]})", false},
        {R"({"zone_keys":"ffffffff"})", false},
        {R"({"zone_keys":{}})", false},
        {R"({"init_sequence_id":5})", true},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.settings);
        renew();
        EXPECT_EQ(loader->setParameter("settings", std::string(R"({"settings":)") + entry.settings + "}"),
                  entry.accepted);
        EXPECT_EQ(loader->getMessage(), entry.accepted ? "" : "JSON parse error.");
    }
    // A refused "settings" keeps the sequence it had; a sequence that is no string changes nothing.
    renew();
    probe->setHasScript(false);
    initSequence("2838x");
    // The identifier in this text is a known one, but the bad key list refuses the whole object,
    // so "2838x" stays. The null identifier after it is accepted and changes nothing either, which
    // the final error text confirms.
    EXPECT_FALSE(loader->setParameter("settings", R"({"settings":{"init_sequence_id":"2837x","zone_keys":[1]}})"));
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"init_sequence_id":null}})"));
    run();
    EXPECT_EQ(errorText(), "Unsupported init sequence: 2838x");
}

} // namespace emu_loader_test
