/*
 * Hands the loader its settings as text through setParameter and checks what ends up in
 * parameters(), or which message a refusal leaves in getMessage(). No job is started here. The
 * main test is a table in which each row gets a fresh loader and may carry its own check of the
 * parsed values. The remaining tests cover the chip definition and the emulator handle, a pointer
 * passed as text through which the loader comes to share an adapter owned elsewhere.
 */
#include "XblEmuC29TestSupport.h"

#include "emu/NullEmuAdapter.h"

#include <functional>

namespace emuc29_settings_test {

using c29test::Regions;
using Params = XblEmuC29Loader::Parameters;

// Takes the bare members without braces, so a table row shows just the setting under test.
std::string settings(const std::string& members)
{
    return R"({"settings":{)" + members + "}}";
}

std::string global(const std::string& members)
{
    return R"({"global":{)" + members + "}}";
}

TEST(XblEmuC29LoaderSettings, ValuesAndRefusals)
{
    // A wrong value is not refused everywhere. An unknown mode text is an error, while the number
    // 5 is accepted and leaves mode 0. Alignments of 0, -4 and 4294967296 (2 to the power 32, too
    // large for 32 bits) fall back to 2. The value of loadnode is stored one higher, so 4 becomes
    // 5, and unknown parameter names are accepted.
    const struct
    {
        std::string name;
        std::string value;
        bool accepted;
        std::string message; // checked on refusal
        std::function<void(const Params&)> check;
    } cases[] = {
        {"settings", settings(R"("mode":"kp")"), true, "", [](const Params& p) { EXPECT_EQ(p.mode, 2); }},
        {"settings", settings(R"("mode":5)"), true, "", [](const Params& p) { EXPECT_EQ(p.mode, 0); }},
        {"settings", settings(R"("mode":"x")"), false, "Unknown mode.", nullptr},
        {"settings", settings(R"("emuprotocol":"continuous")"), true, "",
         [](const Params& p) { EXPECT_EQ(p.emulatorProtocol, 1); }},
        {"settings", settings(R"("emuprotocol":"fast")"), false, "Unknown emulator protocol.", nullptr},
        {"settings", settings(R"("emubuf":[536870912, 256])"), true, "",
         [](const Params& p) { EXPECT_EQ(p.emulatorBuffer, (std::vector<std::uint32_t>{0x20000000, 256})); }},
        {"settings", settings(R"("emubuf":["a"])"), false, "JSON parse error.", nullptr},
        // The elements before a refused one stay appended.
        {"settings", settings(R"("emubuf":[7,1.5])"), false, "JSON parse error.",
         [](const Params& p) { EXPECT_EQ(p.emulatorBuffer, (std::vector<std::uint32_t>{7})); }},
        {"settings", settings(R"("hsm_rt_buf_align":0)"), true, "",
         [](const Params& p) { EXPECT_EQ(p.bufferAlignment, 2u); }},
        {"settings", settings(R"("hsm_rt_buf_align":-4)"), true, "",
         [](const Params& p) { EXPECT_EQ(p.bufferAlignment, 2u); }},
        {"settings", settings(R"("hsm_rt_buf_align":4294967296)"), true, "",
         [](const Params& p) { EXPECT_EQ(p.bufferAlignment, 2u); }},
        {"settings", settings(R"("hsm_rt_buf_align":16)"), true, "",
         [](const Params& p) { EXPECT_EQ(p.bufferAlignment, 16u); }},
        {"settings", settings(R"("loadnode":4)"), true, "", [](const Params& p) { EXPECT_EQ(p.targetAddress, 5); }},
        {"settings", settings(R"("dryrun":true,"hsm_rt_buf_addr":536870912,"min_revid":3,"hsmrt_swrv":2)"), true, "",
         [](const Params& p) {
             EXPECT_TRUE(p.dryRun);
             // 536870912 is 0x20000000.
             EXPECT_EQ(p.hsmRtBufAddr, 0x20000000u);
             EXPECT_EQ(p.minRevId, 3u);
             EXPECT_EQ(p.hsmrtSwrv, 2u);
         }},
        {"settings", settings(R"("certified_blocks":{"HSM":[1,"x",2,3,4],"CPU1":7})"), true, "",
         [](const Params& p) {
             // Inside certified_blocks wrong types are skipped rather than refused: the "x" drops
             // out of the HSM list, and CPU1 gets no entry because its value is not an array.
             ASSERT_EQ(p.certifiedBlocks.size(), 1u);
             EXPECT_EQ(p.certifiedBlocks.at("HSM"), (std::vector<std::uint32_t>{1, 2, 3, 4}));
         }},
        {"settings", R"({"settings":7})", true, "", nullptr},
        {"settings", R"({"other":{}})", false, "Settings expected.", nullptr},
        {"settings", R"([1])", false, "JSON parse error.", nullptr},
        {"global", global(R"("sector_mask":[[true,false,true]])"), true, "",
         [](const Params& p) { EXPECT_EQ(p.sectorMask, 0x5u); }},
        {"global", global(R"("sector_mask":[])"), false, "Only single erase vector supported.", nullptr},
        {"global", global(R"("sector_mask":[[1]])"), false, "Expecting boolean.", nullptr},
        {"global", global(R"("top_mode":"cp","active_domains":["KEYS"])"), true, "",
         [](const Params& p) {
             // The top mode and the active domains come from the global object, separately from
             // the mode in the settings object.
             EXPECT_EQ(p.topMode, 3);
             EXPECT_EQ(p.activeDomains, (std::set<std::string>{"KEYS"}));
         }},
        {"global", global(R"("top_mode":"y")"), false, "Unknown mode.", nullptr},
        {"global", global(R"("active_domains":[1])"), false, "JSON parse error.", nullptr},
        {"global", R"({"settings":{}})", false, "Global expected.", nullptr},
        {"final-stage", "true", true, "", [](const Params& p) { EXPECT_TRUE(p.finalStage); }},
        {"final-stage", "1", true, "", [](const Params& p) { EXPECT_TRUE(p.finalStage); }},
        {"final-stage", "yes", true, "", [](const Params& p) { EXPECT_FALSE(p.finalStage); }},
        {"final-stage", "TRUE", true, "", [](const Params& p) { EXPECT_FALSE(p.finalStage); }},
        {"runmode", "7", true, "", nullptr},
        {"anything", "at all", true, "", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " " + c.value);
        // A new loader for each row, since values such as the elements of emubuf are appended and
        // would carry over.
        XblEmuC29Loader loader;
        // "final-stage" with another text clears what was set before.
        ASSERT_TRUE(loader.setParameter("final-stage", "1"));
        if (c.name != "final-stage")
        {
            // The other rows start from a cleared flag. The final-stage rows keep it set, so "yes"
            // and "TRUE" can pass only if they really clear it.
            ASSERT_TRUE(loader.setParameter("final-stage", "0"));
        }
        EXPECT_EQ(loader.setParameter(c.name, c.value), c.accepted);
        if (!c.accepted)
        {
            EXPECT_EQ(loader.getMessage(), c.message);
        }
        // Runs after refusals too, because a refused value may leave traces: [7,1.5] fails at the
        // second element and the 7 stays stored.
        if (c.check)
            c.check(loader.parameters());
    }
}

TEST(XblEmuC29LoaderSettings, ChipRefusals)
{
    // One loader is used throughout, which shows that a refused chip definition does not stop a
    // later one from being accepted. A missing chip object and one of the wrong type give
    // different messages.
    XblEmuC29Loader loader;
    EXPECT_FALSE(loader.setParameter("chip", R"({"nochip":1})"));
    EXPECT_EQ(loader.getMessage(), "No chip object.");
    EXPECT_FALSE(loader.setParameter("chip", R"({"chip":[]})"));
    EXPECT_EQ(loader.getMessage(), "JSON parse error.");
    EXPECT_TRUE(loader.setParameter("chip", c29test::chipParameter(Regions::All))) << loader.getMessage();
}

TEST(XblEmuC29LoaderSettings, EmulatorHandleSharesTheEnginesAdapter)
{
    const EmuAdapterHandle held(new NullEmuAdapter);
    XblEmuC29Loader loader;
    // The text is made from the address of the handle `held`, not from that of the adapter, so the
    // handle has to be alive while the parameter is set.
    ASSERT_TRUE(loader.setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&held))) << loader.getMessage();
    // One reference is held here and one by the loader, which means that the loader took its own
    // share and did not just keep a pointer.
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_EQ(loader.emulator().get(), held.get());
}

TEST(XblEmuC29LoaderSettings, MalformedEmulatorHandlesAreRefused)
{
    // In order: no text, a null address, characters that are not hex digits after valid ones, 17
    // hex digits where a 64-bit address has at most 16, a missing 0x, and an upper-case prefix.
    for (const std::string text : {"", "0x0", "0x12zz", "0x1234567890abcdef0", "12345678", "0X1f"})
    {
        SCOPED_TRACE(text);
        XblEmuC29Loader loader;
        EXPECT_FALSE(loader.setParameter("emu_adapter_ptr", text));
        EXPECT_FALSE(loader.getMessage().empty());
        // A refused text must not leave an adapter behind.
        EXPECT_FALSE(loader.emulator());
    }
}

} // namespace emuc29_settings_test
