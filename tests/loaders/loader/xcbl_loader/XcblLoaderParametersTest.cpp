// The UDS loader's settings and its image.
#include "XcblDevicePeer.h"
#include "image/ImageFileTestUtil.h"

#include <gmock/gmock.h>

using namespace xcbltest;

namespace {

// Feeds XcblLoader JSON and text settings and checks whether they are accepted, which message a
// refusal leaves and which values are stored. The small helpers build the JSON texts, and one
// table drives the accept and refuse cases, each on a fresh loader. The remaining tests read back
// the stored parameters, load a target access module, recover from a bad chip and compare the
// loader's image with one that srec_cat generated.
std::string booleans(int count, bool value)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + (value ? "true" : "false");
    return text;
}

// Wraps the members in the object that the "global" parameter must have at its top level, so the
// callers' raw strings hold only the part under test.
std::string global(const std::string& members)
{
    return R"({"global":{)" + members + "}}";
}

std::string settings(const std::string& members)
{
    return R"({"settings":{)" + members + "}}";
}

TEST(XcblLoaderParameters, AcceptedAndRefusedSettings)
{
    struct Case
    {
        const char* label;
        std::string name;
        std::string value;
        bool accepted;
        std::string message; // after a refusal; "" keeps the message that was there
    };
    // Several rows sit on either side of a limit: 16 OTP sectors pass and 17 fail, and 65 erase
    // sectors exceed the 64 allowed. An identifier that is not an object is accepted, while one
    // whose members have the wrong type is refused. The run mode is read as a number, so "+1" and
    // "01" are both taken as 1, and "12" is a readable number that is not supported.
    const Case cases[] = {
        {"erase mask", "global", global(R"("sector_mask":[[true,false,true]])"), true, ""},
        {"mask not nested", "global", global(R"("sector_mask":[true])"), false, "Expecting array."},
        {"two vectors", "global", global(R"("sector_mask":[[true],[false]])"), false,
         "Only single erase vector supported."},
        {"65 sectors", "global", global(R"("sector_mask":[[)" + booleans(65, false) + "]]"), false,
         "Only 64 sectors supported."},
        {"mask no array", "global", global(R"("image_erasable_sector_mask":5)"), false,
         "Expecting array for 'image_erasable_sector_mask'"},
        {"mask element", "global", global(R"("sector_mask":[[true,1]])"), false, "Expecting boolean."},
        {"16 OTP sectors", "global", global(R"("image_otp_sector_mask":[[)" + booleans(16, true) + "]]"), true, ""},
        {"17 OTP sectors", "global", global(R"("image_otp_sector_mask":[[)" + booleans(17, true) + "]]"), false,
         "Only up to 16 OTP sectors supported."},
        {"no global", "global", R"({"other":{}})", false, "Global expected."},
        {"global no object", "global", R"({"global":[]})", false, "JSON parse error."},
        {"not JSON", "global", "{", false, "JSON parse error."},
        {"access no object", "global", global(R"("target_access":"DefaultTargetAccess")"), false,
         "Expecting object for target access."},
        {"unknown module", "global", global(R"("target_access":{"module":"NoSuchAccess","params":{}})"), false,
         "Unable to load the target access module."},
        {"identifiers", "settings", settings(R"("rxid":{"id":1793,"isext":false},"txid":{"id":-5,"isext":true})"),
         true, ""},
        {"identifier as text", "settings", settings(R"("rxid":{"id":"1793","isext":false})"), false,
         "JSON parse error."},
        {"identifier without flag", "settings", settings(R"("txid":{"id":1793})"), false, "JSON parse error."},
        {"identifier too wide", "settings", settings(R"("txid":{"id":4294967295,"isext":false})"), false,
         "JSON parse error."},
        {"identifier not object", "settings", settings(R"("rxid":1793)"), true, ""},
        {"rate as text", "settings", settings(R"("baudrate":["500000"])"), false, "JSON parse error."},
        {"negative rate", "settings", settings(R"("baudrate":[-1])"), false, "JSON parse error."},
        {"no settings", "settings", R"({"global":{}})", false, "Settings expected."},
        {"settings no object", "settings", R"({"settings":true})", false, "JSON parse error."},
        {"no chip", "chip", R"({"global":{}})", false, "No chip object."},
        {"chip no object", "chip", R"({"chip":1})", false, "JSON parse error."},
        {"runmode +1", "runmode", "+1", true, ""},
        {"runmode 01", "runmode", "01", true, ""},
        {"runmode 0", "runmode", "0", true, ""},
        {"runmode -1", "runmode", "-1", false, "Run mode not supported."},
        {"runmode 12", "runmode", "12", false, "Run mode not supported."},
        {"runmode one", "runmode", "one", false, "before"},
        {"runmode empty", "runmode", "", false, "before"},
        {"unknown name", "loader", "anything", true, "before"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A new loader for each row keeps masks, identifiers and messages of one case from
        // reaching the next.
        XcblLoader loader;
        // A refusal leaves this text, unless it writes its own.
        EXPECT_FALSE(loader.setParameter("runmode", "7"));
        // The known text must be in place first, since the "before" rows are judged by whether it
        // is still there at the end.
        ASSERT_EQ(loader.getMessage(), "Run mode not supported.");
        // The loader already holds an OTP mask when the row's own setting arrives. The "before"
        // rows also rely on this call leaving the message as it was.
        loader.setParameter("global", R"({"global":{"image_otp_sector_mask":[[true]]}})");

        EXPECT_EQ(loader.setParameter(c.name, c.value), c.accepted);
        // "before" asks for the earlier text unchanged. It is used for run modes that are not
        // numbers, which are refused without a message of their own, and for an unknown name,
        // which is accepted and ignored. The message of any other accepted row is not compared.
        if (c.message == "before")
        {
            EXPECT_EQ(loader.getMessage(), "Run mode not supported.");
        }
        else if (!c.accepted)
        {
            EXPECT_EQ(loader.getMessage(), c.message);
        }
    }
}

TEST(XcblLoaderParameters, ValuesTaken)
{
    XcblLoader loader;
    ASSERT_TRUE(loader.setParameter(
        "global",
        global(R"("sector_mask":[[true,false,true]],"image_erasable_sector_mask":[[false,true]],)"
               R"("image_otp_sector_mask":[[)" +
               booleans(16, true) + "]]")));
    // Element i of a mask list sets bit i: true, false, true gives 1 + 4 = 5, and false, true
    // gives 2. Sixteen true values fill the OTP mask to 0xFFFF.
    EXPECT_EQ(loader.parameters().eraseMask, 5u);
    EXPECT_EQ(loader.parameters().imageErasableMask, 2u);
    EXPECT_EQ(loader.parameters().otpMask, 0xFFFF);

    ASSERT_TRUE(loader.setParameter("settings", settings(R"("rxid":{"id":1793,"isext":false},)"
                                                         R"("txid":{"id":-5,"isext":true})")));
    EXPECT_EQ(loader.parameters().receiveId, 1793);
    EXPECT_FALSE(loader.parameters().receiveExtended);
    // Identifiers are signed, so -5 is kept as it is. That is also why 4294967295 is refused as an
    // identifier in the table above, although it is accepted as a bit rate below.
    EXPECT_EQ(loader.parameters().transmitId, -5);
    EXPECT_TRUE(loader.parameters().transmitExtended);

    // Rate lists append; a rate that is no list is passed over.
    ASSERT_TRUE(loader.setParameter("settings", settings(R"("baudrate":[500000,250000])")));
    ASSERT_TRUE(loader.setParameter("settings", settings(R"("baudrate":500000)")));
    ASSERT_TRUE(loader.setParameter("settings", settings(R"("baudrate":[125000,4294967295])")));
    // The first call gives two rates, the second adds none and the third adds two, in the order
    // given. The last one is the largest value that 32 unsigned bits can hold.
    EXPECT_EQ(loader.parameters().bitRates, (std::vector<std::uint32_t>{500000, 250000, 125000, 4294967295u}));

    EXPECT_TRUE(loader.setParameter("runmode", "01"));
    EXPECT_EQ(loader.parameters().runMode, 1);
    // The sign and the leading zero do not matter, because the number is compared and not the
    // text: "-0" is run mode 0.
    EXPECT_TRUE(loader.setParameter("runmode", "-0"));
    EXPECT_EQ(loader.parameters().runMode, 0);
}

TEST(XcblLoaderParameters, TargetAccessModuleAndBadChip)
{
    XcblLoader loader;
    EXPECT_TRUE(loader.setParameter(
        "global", global(R"("target_access":{"module":"DefaultTargetAccess","params":{"key":[1,2,3,4,5,6,7,8,)"
                         R"(9,10,11,12,13,14,15,16]}})")))
        << loader.getMessage();
    // The architecture is a number where the chip definition needs an object, so the JSON parses
    // but no chip can be built from it.
    EXPECT_FALSE(loader.setParameter("chip", R"({"chip":{"architecture":7}})"));
    // Only the start of the text is compared, because a reason follows it that this test does not
    // pin down.
    EXPECT_THAT(loader.getMessage(), testing::StartsWith("Unable to construct chip from JSON definition. "));
    // A refused chip must not leave the loader unusable: the same loader takes a good one
    // afterwards.
    EXPECT_TRUE(loader.setParameter("chip", chipParameter()));
}

TEST(XcblLoaderParameters, ImageFromSrecCatKeepsEachSegment)
{
    imagetest::TemporaryDirectory directory;
    const auto file = directory / "three.hex";
    // The end addresses of srec_cat are exclusive, so the ranges hold 16, 3 and 256 bytes. The
    // gaps between them must keep them apart as three segments.
    imagetest::run("srec_cat -generate 0x8000 0x8010 -repeat-string abc -generate 0x9000 0x9003 -constant 0x5A "
                   "-generate 0x20000 0x20100 -repeat-data 1 2 3 -o " +
                   imagetest::quoted(file) + " -Intel");
    std::string error;
    auto image = ProgData::getFromHexFile(file, true, 1, error);
    ASSERT_TRUE(image) << error;

    XcblLoader loader;
    EXPECT_TRUE(loader.setProgData(image));
    ASSERT_EQ(loader.image().size(), 3u);
    // The loader's segments must equal the whole map of start addresses and bytes, not just agree
    // in number.
    EXPECT_EQ(loader.image(), image->mSegments);
    // The size counts data bytes only, without the gaps: 16 + 3 + 256 = 275.
    EXPECT_EQ(loader.imageSize(), 0x10u + 3u + 0x100u);
    EXPECT_EQ(loader.image().at(0x9000), (std::vector<std::uint8_t>{0x5A, 0x5A, 0x5A}));

    // A new image replaces the old one.
    EXPECT_TRUE(loader.setProgData(bytesImage(0x100, 4)));
    EXPECT_EQ(loader.image().size(), 1u);
    // The size starts again with the new image; adding to the old one would give 279.
    EXPECT_EQ(loader.imageSize(), 4u);
}

} // namespace
