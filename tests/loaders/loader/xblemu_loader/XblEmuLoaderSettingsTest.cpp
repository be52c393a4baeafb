// The settings, the emulator handle and the image hand-over.
#include "XblEmuTestSupport.h"

#include "emu/NullEmuAdapter.h"

#include <gmock/gmock.h>

namespace xblemu_settings_test {

using namespace xblemutest;

// Builds the inside of a JSON boolean array, with no brackets, so callers can make masks of any
// length around one set bit. booleans(3, 1) gives "false,true,false"; a trueAt outside 0..count-1
// gives only false entries.
std::string booleans(int count, int trueAt)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + (i == trueAt ? "true" : "false");
    return text;
}

// Runs each row's text through setParameter on a new loader and checks the result, the message of
// a refusal and, where given, the state left behind. In the mask rows the array index is the bit
// number, so [true,false,true] gives 1 + 4 = 0x5 and a lone true at index 63 gives 1 << 63. A
// loadnode of n is expected as targetAddress n + 1, so 4 becomes 5, and 0 gives the same 1 that
// the rows without a loadnode see.
TEST(XblEmuLoaderSettings, TableOfParameters)
{
    using Params = XblEmuLoader::Parameters;
    const struct
    {
        const char* name;
        std::string parameter;
        // Owned text rather than a literal pointer, because the sector count and target access
        // rows assemble their JSON at run time.
        std::string value;
        const char* refusal; // null: accepted
        // Left empty ({}) where a row has no state to check. It also runs after a refusal: with
        // emubuf [7,2147483648] the second value is one above the signed 32-bit maximum, yet the 7
        // read before it is expected to stay in the buffer.
        std::function<bool(const Params&)> holds;
    } cases[] = {
        {"legacy", "settings", R"({"settings":{"mode":"legacy"}})", nullptr,
         [](const Params& p) { return p.securityMode == XblEmuLoader::SecurityLegacy; }},
        {"dcsm", "settings", R"({"settings":{"mode":"dcsm"}})", nullptr,
         [](const Params& p) { return p.securityMode == XblEmuLoader::SecurityDcsm; }},
        {"mode 5 ignored", "settings", R"({"settings":{"mode":5}})", nullptr,
         [](const Params& p) { return p.securityMode == XblEmuLoader::SecurityDcsm; }},
        {"mode x", "settings", R"({"settings":{"mode":"x"}})", "Unknown mode.", {}},
        {"loadnode 0", "settings", R"({"settings":{"loadnode":0}})", nullptr,
         [](const Params& p) { return p.targetAddress == 1; }},
        {"loadnode 4", "settings", R"({"settings":{"loadnode":4}})", nullptr,
         [](const Params& p) { return p.targetAddress == 5; }},
        {"emubuf", "settings", R"({"settings":{"emubuf":[536870912,256]}})", nullptr,
         [](const Params& p) { return p.emulatorBuffer == std::vector<std::uint32_t>{536870912, 256}; }},
        {"emubuf of a text", "settings", R"({"settings":{"emubuf":["a"]}})", "JSON parse error.",
         [](const Params& p) { return p.emulatorBuffer.empty(); }},
        {"emubuf beyond 32 signed bits", "settings", R"({"settings":{"emubuf":[7,2147483648]}})", "JSON parse error.",
         [](const Params& p) { return p.emulatorBuffer == std::vector<std::uint32_t>{7}; }},
        {"emubuf no array", "settings", R"({"settings":{"emubuf":5}})", nullptr,
         [](const Params& p) { return p.emulatorBuffer.empty(); }},
        {"no settings", "settings", R"({"global":{}})", "Settings expected.", {}},
        {"mask", "global", R"({"global":{"sector_mask":[[true,false,true]]}})", nullptr,
         [](const Params& p) { return p.sectorMask == 0x5; }},
        {"erasable mask", "global", R"({"global":{"image_erasable_sector_mask":[[false,true]]}})", nullptr,
         [](const Params& p) { return p.imageErasableSectorMask == 0x2; }},
        {"mask of no vector", "global", R"({"global":{"sector_mask":[]}})", "Only single erase vector supported.", {}},
        {"mask of numbers", "global", R"({"global":{"sector_mask":[[1]]}})", "Expecting boolean.", {}},
        {"mask no array", "global", R"({"global":{"sector_mask":"x"}})",
         "Expecting array for 'image_erasable_sector_mask'", {}},
        {"64 sectors", "global", R"({"global":{"sector_mask":[[)" + booleans(64, 63) + "]]}}", nullptr,
         [](const Params& p) { return p.sectorMask == std::uint64_t{1} << 63; }},
        {"65 sectors", "global", R"({"global":{"sector_mask":[[)" + booleans(65, 0) + "]]}}",
         "Only 64 sectors supported.", {}},
        {"OTP bit 15", "global", R"({"global":{"image_otp_sector_mask":[[)" + booleans(16, 15) + "]]}}", nullptr,
         [](const Params& p) { return p.otpSectorMask == 0x8000; }},
        {"OTP bit 16", "global", R"({"global":{"image_otp_sector_mask":[[)" + booleans(17, 16) + "]]}}",
         "Only up to 16 OTP sectors supported.", {}},
        {"no global", "global", R"({"settings":{}})", "Global expected.", {}},
        {"target access no object", "global", R"({"global":{"target_access":"DirectTargetAccess"}})",
         "Expecting object for target access.", {}},
        {"target access unknown", "global", R"({"global":{)" + accessJsonFor("NoSuchTargetAccess", "{}") + "}}",
         "Unable to load the target access module.", {}},
        {"chip array", "chip", R"({"chip":[1]})", "JSON parse error.", {}},
        {"no chip", "chip", R"({"settings":{}})", "No chip object.", {}},
        {"not JSON", "settings", R"({"settings":)", "JSON parse error.", {}},
        {"runmode ignored", "runmode", "7", nullptr, [](const Params& p) { return p.targetAddress == 1; }},
        {"final-stage ignored", "final-stage", "1", nullptr, [](const Params& p) { return p.targetAddress == 1; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new loader for each row, so that the "ignored" rows see default values and no message
        // or mask carries over from an earlier row.
        XblEmuLoader loader;
        // A non-fatal check, so one failing row doesn't keep the rest of the table from running.
        EXPECT_EQ(loader.setParameter(c.parameter, c.value), c.refusal == nullptr);
        if (c.refusal)
        {
            EXPECT_EQ(loader.getMessage(), c.refusal);
        }
        // Calling an empty std::function would throw std::bad_function_call, so rows without a
        // predicate are skipped here.
        if (c.holds)
        {
            EXPECT_TRUE(c.holds(loader.parameters()));
        }
    }
}

TEST(XblEmuLoaderSettings, TargetAccessIsLoaded)
{
    XblEmuLoader loader;
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + directAccess() + "}}")) << loader.getMessage();
    EXPECT_TRUE(loader.hasTargetAccess());
}

// The adapter travels as text that encodes the address of the shared handle itself, not of the
// adapter it points to. The handle must therefore be alive while setParameter reads it.
TEST(XblEmuLoaderSettings, EmulatorHandleSharesTheAdapter)
{
    const EmuAdapterHandle held(new NullEmuAdapter);
    XblEmuLoader loader;
    ASSERT_TRUE(loader.setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&held))) << loader.getMessage();
    // One count is for held and one for the loader's own copy, which shows that the loader shares
    // ownership rather than keeping a bare pointer.
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_EQ(loader.emulator().get(), held.get());
    // Among the refused texts are a null address, trailing characters that aren't hex digits, and
    // 17 hex digits, which need more than 64 bits.
    for (const std::string text : {"", "0x0", "0x12zz", "0x1234567890abcdef0"})
    {
        SCOPED_TRACE(text);
        XblEmuLoader refusing;
        EXPECT_FALSE(refusing.setParameter("emu_adapter_ptr", text));
        EXPECT_FALSE(refusing.emulator());
    }
}

// Follows one loader through a good image, a refused one and a null one. The order matters: the
// blocks of the first image are what the later check for an empty block map has to see disappear.
TEST(XblEmuLoaderImage, BlocksOf32BytesAndOddSegmentsRefused)
{
    XblEmuLoader loader;
    // 40 words split into runs of 16, 16 and 8, hence three blocks, keyed by word address 0x80000,
    // 0x80010 and 0x80020.
    ASSERT_TRUE(loader.setProgData(xbltest::image(40)));
    // Fatal on a mismatch, because the lines below dereference the first, second and last entries
    // of the map.
    ASSERT_EQ(loader.blocks().size(), 3u);
    EXPECT_EQ(loader.blocks().begin()->first, 0x80000u);
    EXPECT_EQ(std::next(loader.blocks().begin())->first, 0x80010u);
    // Only 8 image words remain for the last block, yet it is expected at the full 16.
    EXPECT_EQ(loader.blocks().rbegin()->second.size(), 16u);

    // A byte-wide image with an odd segment: its last byte would travel in no word.
    auto odd = boost::make_shared<ProgData>(false, 1);
    ASSERT_TRUE(odd->addSegment(0x1000, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(loader.setProgData(odd));
    EXPECT_EQ(loader.getMessage(), "Odd number of bytes not supported.");
    // The three blocks of the earlier image must be gone too, so a refused image can't leave old
    // data ready for loading.
    EXPECT_TRUE(loader.blocks().empty());

    // The braces pass an empty pointer, which must be refused with a message of its own in place
    // of the previous one.
    EXPECT_FALSE(loader.setProgData({}));
    EXPECT_EQ(loader.getMessage(), "Unable to process binary data");
}

} // namespace xblemu_settings_test
