/*
 * Drives an XblLoader with JSON parameter texts and program images and checks which it takes,
 * which it refuses and what text it leaves. The refusal tests are tables in which each case gets a
 * loader of its own, so no setting leaks from one case to the next. The other tests go on to a
 * KernelPeer run, because some bad or absent settings are accepted when set and show up only after
 * start(). There the order is parameters, image, start(), run(), and then the recorded reports are
 * read.
 */
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include <gmock/gmock.h>

using namespace xbltest;

namespace {

// The message a refusal leaves when the case expects the text to stay as it was.
const std::string kEarlier = "Unknown mode.";

// Gives a mask of one row in which only the entry at trueAt is true: booleans(3, 1) is
// [[false,true,false]]. With trueAt outside 0 to count - 1 the whole row is false.
std::string booleans(int count, int trueAt)
{
    std::string text = "[[";
    for (int i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + (i == trueAt ? "true" : "false");
    return text + "]]";
}

// Takes the expected detail from ChipDef itself, so the case follows that class's wording. The
// argument is the value of the "chip" member, not the object around it, and it has to be one that
// ChipDef refuses.
std::string chipError(const std::string& json)
{
    ChipDef chip;
    EXPECT_FALSE(chip.set("", json));
    return chip.getLastError();
}

// An accepted value and a silently refused one both leave the earlier text alone, so the return
// value and the message are checked separately.
TEST(XblLoaderParameters, RefusalsAndTheirTexts)
{
    const std::string global = R"({"global":{)";
    // The two kinds of mask are limited in different ways. A sector mask is refused by its length:
    // 65 entries fail even with only entry 0 set. An OTP mask is refused by its set entries: 17
    // entries pass when entry 15 is true and fail when entry 16 is. In the settings a member of
    // the wrong type is passed over, as with "mode":1, but a bad element inside a baud rate array
    // refuses the text; 4294967296 is one more than 32 bits hold.
    const struct
    {
        // A name the loader does not know is accepted without its value being parsed, as
        // "anything" with the broken JSON "{" shows.
        std::string name;
        // Run modes are read as whole numbers, so "+1" and "-0" pass as 1 and 0. A number out of
        // range gets a message, while text that is no number, or has a space before or a letter
        // after it, is refused without one.
        std::string value;
        bool accepted;
        std::string message; // kEarlier: the text stays as it was
    } cases[] = {
        {"global", "not json", false, "JSON parse error."},
        {"global", "[1]", false, "JSON parse error."},
        {"global", "{}", false, "Global expected."},
        {"global", R"({"global":1})", false, "Global expected."},
        {"global", R"({"global":{}})", true, kEarlier},
        {"global", global + R"("target_access":1}})", false, "Expecting object for target access."},
        {"global", global + R"("target_access":{"module":"NoSuchModule","params":{}}}})", false,
         "Unable to load the target access module."},
        {"global", global + R"("target_access":{"module":"../bin/plugins/DirectTargetAccess","params":{}}}})", false,
         "Unable to load the target access module."},
        {"global", global + accessJson("DirectTargetAccess") + "}}", true, kEarlier},
        {"global", global + R"("sector_mask":[[true,false,true]]}})", true, kEarlier},
        {"global", global + R"("sector_mask":1}})", false, "Expecting array for 'image_erasable_sector_mask'"},
        {"global", global + R"("sector_mask":[[true],[false]]}})", false, "Only single erase vector supported."},
        {"global", global + R"("sector_mask":[]}})", false, "Only single erase vector supported."},
        {"global", global + R"("sector_mask":[true]}})", false, "Expecting array."},
        {"global", global + R"("sector_mask":[[1]]}})", false, "Expecting boolean."},
        {"global", global + R"("sector_mask":)" + booleans(64, 63) + "}}", true, kEarlier},
        {"global", global + R"("sector_mask":)" + booleans(65, 0) + "}}", false, "Only 64 sectors supported."},
        {"global", global + R"("image_erasable_sector_mask":"x"}})", false,
         "Expecting array for 'image_erasable_sector_mask'"},
        {"global", global + R"("image_otp_sector_mask":{}}})", false, "Expecting array for 'image_erasable_sector_mask'"},
        {"global", global + R"("image_otp_sector_mask":)" + booleans(17, 16) + "}}", false,
         "Only up to 16 OTP sectors supported."},
        {"global", global + R"("image_otp_sector_mask":)" + booleans(17, 15) + "}}", true, kEarlier},
        {"chip", "x", false, "JSON parse error."},
        {"chip", "{}", false, "No chip object."},
        {"chip", R"({"chip":1})", false, "JSON parse error."},
        {"chip", R"({"chip":{}})", false, "Unable to construct chip from JSON definition. " + chipError("{}") + "."},
        {"chip", chipJson(), true, kEarlier},
        {"settings", "x", false, "JSON parse error."},
        {"settings", "{}", false, "Settings expected."},
        {"settings", R"({"settings":[]})", false, "Settings expected."},
        {"settings", R"({"settings":{"mode":"fast","ping_spacing_ms":0}})", false, "Unknown mode."},
        {"settings", R"({"settings":{"mode":1,"do_unlock":1,"loadnode":"4","imgstart":1.5}})", true, kEarlier},
        {"settings", R"({"settings":{"baudrate":[9600,"x"]}})", false, "JSON parse error."},
        {"settings", R"({"settings":{"baudrate":[4294967296]}})", false, "JSON parse error."},
        {"settings", R"({"settings":{"baudrate":"x"}})", true, kEarlier},
        {"settings", R"({"settings":{"ping_spacing_ms":0}})", false, "Invalid value for 'ping_spacing_ms'."},
        {"settings", R"({"settings":{"ping_spacing_ms":-5}})", false, "Invalid value for 'ping_spacing_ms'."},
        {"settings", R"({"settings":{"ping_spacing_ms":"5"}})", true, kEarlier},
        {"runmode", "0", true, kEarlier},
        {"runmode", "1", true, kEarlier},
        {"runmode", "+1", true, kEarlier},
        {"runmode", "-0", true, kEarlier},
        {"runmode", "2", false, "Run mode not supported."},
        {"runmode", "-1", false, "Run mode not supported."},
        {"runmode", "99999999999999999999", false, "Run mode not supported."},
        {"runmode", "x", false, kEarlier},
        {"runmode", "", false, kEarlier},
        {"runmode", "1x", false, kEarlier},
        {"runmode", " 1", false, kEarlier},
        {"final-stage", "1", true, kEarlier},
        {"anything", "{", true, kEarlier},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " " + c.value);
        XblLoader loader;
        // Puts kEarlier into the message first. On a new loader an untouched message could not be
        // told from one that the call had cleared.
        ASSERT_FALSE(loader.setParameter("settings", R"({"settings":{"mode":"nope"}})"));
        // What the call prints is captured and dropped. The capture has to be ended before the
        // next case begins one, since GoogleTest allows only one at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(loader.setParameter(c.name, c.value), c.accepted);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(loader.getMessage(), c.message);
    }
}

// Puts 16 values into 12 members, 192 pairs in all. Whether a value is accepted is not checked
// here, only that the loader survives it and that a later run ends once.
TEST(XblLoaderParameters, MembersOfEveryKindInEveryText)
{
    const std::vector<std::string> values = {"null", "true",  "false", "0",         "1",           "-1",
                                             "1.5", "\"s\"", "[]",    "[1]",       "[[true]]",    "{}",
                                             "{\"a\":1}",    "4294967296", "[[true,1]]", "[\"xbl\"]"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> texts = {
        {"global", {"target_access", "sector_mask", "image_erasable_sector_mask", "image_otp_sector_mask"}},
        {"settings", {"mode", "do_unlock", "loadnode", "imgstart", "baudrate", "ping_spacing_ms"}},
        {"chip", {"architecture", "memory"}},
    };
    for (const auto& [name, members] : texts)
    {
        for (const auto& member : members)
        {
            for (const auto& value : values)
            {
                SCOPED_TRACE(name + " " + member + " " + value);
                XblLoader loader;
                testing::internal::CaptureStdout();
                // The value is tried as the member and then in place of the whole object:
                // {"global":{"sector_mask":1}} and then {"global":1}.
                loader.setParameter(name, "{\"" + name + "\":{\"" + member + "\":" + value + "}}");
                loader.setParameter(name, "{\"" + name + "\":" + value + "}");
                testing::internal::GetCapturedStdout();
                // The loader still runs to one end with what it took over.
                KernelPeer peer;
                testing::internal::CaptureStdout();
                peer.loader->setParameter(name, "{\"" + name + "\":{\"" + member + "\":" + value + "}}");
                testing::internal::GetCapturedStdout();
                // Usable values come after the odd one, so a bad baud rate or ping spacing left
                // from before does not decide how the run goes. Other members, such as the mode,
                // are not set again.
                peer.loader->setParameter("settings", R"({"settings":{"baudrate":[9600],"ping_spacing_ms":5000}})");
                peer.loader->setProgData(image(16));
                peer.start();
                peer.run();
                EXPECT_EQ(peer.finalReports(), 1);
            }
        }
    }
}

// Both texts are accepted when set. What they lack is found after start(), and the run then ends
// with a single report at progress 0 before any command goes to the kernel.
TEST(XblLoaderParameters, SettledOpenPoints)
{
    {
        SCOPED_TRACE("no baud rate");
        KernelPeer peer;
        ASSERT_TRUE(peer.loader->setParameter("settings", R"({"settings":{"mode":"xbl"}})"));
        ASSERT_TRUE(peer.loader->setProgData(image(16)));
        peer.start();
        peer.run();
        ASSERT_EQ(peer.reports.size(), 1u);
        EXPECT_EQ(peer.reports[0], expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to set baudrate.")));
        EXPECT_TRUE(peer.commands().empty());
    }
    {
        SCOPED_TRACE("unlock without a module");
        KernelPeer peer;
        // The baud rate is given here so that its absence, the subject of the block above, cannot
        // be what ends the run.
        ASSERT_TRUE(peer.loader->setParameter("settings", R"({"settings":{"mode":"mbl","do_unlock":true,"baudrate":[1]}})"));
        ASSERT_TRUE(peer.loader->setProgData(image(16)));
        peer.start();
        peer.run();
        ASSERT_EQ(peer.reports.size(), 1u);
        EXPECT_EQ(peer.reports[0], expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid target access configured.")));
        EXPECT_TRUE(peer.commands().empty());
    }
}

// What counts is the number of bytes, not of values: 20 words are 40 bytes and pass, 64 single
// bytes pass, and 33 do not.
TEST(XblLoaderParameters, ImagesWithOddBlocksAreRefused)
{
    const struct
    {
        const char* name;
        boost::shared_ptr<ProgData> image;
        bool accepted;
        std::string message;
    } cases[] = {
        {"word-wide", image(20), true, ""},
        {"even bytes", [] {
             auto data = boost::make_shared<ProgData>(false, 1);
             data->addSegment(0x100, std::vector<std::uint8_t>(64, 0x5A));
             return data;
         }(), true, ""},
        // The last byte would never reach the device while the run reports success.
        {"odd bytes", [] {
             auto data = boost::make_shared<ProgData>(false, 1);
             data->addSegment(0x100, std::vector<std::uint8_t>(33, 0x5A));
             return data;
         }(), false, "Odd number of bytes not supported."},
        {"no image", nullptr, false, "Unable to process binary data"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        XblLoader loader;
        // The result is checked against a new loader, so an accepted image must also leave the
        // message empty. A null image is refused with a text and is not dereferenced.
        EXPECT_EQ(loader.setProgData(c.image), c.accepted);
        EXPECT_EQ(loader.getMessage(), c.message);
    }
}

} // namespace
