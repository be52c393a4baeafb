// The simulator's parameters and image: what it takes over and how it refuses.
#include "loaders/loader/xbl_tester/XblTesterRig.h"

using namespace xbltester;

namespace {

// One parameter that must be refused: the name and value go to setParameter, and the message is
// what getMessage must return afterwards.
struct Refusal
{
    std::string name;
    std::string value;
    std::string message;
};

TEST(XblTesterParameters, RefusalsSayWhy)
{
    // Valid JSON that is not an object, such as [1] or 7, gets the same text as broken JSON. An
    // object without the expected member gets a text of its own. In a baud-rate list each entry
    // must be an integer, so one string or 1.5 refuses the whole value.
    const std::vector<Refusal> refusals = {
        {"global", "not json", "JSON parse error."},
        {"global", "[1]", "JSON parse error."},
        {"global", R"({"settings":{}})", "Global expected."},
        {"chip", "{", "JSON parse error."},
        {"chip", R"({"global":{}})", "No chip object."},
        {"settings", "7", "JSON parse error."},
        {"settings", R"({"global":{}})", "Settings expected."},
        {"settings", R"({"settings":{"baudrate":[115200,"fast"]}})", "JSON parse error."},
        {"settings", R"({"settings":{"baudrate":[1.5]}})", "JSON parse error."},
    };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE(r.name + " " + r.value);
        // A new simulator for each case, so a message left by an earlier refusal cannot satisfy
        // the check.
        XblTester tester;
        EXPECT_FALSE(tester.setParameter(r.name, r.value));
        EXPECT_EQ(tester.getMessage(), r.message);
    }
}

TEST(XblTesterParameters, BadChipDefinitionNamesTheChipError)
{
    XblTester tester;
    // The text after the prefix comes from the chip definition's own error, so only the beginning
    // and the closing period are compared. Calling rfind with position 0 is a starts-with test.
    EXPECT_FALSE(tester.setParameter("chip", R"({"chip":{"architecture":7}})"));
    EXPECT_EQ(tester.getMessage().rfind("Unable to construct chip from JSON definition. ", 0), 0u)
        << tester.getMessage();
    EXPECT_EQ(tester.getMessage().back(), '.');
}

TEST(XblTesterParameters, AcceptedValues)
{
    // The simulator is lenient here: a loadnode or baudrate of the wrong type passes as long as
    // baudrate is not a list, and a parameter with an unknown name is accepted without being
    // parsed, even when its value is broken JSON.
    XblTester tester;
    EXPECT_TRUE(tester.setParameter("global", R"({"global":{"target_access":"anything"}})"));
    EXPECT_TRUE(tester.setParameter("settings", R"({"settings":{"loadnode":"two","baudrate":"fast"}})"));
    EXPECT_TRUE(tester.setParameter("settings", R"({"settings":{"baudrate":[9600,115200]}})"));
    EXPECT_TRUE(tester.setParameter("runmode", "7"));
    EXPECT_TRUE(tester.setParameter("final-stage", "1"));
    EXPECT_TRUE(tester.setParameter("anything", "{"));
}

TEST(XblTesterParameters, LoadnodeThatIsNoIntegerKeepsTheAddress)
{
    TesterRig rig;
    rig.configure(R"("loadnode":"5")");
    rig.start();
    rig.send({0x3E});
    // Source address 1 is the default. Had the string "5" been taken as a number, the address
    // would be 6, one above the node.
    EXPECT_EQ(rig.lastReply->mSA, 1u);
}

TEST(XblTesterParameters, RefusedImageKeepsTheImageSize)
{
    TesterRig rig;
    rig.configure("", image(32));
    EXPECT_FALSE(rig.tester->setProgData({}));
    EXPECT_EQ(rig.tester->getMessage(), "Unable to process binary data");
    rig.start();
    // After code and address come 16 data words, 32 bytes. Against the 64 bytes of the earlier
    // image that is 0.5, so the refused empty image did not reset the size.
    rig.send({0x23, 0x0000, 0x8000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(rig.reports.back(), report(1, 0.5, E::makeSomeMemoryProgrammed(0x8000, 32)));
}

TEST(XblTesterParameters, ImageSizeCountsEveryBlock)
{
    // Two segments of 40 and 6 bytes: 46 bytes in blocks of at most 32.
    auto data = boost::make_shared<ProgData>(false, 2);
    ASSERT_TRUE(data->addSegment(0x8000, std::vector<std::uint16_t>(20, 1)));
    ASSERT_TRUE(data->addSegment(0x9000, std::vector<std::uint16_t>(3, 2)));
    TesterRig rig;
    rig.configure("", data);
    rig.start();
    // Progress adds up across requests: 20 words give 40 of 46 bytes, then 2 more words give 44 of
    // 46. Two bytes stay unsent, so neither request turns into a completion report.
    rig.send({0x23, 0x0000, 0x8000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    rig.send({0x23, 0x0000, 0x9000, 1, 2});
    EXPECT_EQ(rig.reports.at(1), report(1, 40.0 / 46.0, E::makeSomeMemoryProgrammed(0x8000, 40)));
    EXPECT_EQ(rig.reports.at(2), report(1, 44.0 / 46.0, E::makeSomeMemoryProgrammed(0x9000, 4)));
}

} // namespace
