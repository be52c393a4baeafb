// The CL232 loader's parameters and image preparation.
#include "loaders/loader/cl232_loader/Cl232KernelFixture.h"

using namespace cl232_test;

namespace {

// Builds the "global" JSON with one erase vector of `size` entries, where just entry `setIndex` is
// true. `mask(4, 3)` gives [[false,false,false,true]]. An index outside the size matches no entry
// and leaves the whole mask false.
std::string mask(std::size_t size, std::size_t setIndex)
{
    std::string text = R"({"global":{"sector_mask":[[)";
    for (std::size_t i = 0; i < size; ++i)
        text += std::string(i ? "," : "") + (i == setIndex ? "true" : "false");
    return text + "]]}}";
}

// Pairs each bad value with the message it must leave. The two sector limits are checked apart:
// entry 32 breaks the limit of 32, while entries 16 and 31 pass that one and break the limit of
// 16.
TEST(Cl232Parameters, Refusals)
{
    const struct
    {
        std::string name;
        std::string value;
        std::string message;
    } cases[] = {
        {"settings", "[1]", "JSON parse error."},
        {"settings", "{}", "Settings expected."},
        {"settings", R"({"settings":3})", "Settings expected."},
        {"settings", R"({"settings":{"mode":"fast"}})", "Unknown mode."},
        {"settings", R"({"settings":{"baudrate":[9600,"x"]}})", "JSON parse error."},
        {"global", "{", "JSON parse error."},
        {"global", "{}", "Global expected."},
        {"global", R"({"global":{"target_access":3}})", "Expecting object for target access."},
        {"global", R"({"global":{"target_access":{"module":"NoSuchModule","params":{}}}})",
         "Unable to load the target access module."},
        {"global", R"({"global":{"sector_mask":[true]}})", "Expecting array."},
        {"global", R"({"global":{"sector_mask":[[true],[true]]}})", "Only single erase vector supported."},
        {"global", mask(33, 32), "Only up to 32 sectors supported."},
        // The erase request has one 16-bit word for the sector: sectors from 16 up cannot be named.
        {"global", mask(17, 16), "Only up to 16 sectors supported."},
        {"global", mask(32, 31), "Only up to 16 sectors supported."},
        {"chip", "{}", "No chip object."},
        {"chip", R"({"chip":3})", "JSON parse error."},
        {"runmode", "0", "Operation no supported."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " " + c.value);
        // A new loader for each case, so a message left by an earlier refusal cannot satisfy the
        // check.
        Cl232Loader loader;
        // Swallows what the refused call may print. gtest allows one stdout capture at a time, so
        // it has to be ended before the next round starts another.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(loader.setParameter(c.name, c.value));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(loader.getMessage(), c.message);
    }
}

// The lenient side of the same parameters: unknown names pass without their value being parsed,
// and some values of the wrong type are skipped.
TEST(Cl232Parameters, Accepted)
{
    Cl232Loader loader;
    EXPECT_TRUE(loader.setParameter("final-stage", "true"));
    EXPECT_TRUE(loader.setParameter("anything", "not json"));
    // The length of the mask is not what gets refused. It has 64 entries but none is true, so no
    // sector beyond the limit is asked for.
    EXPECT_TRUE(loader.setParameter("global", mask(64, 99)));
    // The highest sector that still fits: entry 15 is bit 15, the top bit of the 16-bit sector
    // word.
    EXPECT_TRUE(loader.setParameter("global", mask(16, 15)));
    // A numeric mode, a text node and a bare number as rate are accepted here. By contrast, a text
    // inside the rate array is refused in the test above.
    EXPECT_TRUE(loader.setParameter("settings", R"({"settings":{"mode":1,"loadnode":"x","baudrate":9600}})"));
    EXPECT_EQ(loader.getMessage(), "");
}

TEST(Cl232Parameters, OddBlocksAndMissingImagesAreRefused)
{
    Cl232Loader loader;
    auto odd = boost::make_shared<ProgData>(false, 1);
    // Three bytes cannot be split into whole 16-bit words. ProgData itself takes the segment; the
    // refusal comes when the loader is given the image.
    ASSERT_TRUE(odd->addSegment(0x100, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(loader.setProgData(odd));
    EXPECT_EQ(loader.getMessage(), "Odd number of bytes not supported.");
    EXPECT_FALSE(loader.setProgData(nullptr));
    EXPECT_EQ(loader.getMessage(), "Unable to process binary data");
}

class Cl232Settings : public Cl232Kernel
{
};

TEST_F(Cl232Settings, NumericModeIsIgnoredAndRatesAppend)
{
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"mode":"mbl","baudrate":[9600]}})"));
    // The number does not replace "mbl", and 19200 is added behind 9600 instead of taking its
    // place. As "mbl" sends no rate change request, just the first entry of the list shows in the
    // run.
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"mode":2,"baudrate":[19200]}})"));
    ASSERT_TRUE(loader->setProgData(image(16)));
    ASSERT_TRUE(run());
    // Still "mbl"; the first rate is the first one given.
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD7, 0xD2}));
    EXPECT_EQ(parameterMessages(), (std::vector<std::string>{R"({"param":"baudrate", "value":9600})"}));
}

// A refused mask must not leave the loader with half of the new one or with none.
TEST_F(Cl232Settings, RefusedMaskKeepsTheOneBefore)
{
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"mode":"mbl","baudrate":[9600]}})"));
    ASSERT_TRUE(loader->setParameter("global", mask(4, 3)));
    EXPECT_FALSE(loader->setParameter("global", mask(20, 19)));
    ASSERT_TRUE(loader->setProgData(image(16)));
    ASSERT_TRUE(run());
    ASSERT_EQ(codes(), (std::vector<std::uint16_t>{0xD7, 0xD1, 0xD2}));
    // The sector word comes from the first mask: entry 3 gives 1 << 3 = 0x0008. Entry 19 of the
    // refused mask would not fit the word.
    EXPECT_EQ(commands()[1], (Words{0x00D1, 0x0008}));
}

} // namespace
