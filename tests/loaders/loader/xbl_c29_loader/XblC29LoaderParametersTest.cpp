/*
 * Checks how XblC29Loader turns named text parameters into settings. Small builders wrap member
 * text into the JSON documents the loader takes, and each setParameter() call is judged by its
 * result, by the text getMessage() returns and by the values in parameters(). The table runs each
 * row on a new loader, since both the message and the values outlive a call. The later tests build
 * on that persistence: they show what repeated calls add up to and what a document refused halfway
 * leaves behind.
 */
#include "XblC29TestSupport.h"

#include <functional>

using namespace c29test;

namespace
{

// The message a refusal leaves when the case expects the text to stay as it was.
const std::string kEarlier = "(earlier)";

// The result is an outer array around one inner array, the shape sector_mask takes: booleans(2)
// gives [[true,true]]. The comma goes before each entry but the first, so a count of 0 gives a
// valid [[]].
std::string booleans(int count)
{
    std::string text = "[[";
    for (int i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + "true";
    return text + "]]";
}

// The members are pasted in as they are, so they must be complete JSON members joined by commas. A
// slip there would test the parser and not the member.
std::string global(const std::string& members)
{
    return R"({"global":{)" + members + "}}";
}

// Asks ChipDef itself for its refusal text, so that the table row on an empty chip follows that
// wording instead of holding a copy.
std::string chipError(const std::string& json)
{
    ChipDef chip;
    EXPECT_FALSE(chip.set("", json));
    return chip.getLastError();
}

using Params = XblC29Loader::Parameters;

// Bit i of a sector mask stands for entry i of the inner array: [[true,false,true]] gives 0x5, 64
// entries fill the 64-bit mask, and a 65th is refused. Names and modes are matched with their
// case, so "cp" is a mode and "CP" is not.
TEST(XblC29LoaderParameters, ValuesAndRefusals)
{
    const struct
    {
        std::string name;
        std::string value;
        bool accepted;
        std::string message; // kEarlier: the text stays as it was
        std::function<void(const Params&)> check;
    } cases[] = {
        {"global", global(R"("sector_mask":[[true,false,true]])"), true, kEarlier,
         [](const Params& p) { EXPECT_EQ(p.sectorMask, 0x5u); }},
        {"global", global(R"("sector_mask":[[true]])"), true, kEarlier,
         [](const Params& p) { EXPECT_EQ(p.sectorMask, 0x1u); }},
        {"global", global(R"("sector_mask":[[]])"), true, kEarlier,
         [](const Params& p) { EXPECT_EQ(p.sectorMask, 0u); }},
        {"global", global(R"("sector_mask":)" + booleans(64)), true, kEarlier,
         [](const Params& p) { EXPECT_EQ(p.sectorMask, ~std::uint64_t{0}); }},
        {"global", global(R"("image_erasable_sector_mask":[[false,true]])"), true, kEarlier,
         [](const Params& p) { EXPECT_EQ(p.imageErasableSectorMask, 0x2u); }},
        {"global", global(R"("sector_mask":[[true],[false]])"), false, "Only single erase vector supported.", nullptr},
        {"global", global(R"("sector_mask":[true])"), false, "Expecting array.", nullptr},
        {"global", global(R"("sector_mask":{})"), false, "Expecting array for sector mask.", nullptr},
        {"global", global(R"("image_erasable_sector_mask":7)"), false, "Expecting array for sector mask.", nullptr},
        {"global", global(R"("sector_mask":)" + booleans(65)), false, "Only 64 sectors supported.", nullptr},
        {"global", global(R"("sector_mask":[[true,1]])"), false, "Expecting boolean.", nullptr},
        {"global", R"({"global":3})", true, kEarlier, [](const Params& p) { EXPECT_EQ(p.sectorMask, 0u); }},
        {"global", R"({"other":{}})", false, "Global expected.", nullptr},
        {"global", "[1,2]", false, "JSON parse error.", nullptr},
        {"global", "{\"global\":{}", false, "JSON parse error.", nullptr},
        {"global", global(R"("active_domains":"CPU1")"), false, "JSON parse error.", nullptr},
        {"global", global(R"("active_domains":["CPU1",2])"), false, "JSON parse error.", nullptr},
        {"global", global(R"("active_domains":["CPU2","CPU1","CPU2"])"), true, kEarlier,
         [](const Params& p) {
             EXPECT_EQ(p.activeDomains, (std::set<std::string>{"CPU1", "CPU2"}));
         }},
        {"global", global(R"("top_mode":"cp")"), true, kEarlier, [](const Params& p) { EXPECT_EQ(p.topMode, 3); }},
        {"global", global(R"("top_mode":"CP")"), false, "Unknown mode.", nullptr},
        {"chip", "x", false, "JSON parse error.", nullptr},
        {"chip", "{}", false, "No chip object.", nullptr},
        {"chip", R"({"chip":[]})", false, "JSON parse error.", nullptr},
        {"chip", R"({"chip":{}})", false, "Unable to construct chip from JSON definition. " + chipError("{}") + ".",
         nullptr},
        {"chip", chipParameter(Regions::All), true, kEarlier, nullptr},
        {"settings", "{}", false, "Settings expected.", nullptr},
        {"settings", R"({"settings":"x"})", true, kEarlier, nullptr},
        {"settings", settings(R"("mode":"kp","loadnode":2,"ping_spacing_ms":100)"), true, kEarlier,
         [](const Params& p)
         {
             EXPECT_EQ(p.mode, XblC29Loader::ModeKp);
             // The address is the node number plus one, so loadnode 2 gives 3. Without a usable
             // node it stays 1, as the rows below expect.
             EXPECT_EQ(p.targetAddress, 3);
             EXPECT_EQ(p.pingSpacingMs, 100);
         }},
        {"settings", settings(R"("mode":"KP")"), false, "Unknown mode.", nullptr},
        {"settings", settings(R"("mode":2,"dryrun":1,"loadnode":"4","ping_spacing_ms":1.5)"), true, kEarlier,
         [](const Params& p)
         {
             EXPECT_EQ(p.mode, XblC29Loader::ModeApp);
             // A value of the wrong type is passed over without a refusal: the number 1 does not
             // count as true, the string "4" does not become address 5, and 1.5 leaves the spacing
             // at 250.
             EXPECT_FALSE(p.dryRun);
             EXPECT_EQ(p.targetAddress, 1);
             EXPECT_EQ(p.pingSpacingMs, 250);
         }},
        {"settings", settings(R"("loadnode":4294967296)"), true, kEarlier,
         [](const Params& p) { EXPECT_EQ(p.targetAddress, 1); }},
        {"settings", settings(R"("loadnode":18446744073709551615)"), true, kEarlier,
         [](const Params& p) { EXPECT_EQ(p.targetAddress, 1); }},
        {"settings", settings(R"("ping_spacing_ms":0)"), false, "Invalid ping spacing.", nullptr},
        {"settings", settings(R"("ping_spacing_ms":-5)"), false, "Invalid ping spacing.", nullptr},
        {"settings",
         settings(R"("dryrun":true,"hsm_rt_base_addr":536870912,"hsm_rt_buf_addr":-1,"min_revid":3,)"
                  R"("kernel_swrv":4,"hsmrt_swrv":5)"),
         true, kEarlier,
         [](const Params& p)
         {
             EXPECT_TRUE(p.dryRun);
             EXPECT_EQ(p.hsmRtBaseAddr, 0x20000000u);
             // A negative number is accepted here and wraps to 32 bits, so -1 becomes the highest
             // address.
             EXPECT_EQ(p.hsmRtBufAddr, 0xFFFFFFFFu);
             EXPECT_EQ(p.minRevId, 3u);
             EXPECT_EQ(p.kernelSwrv, 4u);
             EXPECT_EQ(p.hsmrtSwrv, 5u);
         }},
        {"settings", settings(R"("certified_blocks":{"CPU1":[1,2,"x",3,4],"HSM":7})"), true, kEarlier,
         [](const Params& p) {
             // The string inside the CPU1 list is dropped and the numbers around it close up, so
             // five entries give four. HSM has a number in place of a list and gets no entry at
             // all.
             EXPECT_EQ(p.certifiedBlocks, (XblC29Loader::CertifiedBlocks{{"CPU1", {1, 2, 3, 4}}}));
         }},
        {"settings", settings(R"("baudrate":[115200,"fast",921600])"), false, "JSON parse error.",
         [](const Params& p) { EXPECT_EQ(p.baudRates, (std::vector<std::uint32_t>{115200})); }},
        {"settings", settings(R"("baudrate":[9223372036854775808])"), false, "JSON parse error.", nullptr},
        {"runmode", "1", true, kEarlier, [](const Params& p) { EXPECT_EQ(p.runMode, 1); }},
        {"runmode", "+0", true, kEarlier, [](const Params& p) { EXPECT_EQ(p.runMode, 0); }},
        {"runmode", "2", false, "Run mode not supported.", [](const Params& p) { EXPECT_EQ(p.runMode, 2); }},
        {"runmode", "-1", false, "Run mode not supported.", nullptr},
        {"runmode", "-2147483648", false, "Run mode not supported.", nullptr},
        {"runmode", "abc", false, kEarlier, [](const Params& p) { EXPECT_EQ(p.runMode, 0); }},
        {"runmode", "", false, kEarlier, nullptr},
        {"runmode", " 1", false, kEarlier, nullptr},
        {"runmode", "-", false, kEarlier, nullptr},
        {"runmode", "2147483648", false, kEarlier, [](const Params& p) { EXPECT_EQ(p.runMode, 0); }},
        {"final-stage", "1", true, kEarlier, [](const Params& p) { EXPECT_TRUE(p.finalStage); }},
        {"final-stage", "true", true, kEarlier, [](const Params& p) { EXPECT_TRUE(p.finalStage); }},
        {"final-stage", "TRUE", true, kEarlier, [](const Params& p) { EXPECT_FALSE(p.finalStage); }},
        {"no-such-name", "{", true, kEarlier, nullptr},
    };
    for (const auto& c : cases)
    {
        XblC29Loader loader;
        EXPECT_EQ(loader.getMessage(), "");
        // An earlier refusal, so that a case can show that its own refusal left no new text.
        EXPECT_FALSE(loader.setParameter("settings", settings(R"("mode":"x")")));
        EXPECT_EQ(loader.setParameter(c.name, c.value), c.accepted) << c.name << " " << c.value;
        // For kEarlier the text of the refusal above must still stand. This shows that an accepted
        // call does not clear it and that some refusals, such as runmode "abc", write none.
        EXPECT_EQ(loader.getMessage(), c.message == kEarlier ? "Unknown mode." : c.message) << c.name << " " << c.value;
        // The check also runs for refused rows, because a refusal can still store a value: runmode
        // "2" is refused yet leaves runMode at 2.
        if (c.check)
            c.check(loader.parameters());
    }
}

TEST(XblC29LoaderParameters, BaudRatesAndCertifiedBlocksAccumulate)
{
    XblC29Loader loader;
    const std::string rates = settings(R"("baudrate":[115200,921600],"certified_blocks":{"CPU1":[1,2,3,4]})");
    ASSERT_TRUE(loader.setParameter("settings", rates));
    ASSERT_TRUE(loader.setParameter("settings", rates));
    // CPU1 comes again with another list, which replaces the earlier one. A list of one number
    // passes, since its length is not judged when the parameter is set.
    ASSERT_TRUE(loader.setParameter("settings", settings(R"("certified_blocks":{"HSM":[5,6,7,8],"CPU1":[9]})")));
    // Rates are appended and duplicates stay, so the same document sent twice gives both rates
    // twice.
    EXPECT_EQ(loader.parameters().baudRates, (std::vector<std::uint32_t>{115200, 921600, 115200, 921600}));
    EXPECT_EQ(loader.parameters().certifiedBlocks,
              (XblC29Loader::CertifiedBlocks{{"CPU1", {9}}, {"HSM", {5, 6, 7, 8}}}));
}

TEST(XblC29LoaderParameters, MembersReadBeforeARefusalKeepTheirValues)
{
    XblC29Loader loader;
    // The null in baudrate stops the reading after 9600 has been stored. A loadnode of 5 would
    // give address 6 and hsm_rt_base_addr would become 1, so the defaults checked below show that
    // neither was applied.
    EXPECT_FALSE(loader.setParameter(
        "settings", settings(R"("mode":"cp","dryrun":true,"baudrate":[9600,null],"loadnode":5,"hsm_rt_base_addr":1)")));
    EXPECT_EQ(loader.getMessage(), "JSON parse error.");
    EXPECT_EQ(loader.parameters().mode, XblC29Loader::ModeCp);
    EXPECT_TRUE(loader.parameters().dryRun);
    EXPECT_EQ(loader.parameters().baudRates, (std::vector<std::uint32_t>{9600}));
    EXPECT_EQ(loader.parameters().targetAddress, 1); // read after the refusal: untouched
    EXPECT_EQ(loader.parameters().hsmRtBaseAddr, 0u);

    // Here the number in active_domains causes the refusal, after the mask is stored and before
    // top_mode is.
    EXPECT_FALSE(
        loader.setParameter("global", global(R"("sector_mask":[[false,true]],"active_domains":[1],"top_mode":"kp")")));
    EXPECT_EQ(loader.parameters().sectorMask, 0x2u);
    EXPECT_EQ(loader.parameters().topMode, XblC29Loader::ModeApp);
}

TEST(XblC29LoaderParameters, NestingBeyondTheParserLimitIsAParseError)
{
    XblC29Loader loader;
    // The brackets are balanced, so the depth alone is the reason for the refusal.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(loader.setParameter("global", R"({"global":{"sector_mask":)" + deep + "}}"));
    EXPECT_EQ(loader.getMessage(), "JSON parse error.");
    // Within the limit the document parses and the member itself is judged.
    EXPECT_FALSE(loader.setParameter("global", global(R"("sector_mask":[[[[[[true]]]]]])")));
    // The two outer brackets are the list and its single vector. The entry inside them is a third
    // array where a boolean is due.
    EXPECT_EQ(loader.getMessage(), "Expecting boolean.");
}

} // namespace
