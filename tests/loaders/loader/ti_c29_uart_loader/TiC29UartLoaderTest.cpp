// The C29 boot-ROM UART loader over the pass-through network layer and a scripted packet adapter.
#include "loaders/loader/ti_c29_uart_loader/TiC29UartLoader.h"

#include "loaders/loader/boot_rom_loader/ScriptedLoaderFixture.h"
#include "support/MemoryBoundChild.h"

#include <gmock/gmock.h>

using namespace boot_rom_test;

namespace
{

// Expected messages are compared as whole strings, so the space after the comma is part of what
// the loader must send.
const std::string kRawOn = R"({"param":"enable_raw_mode", "value":true})";
const std::string kRawOff = R"({"param":"enable_raw_mode", "value":false})";

// Byte i is i * 31 + seed, cut to eight bits: seed 7 gives 7, 38, 69 and so on. As 31 is odd, no
// value repeats within 256 bytes, so a shift by fewer than 256 bytes shows up in a comparison.
// After 256 bytes the sequence starts again.
Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 31 + seed);
    return bytes;
}

// Takes the bare members and adds the outer braces, so `"cert":[1]` becomes
// `{"settings":{"cert":[1]}}`. The members are not checked, which lets the tests pass in broken
// lists as well.
std::string settings(const std::string& members)
{
    return R"({"settings":{)" + members + "}}";
}

class C29Loader : public ScriptedLoaderFixture<TiC29UartLoader>
{
public:
    // A 100-byte certificate at 4096 and 1300 image bytes after it.
    boost::shared_ptr<ProgData> certifiedImage()
    {
        // Each call builds a new image, because setProgData takes the certificate range out of the
        // image it is given. Passing the same object to a second loader would fail for want of a
        // certificate.
        auto image = boost::make_shared<ProgData>(true, 1);
        image->addSegment(4096, certificate);
        image->addSegment(4196, program);
        return image;
    }

    // Confirms the oldest step of the job with success. The C29 job waits only for request
    // confirmations, so unlike a device that sends status bytes this needs no indications.
    bool device() { return confirm(); }

    Bytes certificate = pattern(100, 7);
    // The program starts at 4196, right behind the certificate's last byte at 4195. The kernel is
    // therefore 100 + 1300 = 1400 bytes, the total that the chunk sizes and progress values below
    // are worked out from.
    Bytes program = pattern(1300, 3);
};

} // namespace

// The first two numbers are the address and the length of the certificate, here the 100 bytes at
// 4096. The kernel size of 1400 shows that nothing is lost when the certificate is split from the
// program.
TEST_F(C29Loader, CertifiedBlockOfFourNumbersSetsTheRangeOtherCountsAreRefused)
{
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("certified_blocks":{"CPU1":[4096, 100, 7, 8]})")));
    auto image = certifiedImage();
    ASSERT_TRUE(loader->setProgData(image));
    EXPECT_EQ(loader->kernelBytes().size(), 1400u);

    // One number too few and one too many. The valid list set before does not stay in force: a
    // list of the wrong length replaces it and makes the next image fail.
    for (const char* list : {"[4096, 100, 7]", "[4096, 100, 7, 8, 9]"})
    {
        // The setting itself is accepted. The count is only judged in setProgData, which is where
        // the message comes from.
        ASSERT_TRUE(
            loader->setParameter("settings", settings(std::string(R"("certified_blocks":{"CPU1":)") + list + "}")));
        EXPECT_FALSE(loader->setProgData(certifiedImage())) << list;
        EXPECT_EQ(loader->getMessage(), "Certified block info not valid.") << list;
    }
}

// Both ends of a cert range belong to it, so [4096, 4351] is 4351 - 4096 + 1 = 256 bytes long.
TEST_F(C29Loader, CertRangeGivesAddressAndLengthAndAReversedRangeIsIgnored)
{
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4096, 4351])")));
    EXPECT_EQ(loader->certificateAddress(), 4096u);
    EXPECT_EQ(loader->certificateLength(), 256u);
    // last below first would wrap the length to about 4 GiB
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4351, 4096])")));
    EXPECT_EQ(loader->certificateAddress(), 4096u);
    EXPECT_EQ(loader->certificateLength(), 256u);
    // Three numbers, one number, a string among the numbers and an object instead of a list: each
    // is accepted as a setting but leaves the earlier range as it was.
    for (const char* form : {R"("cert":[1, 2, 3])", R"("cert":[1])", R"("cert":["1", 2])", R"("cert":{"a":1})"})
    {
        ASSERT_TRUE(loader->setParameter("settings", settings(form))) << form;
        EXPECT_EQ(loader->certificateLength(), 256u) << form;
    }
}

// A loader that was never given a certificate range and one whose range covers no image bytes end
// with the same message. The image itself lies at 4096 to 5495, well clear of 0 to 99.
TEST_F(C29Loader, WithoutCertificateTheImageIsRefused)
{
    EXPECT_FALSE(loader->setProgData(certifiedImage()));
    EXPECT_EQ(loader->getMessage(), "Missing certificate.");
    // a range where the image holds nothing
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[0, 99])")));
    EXPECT_FALSE(loader->setProgData(certifiedImage()));
    EXPECT_EQ(loader->getMessage(), "Missing certificate.");
}

TEST_F(C29Loader, KernelIsTheCertificateThenTheRestAndTheRangeLeavesTheImage)
{
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4096, 4195])")));
    // The pointer is kept because the test looks at the image again after the call.
    auto image = certifiedImage();
    ASSERT_TRUE(loader->setProgData(image));
    Bytes expected = certificate;
    expected.insert(expected.end(), program.begin(), program.end());
    EXPECT_EQ(loader->kernelBytes(), expected);
    // The loader removes the certificate from the caller's own image, so its lowest address moves
    // from 4096 up to 4196, the start of the program.
    EXPECT_EQ(image->getBottomAddress(), 4196u);
    EXPECT_TRUE(image->getBinaryBlock(4096, 100, 0).empty());
}

// Both blocks of the kernel fill their gaps; a few bytes far from the rest are refused, not filled. Run in a
// child under a memory cap, and without the fixture's threads.
TEST(C29LoaderMemory, FarApartBytesAreRefusedWithoutFillingTheGap)
{
    // The first stray segment starts 2^30 bytes after the end of the 16-byte program at 4212. The
    // other two end at 0xFFFFFFFF, where address plus size is 2^32 and no longer fits in 32 bits.
    // In the last case the certificate range also takes in the program and the stray bytes, so the
    // gap lies in the certificate block and not in the rest.
    const struct
    {
        const char* name;
        const char* cert;
        std::uint32_t strayAddress;
    } cases[] = {
        {"1 GiB after the program", R"("cert":[4096, 4195])", 4196 + 16 + (1u << 30)},
        {"at the top of the address space", R"("cert":[4096, 4195])", 0xFFFFFFF0},
        {"inside a certificate range up to the top", R"("cert":[4096, 4294967295])", 0xFFFFFFF0},
    };
    for (const auto& c : cases)
    {
        // Everything the check needs is built inside the child, so the memory the loader takes
        // counts against the cap there and not in the test process.
        const auto outcome = memorybound::runBounded(
            [&c]
            {
                TiC29UartLoader loader;
                auto image = boost::make_shared<ProgData>(true, 1);
                image->addSegment(4096, pattern(100, 7));
                image->addSegment(4196, pattern(16, 3));
                // The address is passed as an int, so 0xFFFFFFF0 arrives as -16 with the same 32
                // bits.
                image->addSegment(static_cast<int>(c.strayAddress), pattern(16, 5));
                // The setting has to succeed first. Otherwise a refused setting could pass for the
                // refused image this test is about.
                return loader.setParameter("settings", settings(c.cert)) && !loader.setProgData(image) &&
                       loader.getMessage() == "Unable to process binary data";
            });
        EXPECT_EQ(outcome, memorybound::Outcome::Held) << c.name << ": " << memorybound::describe(outcome);
    }
}

TEST_F(C29Loader, SettingsAndParameterTable)
{
    // Of several rates the first one is used.
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("baudrate":[57600, 9600])")));
    EXPECT_EQ(loader->baudRate(), 57600u);
    struct Case
    {
        std::string name;
        std::string value;
        std::string message;
    };
    // The first entry starts with a valid rate of 115200 and fails on its second element, so it
    // also shows that a list is checked as a whole before its rate is taken over. The runmode
    // value is valid JSON: that parameter is refused by name, whatever it holds.
    const std::vector<Case> refused = {
        {"settings", settings(R"("baudrate":[115200, "x"])"), "JSON parse error."},
        {"settings", settings(R"("baudrate":[])"), "JSON parse error."},
        {"settings", settings(R"("baudrate":[1.5])"), "JSON parse error."},
        {"settings", R"({"settings":[1]})", "JSON parse error."},
        {"settings", R"({"settings":{}} trailing)", "JSON parse error."},
        {"settings", "[]", "JSON parse error."},
        {"settings", R"({"other":{}})", "Settings expected."},
        {"settings", settings(R"("mode":"flash")"), "Unknown mode."},
        {"runmode", "{}", "Operation no supported."},
        {"chip", "not json", "JSON parse error."},
        {"chip", R"({"chip":[1]})", "JSON parse error."},
        {"chip", R"({"other":{}})", "No chip object."},
    };
    for (const Case& c : refused)
    {
        EXPECT_FALSE(loader->setParameter(c.name, c.value)) << c.value;
        EXPECT_EQ(loader->getMessage(), c.message) << c.value;
    }
    EXPECT_EQ(loader->baudRate(), 57600u) << "a refused rate replaced the earlier one";

    // keys before a failing one keep their effect
    EXPECT_FALSE(loader->setParameter("settings", settings(R"("baudrate":[38400], "mode":"flash")")));
    EXPECT_EQ(loader->baudRate(), 38400u);

    // Only the start of the message is fixed here, because a description of the actual problem
    // follows it.
    EXPECT_FALSE(loader->setParameter("chip", R"({"chip":{"memory":"nonsense"}})"));
    EXPECT_THAT(loader->getMessage(), testing::StartsWith("Unable to construct chip from JSON definition. "));
    // These names are accepted without the value being parsed, so even text that is not JSON
    // passes.
    for (const char* name : {"global", "final-stage"})
        EXPECT_TRUE(loader->setParameter(name, "anything")) << name;
    // members of the wrong kind are ignored
    EXPECT_TRUE(loader->setParameter("settings",
                                     settings(R"("baudrate":"fast", "mode":5, "certified_blocks":[1], "cert":"x")")));
    // The same leniency holds one level down, for a CPU entry that is no list and for a list
    // holding something other than numbers.
    EXPECT_TRUE(loader->setParameter("settings", settings(R"("certified_blocks":{"CPU1":"x", "CPU2":[1, "a"]})")));
}

// The whole job in order: rate, raw mode on, the kernel in chunks of at most 512 bytes, raw mode
// off. The 1400 bytes split into 512 + 512 + 376.
TEST_F(C29Loader, RunSendsRateRawModeChunksWithProgressAndLeavesRawMode)
{
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4096, 4195], "baudrate":[57600])")));
    ASSERT_TRUE(loader->setProgData(certifiedImage()));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));

    EXPECT_EQ(parameterMessages(),
              (std::vector<std::string>{R"({"param":"baudrate", "value":57600})", kRawOn, kRawOff}));
    const auto chunks = dataRequests();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]->mData.size(), 512u);
    EXPECT_EQ(chunks[1]->mData.size(), 512u);
    EXPECT_EQ(chunks[2]->mData.size(), 376u);
    for (const auto& chunk : chunks)
    {
        EXPECT_EQ(chunk->mTA, 1);
        EXPECT_EQ(chunk->mSA, 0);
    }
    // Parameter changes go to target 15, while the kernel chunks go to target 1.
    EXPECT_EQ(packets->requests()[0]->mTA, 15);
    // raw mode off comes after the last chunk
    EXPECT_EQ(packets->requests().back()->mType, PacketDataUnit::ChangeParameterRequest);

    std::vector<int> types;
    for (const Report& report : reports)
        types.push_back(report.type);
    EXPECT_EQ(types, (std::vector<int>{LoaderEvent::ConnectionEstablished, LoaderEvent::Info,
                                       LoaderEvent::SomeMemoryProgrammed, LoaderEvent::SomeMemoryProgrammed,
                                       LoaderEvent::SomeMemoryProgrammed, LoaderEvent::MemoryProgrammingCompleted,
                                       LoaderEvent::ApplicationLaunched}));
    EXPECT_EQ(reports[1].data, R"({"info":"Downloading kernel..."})");
    // A chunk's report carries the share of the kernel that lies before it, so the first one says
    // 0 and the third 1024 / 1400. The full 1.0 comes only with the completion event.
    EXPECT_DOUBLE_EQ(reports[2].progress, 0.0);
    EXPECT_NEAR(reports[3].progress, 512.0 / 1400, 1e-12);
    EXPECT_NEAR(reports[4].progress, 1024.0 / 1400, 1e-12);
    // The addresses are offsets into the kernel, not image addresses: the first chunk says 0
    // although the certificate came from 4096.
    EXPECT_THAT(reports[2].data, testing::HasSubstr("\"address\":0"));
    EXPECT_THAT(reports[3].data, testing::HasSubstr("\"address\":512"));
    EXPECT_THAT(reports[4].data, testing::HasSubstr("\"address\":1024"));
    EXPECT_DOUBLE_EQ(reports[5].progress, 1.0);
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(finalReports(), 1);
}

// No image is set, so the kernel is empty and the rate is the default of 115200. The connection,
// info and programming events are all left out, and the launch event is the only report.
TEST_F(C29Loader, EmptyKernelStillSetsTheRateAndEntersAndLeavesRawMode)
{
    start();
    ASSERT_TRUE(pump([this] { return device(); }));
    EXPECT_EQ(parameterMessages(),
              (std::vector<std::string>{R"({"param":"baudrate", "value":115200})", kRawOn, kRawOff}));
    EXPECT_TRUE(dataRequests().empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(last().type, LoaderEvent::ApplicationLaunched);
    EXPECT_DOUBLE_EQ(last().progress, 1.0);
}

TEST_F(C29Loader, FailureTable)
{
    struct Case
    {
        // Counts the steps in their order: 0 is the rate, 1 raw mode on, 2 to 4 the three chunks
        // and 5 raw mode off.
        int okAnswers; // confirmations before the failing one
        PacketDataUnit::PacketDataUnitResult result;
        boost::system::error_code code;
        std::string expected; // event data
    };
    // A step can fail through the result or through the error code, and for a chunk the two give
    // different messages. The last row shows that a job whose chunks were all confirmed still
    // fails if raw mode cannot be left.
    const std::vector<Case> cases = {
        {0, PacketDataUnit::Error, kSuccess, R"({"error":"Setting baudrate failed."})"},
        {0, PacketDataUnit::Ok, kFault, R"({"error":"Setting baudrate failed."})"},
        {1, PacketDataUnit::Error, kSuccess, R"({"error":"Going to raw transmission failed.","link":true})"},
        {2, PacketDataUnit::Error, kSuccess, R"({"error":"Echo verification failed."})"},
        {2, PacketDataUnit::Ok, kTimedOut, R"({"error":"Receive timeout."})"},
        {3, PacketDataUnit::Ok, kFault, R"({"error":"Transmit failed.","link":true})"},
        {5, PacketDataUnit::Error, kSuccess, R"({"error":"Going to raw transmission failed.","link":true})"},
    };
    for (const Case& c : cases)
    {
        reports.clear();
        // Each case needs a new loader and adapter, so that requests and state of the previous job
        // are not counted in this one.
        TearDown();
        make(false);
        ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4096, 4195])")));
        ASSERT_TRUE(loader->setProgData(certifiedImage()));
        start();
        for (int i = 0; i < c.okAnswers; ++i)
        {
            // The next request is sent only after the previous answer has been handled, so the
            // test has to let the loader catch up before it confirms again.
            settle();
            ASSERT_TRUE(confirm()) << c.expected;
        }
        settle();
        ASSERT_TRUE(confirm(c.result, c.code)) << c.expected;
        settle();
        ASSERT_EQ(finalReports(), 1) << c.expected;
        EXPECT_EQ(last().state, Loader::Failed) << c.expected;
        EXPECT_EQ(last().type, LoaderEvent::ErrorOccurred) << c.expected;
        EXPECT_EQ(last().data, c.expected);
        // The failed request is the last one. After a failed chunk, raw mode off is not sent
        // either.
        EXPECT_EQ(packets->requests().size(), static_cast<std::size_t>(c.okAnswers + 1)) << "sent after a failure";
    }
}

TEST_F(C29Loader, CancelDuringTheDownloadLeavesRawModeOn)
{
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4096, 4195])")));
    ASSERT_TRUE(loader->setProgData(certifiedImage()));
    // Three answers cover the rate, raw mode on and the first chunk, so the cancel arrives while
    // the second chunk is under way.
    ASSERT_TRUE(cancelAfter(*this, 3, [this] { return device(); }));
    EXPECT_EQ(parameterMessages().back(), kRawOn);
}

TEST_F(C29Loader, CancelInEveryStepEndsCancelled)
{
    // The loop has no fixed end: it cancels one step later each round until the job finishes
    // before the cancel can take effect.
    for (int answers = 0;; ++answers)
    {
        reports.clear();
        TearDown();
        make(false);
        ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4096, 4195])")));
        ASSERT_TRUE(loader->setProgData(certifiedImage()));
        if (!cancelAfter(*this, answers, [this] { return device(); }))
        {
            // Rate, raw mode on, three chunks and raw mode off make six.
            EXPECT_EQ(answers, 6) << "the job has six steps";
            break;
        }
    }
}

TEST_F(C29Loader, RandomCompletionsNeverGiveMoreThanOneFinalReport)
{
    // The fixed seed makes the rounds repeatable, so a failing round number can be run again.
    std::mt19937 random(50);
    for (int round = 0; round < 300; ++round)
    {
        reports.clear();
        TearDown();
        make(false);
        ASSERT_TRUE(loader->setParameter("settings", settings(R"("cert":[4096, 4195])")));
        ASSERT_TRUE(loader->setProgData(certifiedImage()));
        start();
        pump(
            [&]
            {
                if (packets->pendingRequests() == 0 && packets->pendingIndications() == 0)
                    return false;
                // About a third of the answers are proper confirmations. With random ones alone,
                // few jobs would get past the first steps.
                if (random() % 3 == 0)
                    return confirm();
                completeRandomly(random);
                return true;
            },
            50);
        // The job may already be over at this point, and the cancel must then not add a second
        // final report.
        loader->cancel();
        settle();
        EXPECT_LE(finalReports(), 1) << "round " << round;
        EXPECT_TRUE(nothingAfterFinal()) << "round " << round;
    }
}

// Uses no fixture, since the fixture would supply an adapter.
TEST(C29LoaderWithoutAdapter, StartFailsAtOnce)
{
    expectStartWithoutAdapterFails<TiC29UartLoader>();
}
