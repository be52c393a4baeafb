// What the two flasher loaders share: parameters, the emulator hand-over, blocks, progress and the start.
#include "EmuKernelLoaderFixture.h"

#include "loaders/loader/emu_c29_loader/EmuC29Loader.h"
#include "loaders/loader/emu_loader/EmuLoader.h"

#include <gmock/gmock.h>

namespace emu_kernel_loader_frame_test {

using namespace emu_kernel_loader_test;
using testing::StartsWith;

// Runs each typed test once per loader class, so a difference between the two loaders shows up as
// a failure of one instantiation. Tests attach the recording probe, hand over an image, run to the
// final report and then compare the probe's calls with the reports. Tests that need another chip,
// or no earlier message, replace the loader that SetUp prepared.
template <typename LoaderClass> class EmuKernelLoaderFrame : public EmuKernelLoaderFixture<LoaderClass>
{
public:
    // Both loaders: a script of a later revision, which takes the C29 loader straight to its download.
    void SetUp() override
    {
        this->probe->answer("script-revision", "2.0");
        ASSERT_TRUE(this->loader->setParameter("chip", chipOf("c28x", 2)));
    }
};

using Loaders = testing::Types<EmuC29Loader, EmuLoader>;
TYPED_TEST_SUITE(EmuKernelLoaderFrame, Loaders);

TYPED_TEST(EmuKernelLoaderFrame, ParametersAreReadOrRefusedWithTheirTexts)
{
    // A row pairs a parameter with its verdict and the exact message. Valid JSON that is no
    // object, such as "[1]", gets the same text as broken JSON. The value 5 is refused for "chip"
    // but accepted for "settings".
    const struct
    {
        const char* name;
        const char* value;
        bool accepted;
        const char* message;
    } cases[] = {
        {"chip", R"({"chip":{"architecture":{"type":"c29","data_width_bytes":1}}})", true, ""},
        {"chip", "not json", false, "JSON parse error."},
        {"chip", "[1]", false, "JSON parse error."},
        {"chip", R"({"other":{}})", false, "No chip object."},
        {"chip", R"({"chip":5})", false, "JSON parse error."},
        {"settings", R"({"settings":{}})", true, ""},
        {"settings", R"({"settings":5})", true, ""},
        {"settings", R"({"other":{}})", false, "Settings expected."},
        {"settings", "{", false, "JSON parse error."},
        {"settings", R"("settings")", false, "JSON parse error."},
        {"global", "anything", true, ""},
        {"runmode", "5", true, ""},
        {"final-stage", "1", true, ""},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(std::string(entry.name) + " " + entry.value);
        // A new loader for each row: a refusal's message outlives later accepted parameters, so on
        // a shared loader an accepted row would find the text of an earlier one instead of "".
        this->make(false);
        EXPECT_EQ(this->loader->setParameter(entry.name, entry.value), entry.accepted);
        EXPECT_EQ(this->loader->getMessage(), entry.message);
    }
}

TYPED_TEST(EmuKernelLoaderFrame, ChipThatCannotBeBuiltNamesTheDefinitionsError)
{
    // Just the fixed prefix and the closing full stop are pinned; the text between them comes from
    // the chip definition and may change.
    EXPECT_FALSE(this->loader->setParameter("chip", R"({"chip":{"memory":{}}})"));
    EXPECT_THAT(this->loader->getMessage(), StartsWith("Unable to construct chip from JSON definition. "));
    EXPECT_EQ(this->loader->getMessage().back(), '.');
}

TYPED_TEST(EmuKernelLoaderFrame, AcceptedParameterLeavesTheMessageAsItWas)
{
    // The refusal comes first to leave a message, then three accepted parameters show that
    // acceptance does not clear it. Callers must therefore look at the return value, not at the
    // message.
    EXPECT_FALSE(this->loader->setParameter("chip", R"({"other":{}})"));
    EXPECT_TRUE(this->loader->setParameter("chip", chipOf("c28x", 2)));
    EXPECT_TRUE(this->loader->setParameter("settings", R"({"settings":{}})"));
    EXPECT_TRUE(this->loader->setParameter("global", "{}"));
    EXPECT_EQ(this->loader->getMessage(), "No chip object.");
}

TYPED_TEST(EmuKernelLoaderFrame, EmulatorHandOverSharesThePortAndReplacesTheOneBefore)
{
    // The use count is the evidence of ownership: attaching adds exactly one, so the loader keeps
    // its own share of the port and needs the holder's address only during the call.
    const long before = this->holder.use_count();
    this->attach();
    EXPECT_EQ(this->holder.use_count(), before + 1);

    auto second = boost::make_shared<RecordingProbe>();
    EmuAdapterHandle secondHolder(second);
    ASSERT_TRUE(this->loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&secondHolder)));
    EXPECT_EQ(this->holder.use_count(), before);
    // Three owners: second, secondHolder and the loader. Destroying the loader below brings the
    // count back to two.
    EXPECT_EQ(secondHolder.use_count(), 3);
    this->loader.reset();
    EXPECT_EQ(secondHolder.use_count(), 2);
    // Leaves the fixture with a loader again after the reset above.
    this->make(false);
}

TYPED_TEST(EmuKernelLoaderFrame, MalformedHandleTextsAreRefusedAndKeepThePort)
{
    this->attach();
    const long attached = this->holder.use_count();
    // In order: nothing, a bare prefix, a null address, leading zeros, trailing letters that are
    // no hex digits, an upper-case prefix, no prefix, upper-case digits, a blank before and after,
    // and 17 hex digits, one more than 64 bits hold.
    for (const std::string text : {"", "0x", "0x0", "0x0012", "0x12zz", "0X12", "12", "0xABC", " 0x12",
                                   "0x12 ", "0x12345678901234567"})
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(this->loader->setParameter("emu_adapter_ptr", text));
        EXPECT_FALSE(this->loader->getMessage().empty());
    }
    // An unchanged count shows that a refused text neither drops the attached port nor takes a
    // further share.
    EXPECT_EQ(this->holder.use_count(), attached);
}

TYPED_TEST(EmuKernelLoaderFrame, StartWithoutEmulatorPortFailsAndTouchesNothing)
{
    // The image is given, so the port is the only thing the run lacks. It still ends with a
    // regular final report and not with an exception or a hang.
    ASSERT_TRUE(this->loader->setProgData(image(0x1000, 8, 2)));
    this->run();
    EXPECT_EQ(this->last().state, Loader::Failed);
    EXPECT_EQ(this->errorText(), "No emulator port was given.");
    EXPECT_TRUE(this->probe->allCalls().empty());
}

TYPED_TEST(EmuKernelLoaderFrame, StartWithoutNetworkAdapterFailsAtOnce)
{
    boot_rom_test::expectStartWithoutAdapterFails<TypeParam>();
}

TYPED_TEST(EmuKernelLoaderFrame, NoImageIsRefused)
{
    // A null image is refused by the return value here, before any start.
    EXPECT_FALSE(this->loader->setProgData(boost::shared_ptr<ProgData>()));
    EXPECT_EQ(this->loader->getMessage(), "Unable to process binary data");
}

TYPED_TEST(EmuKernelLoaderFrame, FourBlocksReportQuarterStepsThenTheRunningFlasher)
{
    this->attach();
    // 128 bytes at 32 per block make four blocks, so progress moves by 32 / 128 = 0.25 each time.
    ASSERT_TRUE(this->loader->setProgData(image(0x1000, 128, 1)));
    this->run();
    std::vector<Report> blocks;
    for (const Report& report : this->reports)
        if (report.type == E::SomeMemoryProgrammed)
            blocks.push_back(report);
    ASSERT_EQ(blocks.size(), 4u);
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        // The fourth block already reports 1.0 while the state is still Running. Progress alone
        // does not tell that the flasher was started; only the final Completed report does.
        EXPECT_DOUBLE_EQ(blocks[i].progress, 0.25 * double(i + 1));
        EXPECT_EQ(blocks[i].state, Loader::Running);
    }
    // Stops one short of the end because the last report is the one that must not be Running.
    for (std::size_t i = 0; i + 1 < this->reports.size(); ++i)
        EXPECT_EQ(this->reports[i].state, Loader::Running) << i;
    EXPECT_EQ(this->last().state, Loader::Completed);
    EXPECT_EQ(this->last().progress, 1.0);
    EXPECT_EQ(this->last().type, E::MemoryProgrammingCompleted);
}

TYPED_TEST(EmuKernelLoaderFrame, CancelBeforeTheSequenceRunsDoesNotStopIt)
{
    this->attach();
    ASSERT_TRUE(this->loader->setProgData(image(0x1000, 8, 2)));
    this->start();
    // The cancel falls between start() and the handler that settle() lets run. The sequence still
    // goes through to Completed, with the flasher started once.
    this->loader->cancel();
    this->settle();
    ASSERT_EQ(this->finalReports(), 1);
    EXPECT_EQ(this->last().state, Loader::Completed);
    EXPECT_EQ(this->probe->count("run"), 1);
}

// The blocks as each loader writes them: (address, units) per write.
std::vector<std::pair<std::uint32_t, std::size_t>> blockWrites(RecordingProbe& probe)
{
    // The second number counts units as passed to the port: single bytes for the C29 loader,
    // 16-bit byte pairs for the C28x loader.
    std::vector<std::pair<std::uint32_t, std::size_t>> out;
    for (const auto& write : probe.writes())
        out.emplace_back(write.address, write.units.size());
    return out;
}

// Takes address and length from the JSON of each block event. The length is in bytes for both
// loaders, so for C28x it is twice the unit count that blockWrites gives for the same block.
std::vector<std::pair<std::int64_t, std::int64_t>> programmedEvents(const std::vector<Report>& reports)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Report& report : reports)
    {
        if (report.type != E::SomeMemoryProgrammed)
            continue;
        rapidjson::Document document;
        document.Parse(report.data.c_str());
        out.emplace_back(document["address"].GetInt64(), document["len"].GetInt64());
    }
    return out;
}

// The fixture outside a test of its own, one per loader of a test.
template <typename LoaderClass> struct Rig : EmuKernelLoaderFixture<LoaderClass>
{
    // testing::Test leaves TestBody pure virtual; the empty override makes the fixture a class
    // that can be created as a local variable. The framework does not drive such an object, so its
    // users prepare it and call TearDown themselves.
    void TestBody() override {}
};

using Writes = std::vector<std::pair<std::uint32_t, std::size_t>>;
using Events = std::vector<std::pair<std::int64_t, std::int64_t>>;

// 70 bytes are 32 + 32 + 6. The block size stays 32 bytes whatever the data width; the width
// decides how far the address moves per block.
TEST(EmuKernelLoaderBlocks, SeventyBytesAreCutInto32ByteBlocksByDataWidth)
{
    const Events events{{0x1000, 32}, {0x1020, 32}, {0x1040, 6}};
    {
        Rig<EmuC29Loader> c29;
        c29.probe->answer("script-revision", "2.0");
        c29.attach();
        ASSERT_TRUE(c29.loader->setProgData(image(0x1000, 70, 1)));
        c29.run();
        EXPECT_EQ(blockWrites(*c29.probe), (Writes{{0x1000, 32}, {0x1020, 32}, {0x1040, 6}}));
        EXPECT_EQ(programmedEvents(c29.reports), events);
        const auto writes = c29.probe->writes();
        // Image bytes equal their offsets, so the second block has to start with 32. A block sent
        // twice or from the wrong offset would show here.
        for (std::size_t i = 0; i < 32; ++i)
            EXPECT_EQ(writes[1].units[i], 32 + i);
        c29.TearDown();
    }
    {
        Rig<EmuC29Loader> c29;
        c29.probe->answer("script-revision", "2.0");
        c29.attach();
        // With two bytes per address, 32 bytes cover 0x10 addresses. The C29 loader still passes
        // one byte per unit, hence 32 units at steps of 0x10.
        ASSERT_TRUE(c29.loader->setProgData(image(0x1000, 70, 2)));
        c29.run();
        EXPECT_EQ(blockWrites(*c29.probe), (Writes{{0x1000, 32}, {0x1010, 32}, {0x1020, 6}}));
        c29.TearDown();
    }
    for (const int width : {1, 2})
    {
        SCOPED_TRACE(width);
        Rig<EmuLoader> c28;
        c28.attach();
        ASSERT_TRUE(c28.loader->setProgData(image(0x1000, 70, width)));
        c28.run();
        // The width changes the address step but not the packing: 70 bytes become 16 + 16 + 3
        // units either way.
        const std::uint32_t step = width == 1 ? 0x20 : 0x10;
        EXPECT_EQ(blockWrites(*c28.probe), (Writes{{0x1000, 16}, {0x1000 + step, 16}, {0x1000 + 2 * step, 3}}));
        const Events c28Events{{0x1000, 32}, {0x1000 + step, 32}, {0x1000 + 2 * step, 6}};
        EXPECT_EQ(programmedEvents(c28.reports), c28Events);
        // Byte pairs, the first byte high.
        const auto writes = c28.probe->writes();
        EXPECT_EQ(writes[0].units[0], 0x0001);
        // The third block starts at byte 64, so its unit 2 holds bytes 68 and 69, which are 0x44
        // and 0x45.
        EXPECT_EQ(writes[2].units[2], 0x4445);
        c28.TearDown();
    }
}

TEST(EmuKernelLoaderBlocks, OddSegmentsAreRefusedForC28xAndKeptForC29)
{
    Rig<EmuLoader> c28;
    // Five bytes cannot be split into byte pairs, and the refusal comes when the image is handed
    // over, before any start. The C29 loader below writes the same image as five units.
    EXPECT_FALSE(c28.loader->setProgData(image(0x1000, 5, 1)));
    EXPECT_EQ(c28.loader->getMessage(), "Odd number of bytes not supported.");
    c28.TearDown();

    Rig<EmuC29Loader> c29;
    c29.probe->answer("script-revision", "2.0");
    c29.attach();
    ASSERT_TRUE(c29.loader->setProgData(image(0x1000, 5, 1)));
    c29.run();
    EXPECT_EQ(blockWrites(*c29.probe), (Writes{{0x1000, 5}}));
    EXPECT_EQ(programmedEvents(c29.reports), (Events{{0x1000, 5}}));
    c29.TearDown();
}

} // namespace emu_kernel_loader_frame_test
