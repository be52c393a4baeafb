// The reflash guard over generated images, review-only mode, and what a failed generation leaves behind.
#include "GeneratorFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both texts open with this sentence, and it has no closing punctuation because the error
// continues it with a colon and the list of paths while the refusal continues it with a full stop.
const std::string kSummary = "This profile leaves no way to reprogram the device. It runs at SSU Mode 3, where the "
                             "access protection ranges are enforced, and every reflash path is blocked";
const std::string kAdvice =
    "The flash kernel that applies this configuration has to keep running under it, and writing the other seccfg "
    "slot needs a working kernel too, so this cannot be undone on the device. Grant the kernel's link its footprint "
    "(the `flasher` preset emits it), or set `allow_no_reflash = true` in the profile to say the lockout is "
    "intended.";

class ReflashGuard : public GeneratorTest, public ::testing::Test
{
};

// The flat profile without overrides already trips the guard, so the cases below only add the
// settings that change the verdict.
TEST_F(ReflashGuard, ALockoutFailsWithEveryPathAndTheWayBack)
{
    EXPECT_FALSE(generator.generateFromScript(flatProfile()));
    const std::string& message = generator.getLastError();
    EXPECT_THAT(message, StartsWith(kSummary + ":\n  UART: "));
    EXPECT_THAT(message, HasSubstr("\n  JTAG: "));
    EXPECT_THAT(message, HasSubstr("\n  The seccfg update owner is"));
    // The extra 1 takes in the newline before the advice, which shows that the advice is a line of
    // its own and that nothing follows it.
    EXPECT_EQ(message.substr(message.size() - kAdvice.size() - 1), "\n" + kAdvice);
    // Pins the length of the advice, so a rewording has to change this number as well as the text.
    EXPECT_EQ(kAdvice.size(), 331u);
    // The refusal is the one-line form: the same summary and advice, without the list of paths.
    EXPECT_EQ(generator.getRefusal(), kSummary + ". " + kAdvice);
}

// The profile is the one that fails above; in review-only mode generation succeeds and the images
// can be fetched, yet the refusal text is still set. A caller therefore has to look at getRefusal
// as well as the result.
TEST_F(ReflashGuard, ReviewOnlyKeepsTheImagesAndSaysWhy)
{
    generator.setReviewOnly(true);
    EXPECT_TRUE(generator.generateFromScript(flatProfile())) << generator.getLastError();
    EXPECT_EQ(generator.getRefusal(), kSummary + ". " + kAdvice);
    std::vector<uint8_t> image;
    EXPECT_TRUE(generator.getSeccfg("CPU1", image));
    EXPECT_EQ(image.size(), 2048u);
}

TEST_F(ReflashGuard, AcknowledgedOrUnenforcedProfilesPass)
{
    struct Case
    {
        const char* what;
        std::string root;
        bool passes;
    };
    // Modes 1 and 2 mark the boundary of the check: 1 passes, 2 is refused like the default. The
    // refused case comes before a passing one on purpose of coverage: the last row also shows that
    // a success clears the refusal its predecessor left.
    const Case cases[] = {
        {"allow_no_reflash", "allow_no_reflash = true,", true},
        {"recovery_safe false", "recovery_safe = false,", true},
        {"SSU mode 1", "ssu_mode = 1,", true},
        {"SSU mode 2 is checked", "ssu_mode = 2,", false},
        {"a custom boot loader", "custom_bootloader = { size_kb = 12 },", true},
    };
    for (const Case& c : cases)
    {
        // All rows share one generator, so state that leaked from one generation into the next
        // would show here.
        EXPECT_EQ(generator.generateFromScript(flatProfile({.root = c.root})), c.passes)
            << c.what << ": " << generator.getLastError();
        if (c.passes)
        {
            EXPECT_TRUE(generator.getRefusal().empty()) << c.what;
        }
    }
    // Generates again instead of relying on the last row of the table, so rows can be reordered. A
    // custom boot loader passes the guard but leaves a note.
    generator.generateFromScript(flatProfile({.root = "custom_bootloader = { size_kb = 12 },"}));
    EXPECT_THAT(generator.getGenerationNotes(),
                ::testing::Contains(StartsWith("A custom_bootloader region is reserved")));
}

// When the footprint cannot be read the check has no basis for a verdict, and generation fails
// with that reason instead of letting the profile through.
TEST_F(ReflashGuard, ADeviceWithoutAShippedKernelCannotBeRuledOn)
{
    EXPECT_FALSE(generator.generateFromScript(flatProfile({.root = "device = '29H85xTM8,DM7,DM6',"})));
    EXPECT_THAT(generator.getLastError(),
                StartsWith("The flash kernel footprint could not be read for the reflash check: "));
}

TEST_F(ReflashGuard, AFailedGenerationKeepsTheLastImagesAndTheGeneratorWorks)
{
    // The 7 is there to be removed: asking for an image before any generation returns false and
    // empties the caller's vector, but does not count as an error.
    std::vector<uint8_t> image{7};
    EXPECT_FALSE(generator.getSeccfg("CPU1", image));
    EXPECT_TRUE(image.empty());
    EXPECT_TRUE(generator.getLastError().empty());

    ASSERT_TRUE(generator.generateFromScript(flatProfile({.root = "allow_no_reflash = true,"})));
    std::vector<uint8_t> first;
    ASSERT_TRUE(generator.getSeccfg("CPU1", first));

    // The lockout is acknowledged and the mode is 1, so the guard has nothing to object to and the
    // failure can only come from the reserved name CERT.
    EXPECT_FALSE(
        generator.generateFromScript(flatProfile({.root = "allow_no_reflash = true, ssu_mode = 1,"
                                                          " extra_aprs = { { name = 'CERT', type = 'Data' } },"})));
    EXPECT_THAT(generator.getLastError(), HasSubstr("the name is reserved for the certificate region"));
    std::vector<uint8_t> kept;
    ASSERT_TRUE(generator.getSeccfg("CPU1", kept));
    EXPECT_EQ(kept, first);

    // A success after the failure replaces the kept image: the new revision 7 appears at byte
    // 0x7FC (2044).
    EXPECT_TRUE(generator.generateFromScript(flatProfile({.root = "allow_no_reflash = true, upp_revision = 7,"})));
    std::vector<uint8_t> next;
    ASSERT_TRUE(generator.getSeccfg("CPU1", next));
    EXPECT_EQ(next[0x7FC], 7);
}

TEST_F(ReflashGuard, YieldTextsNotesAndGuardsComeBackWithTheImages)
{
    // Each setting provokes one of the outputs checked below: the isolated SPIA_REGS collides with
    // the `*` of LINK2, 600 kB of code flash exceeds the 512 kB populated, and the boot loader
    // adds the second note.
    ASSERT_TRUE(generator.generateFromScript(
        flatProfile({.root = "allow_no_reflash = true, route = 'hs-fs', device = '29H85xTM8,DM7,DM6', "
                             "custom_bootloader = { size_kb = 12 }, isolated_peripherals = { 'SPIA_REGS' },",
                     .link2 = ", code_flash_kb = 600, periphs_rw = '*'"})))
        << generator.getLastError();
    EXPECT_THAT(generator.getWildcardYields(),
                ::testing::ElementsAre("CPU1: the wildcard on system_links \"LINK2\" periphs_rw yields SPIA_REGS to "
                                       "isolated_peripherals"));
    const auto& notes = generator.getGenerationNotes();
    // Fatal on a mismatch, because the checks below index both notes.
    ASSERT_EQ(notes.size(), 2u);
    // The range spans 0x80000 bytes, 512 kB, which is the difference between the 1024 kB and the
    // 512 kB that the note names.
    EXPECT_EQ(notes[0], "CPU1 grants flash at 0x10080000-0x100FFFFF, which 29H85xTM8,DM7,DM6 does not populate: its "
                        "read ports carry 512 kB each, not 1024. Regions: CPU1_LINK2_codeFlash, APR_FlashLoad_CPU1. "
                        "SysConfig places them "
                        "there too, so the image matches what it generates");
    EXPECT_THAT(notes[1], StartsWith("A custom_bootloader region is reserved"));
    // The overrides set neither recovery_safe nor ssu_mode, so true and 3 come from the base
    // profile or the defaults.
    const ReflashGuards& guards = generator.getReflashGuards();
    EXPECT_TRUE(guards.recovery_safe);
    EXPECT_TRUE(guards.allow_no_reflash);
    EXPECT_TRUE(guards.custom_bootloader);
    EXPECT_FALSE(guards.perspective);
    EXPECT_EQ(guards.ssu_mode, 3);
    EXPECT_EQ(guards.route, "hs-fs");
}

} // namespace
