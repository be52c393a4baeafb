// The C2000 SCI boot loader over the pass-through network layer and a scripted full-duplex packet adapter.
#include "loaders/loader/ti_c2000_sci_loader/TiC2000SciLoader.h"

#include "image/TiBootData.h"
#include "loaders/loader/boot_rom_loader/ScriptedLoaderFixture.h"

#include <gmock/gmock.h>

using namespace boot_rom_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace
{

// The expected parameter messages are compared as text, so their spacing and member order count as
// well.
const std::string kBurst512 = R"({"param":"receive_burst_size", "value":512})";
const std::string kAutobaud65 =
    R"({"param":"auto_baud", "value":{"timeout_ms":15000, "spacing_ms":100, "tx_code":65, "rx_code":65}})";
const std::string kAutobaud240x =
    R"({"param":"auto_baud", "value":{"timeout_ms":15000, "spacing_ms":100, "tx_code":13, "rx_code":170}})";
const std::string kBaud9600 = R"({"param":"baudrate", "value":9600})";

// Wraps the members, so `"is_240x":true` becomes {"settings":{"is_240x":true}}, the form that
// setParameter("settings", ...) expects.
std::string settings(const std::string& members)
{
    return R"({"settings":{)" + members + "}}";
}

// Adds the device's side of the link to the scripted fixture: device() answers what the loader
// asks of the packet adapter, one step per call, and owedEcho links the confirmation of a chunk to
// the echo that follows it.
class SciLoader : public ScriptedLoaderFixture<TiC2000SciLoader, true>
{
public:
    // A 16-bit image whose boot table is `tableSize` bytes long (30 bytes of table around one block).
    static boost::shared_ptr<ProgData> imageWithTable(std::size_t tableSize)
    {
        auto image = boost::make_shared<ProgData>(true, 2);
        // 1100 bytes of table need (1100 - 30) / 2 = 535 words, and 600 bytes need 285. The size
        // must be even and at least 30; an odd one ends in a table one byte short, which the check
        // below reports.
        std::vector<uint16_t> words((tableSize - 30) / 2);
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<uint16_t>(i * 0x0101 + 3);
        image->addSegment(0x8000, words);
        std::vector<uint8_t> table;
        TiBootData::encodeForTransmission(*image, table);
        EXPECT_EQ(table.size(), tableSize);
        return image;
    }

    // Confirms every unit and echoes every chunk, changed by `mangle`.
    bool device(const std::function<void(Bytes&)>& mangle = {})
    {
        // Returns false when nothing waits for an answer. A chunk takes two calls, one to confirm
        // the request and one to deliver the echo, while a parameter change takes one; the tests
        // that count answers build on this.
        if (packets->pendingRequests() > 0)
        {
            const Packet request = lastRequest();
            // Parameter changes are confirmed but not echoed.
            if (request->mType == PacketDataUnit::Request)
                owedEcho = request->mData;
            return confirm();
        }
        // The echo is held back until the loader is waiting to receive.
        if (owedEcho && packets->pendingIndications() > 0)
        {
            Bytes echo = *owedEcho;
            // Cleared before the echo is delivered, so each chunk is echoed once and a chunk sent
            // in response can set it anew.
            owedEcho.reset();
            if (mangle)
                mangle(echo);
            return indicate(echo);
        }
        return false;
    }

    // Gives each row of a table test a new loader and empty records, so that settings, reports or
    // an owed echo from the previous row cannot affect it.
    void restart()
    {
        reports.clear();
        owedEcho.reset();
        TearDown();
        make(true);
    }

    // The data of a confirmed chunk whose echo is still to come; empty when none is owed.
    std::optional<Bytes> owedEcho;
};

} // namespace

TEST_F(SciLoader, DefaultsSendBurstAutobaudAndRateThenStreamWithEchoes)
{
    // 1100 bytes at the default length of 512 are sent as 512, 512 and 76.
    ASSERT_TRUE(loader->setProgData(imageWithTable(1100)));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));

    EXPECT_EQ(parameterMessages(), (std::vector<std::string>{kBurst512, kAutobaud65, kBaud9600,
                                                             R"({"param":"receive_burst_size", "value":76})"}));
    // the burst change comes right before the last chunk
    const auto& sent = packets->requests();
    // Three parameters, two full chunks, the burst change and the short chunk make seven requests.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[3]->mData.size(), 512u);
    EXPECT_EQ(sent[4]->mData.size(), 512u);
    EXPECT_EQ(sent[5]->mType, PacketDataUnit::ChangeParameterRequest);
    EXPECT_EQ(sent[6]->mData.size(), 76u);
    EXPECT_EQ(sent[6]->mTA, 1);
    // Joining the chunks shows that no byte was lost, repeated or reordered at the chunk borders.
    Bytes streamed;
    for (const auto& request : dataRequests())
        streamed.insert(streamed.end(), request->mData.begin(), request->mData.end());
    EXPECT_EQ(streamed, loader->bootBytes());

    std::vector<int> types;
    for (const Report& report : reports)
        types.push_back(report.type);
    EXPECT_EQ(types, (std::vector<int>{LoaderEvent::Info, LoaderEvent::ConnectionEstablished,
                                       LoaderEvent::SomeMemoryProgrammed, LoaderEvent::SomeMemoryProgrammed,
                                       LoaderEvent::SomeMemoryProgrammed, LoaderEvent::MemoryProgrammingCompleted,
                                       LoaderEvent::ApplicationLaunched}));
    EXPECT_EQ(reports[0].data, R"({"info":"*** Please reset MCU into SCI Bootmode. ****\n"})");
    // The progress of a chunk's report counts the bytes before that chunk: 0, then 512 / 1100
    // (about 0.47), then 1024 / 1100 (about 0.93). The completion report brings it to 1.
    EXPECT_DOUBLE_EQ(reports[2].progress, 0.0);
    EXPECT_NEAR(reports[3].progress, 512.0 / 1100, 1e-12);
    EXPECT_NEAR(reports[4].progress, 1024.0 / 1100, 1e-12);
    EXPECT_DOUBLE_EQ(reports[5].progress, 1.0);
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_DOUBLE_EQ(last().progress, 1.0);
}

TEST_F(SciLoader, Is240xTrueSwitchesTheAutobaudCodesFalseKeepsThem)
{
    // The string "yes" is not a boolean, so it is ignored and the default codes remain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("is_240x":true)", kAutobaud240x},
        {R"("is_240x":false)", kAutobaud65},
        {R"("is_240x":"yes")", kAutobaud65},
    };
    for (const auto& [member, expected] : cases)
    {
        restart();
        ASSERT_TRUE(loader->setParameter("settings", settings(member)));
        start();
        ASSERT_TRUE(pump([this] { return device(); }));
        ASSERT_GE(parameterMessages().size(), 2u);
        EXPECT_EQ(parameterMessages()[1], expected) << member;
    }
}

TEST_F(SciLoader, PostBootstrapStreamsWithoutAutobaudOrRate)
{
    // A length of 256 splits the 600 bytes into 256, 256 and 88, and the burst size follows: 256
    // at the start and 88 before the last chunk.
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("post_bootstrap":true, "download_data_max_len":256)")));
    ASSERT_TRUE(loader->setProgData(imageWithTable(600)));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));
    EXPECT_EQ(parameterMessages(), (std::vector<std::string>{R"({"param":"receive_burst_size", "value":256})",
                                                             R"({"param":"receive_burst_size", "value":88})"}));
    std::vector<std::size_t> chunks;
    for (const auto& request : dataRequests())
        chunks.push_back(request->mData.size());
    EXPECT_EQ(chunks, (std::vector<std::size_t>{256, 256, 88}));
    // With no autobaud there is no request to reset the device either, so the first report carries
    // no event, and no connection is announced.
    EXPECT_EQ(reports.front().type, LoaderEvent::NoEvent);
    for (const Report& report : reports)
        EXPECT_NE(report.type, LoaderEvent::ConnectionEstablished);
    EXPECT_EQ(last().state, Loader::Completed);
}

TEST_F(SciLoader, EmptyBootBytesReportProgressOne)
{
    // No image was set, so there are zero bytes to send and the progress cannot be taken as sent /
    // total; it has to come out as 1.
    start();
    ASSERT_TRUE(pump([this] { return device(); }));
    EXPECT_TRUE(dataRequests().empty());
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_DOUBLE_EQ(last().progress, 1.0);
    // The report just before the final one.
    EXPECT_DOUBLE_EQ(reports[reports.size() - 2].progress, 1.0);
}

TEST_F(SciLoader, EchoChecks)
{
    // An echo that is too long gives the same text as one that is too short, since any difference
    // in length counts. Byte 300 lies inside the first chunk of 512 bytes, so the third row keeps
    // the length and changes one bit.
    const std::vector<std::pair<std::function<void(Bytes&)>, std::string>> cases = {
        {[](Bytes& echo) { echo.pop_back(); }, R"({"error":"Echo too short."})"},
        {[](Bytes& echo) { echo.push_back(0); }, R"({"error":"Echo too short."})"},
        {[](Bytes& echo) { echo[300] ^= 0x01; }, R"({"error":"Echo error."})"},
    };
    for (const auto& [mangle, expected] : cases)
    {
        restart();
        ASSERT_TRUE(loader->setProgData(imageWithTable(1100)));
        start();
        // The init-capture is needed because a structured binding cannot be captured by name
        // before C++20.
        ASSERT_TRUE(pump([this, mangle = mangle] { return device(mangle); }));
        EXPECT_EQ(finalReports(), 1);
        EXPECT_EQ(last().state, Loader::Failed);
        EXPECT_EQ(last().data, expected);
        // One data request: the loader stops at the first bad echo and sends no further chunk.
        EXPECT_EQ(dataRequests().size(), 1u);
    }
}

TEST_F(SciLoader, FailureTable)
{
    // `okAnswers` steps go well, then the next request is confirmed with `result` and `code`.
    // Either a result of Error or a failing code alone has to end the run, so the rows vary which
    // of them is bad.
    struct Case
    {
        int okAnswers;
        PacketDataUnit::PacketDataUnitResult result;
        boost::system::error_code code;
        std::string expected;
    };
    // The answer count selects the step: 0 is the burst size, 1 autobaud, 2 the baud rate, 3 the
    // first chunk. Failures from the baud rate and the chunk carry "link":true, those from
    // configuring do not.
    const std::vector<Case> cases = {
        {0, PacketDataUnit::Error, kSuccess, R"({"error":"Unable to configure receive burst size."})"},
        {1, PacketDataUnit::Ok, kFault, R"({"error":"Unable to configure autobaud."})"},
        {2, PacketDataUnit::Error, kSuccess, R"({"error":"Connect with autobaud failed.","link":true})"},
        {3, PacketDataUnit::Ok, kFault, R"({"error":"Transmit failed.","link":true})"},
        // 3 parameters, then chunk and echo: the burst change for the short last chunk
        {5, PacketDataUnit::Error, kSuccess, R"({"error":"Unable to configure receive burst size."})"},
    };
    for (const Case& c : cases)
    {
        restart();
        ASSERT_TRUE(loader->setProgData(imageWithTable(600)));
        start();
        for (int i = 0; i < c.okAnswers; ++i)
        {
            // Lets the loader react to the previous answer and issue its next request before that
            // one is answered.
            settle();
            ASSERT_TRUE(device()) << c.expected;
        }
        settle();
        ASSERT_TRUE(confirm(c.result, c.code)) << c.expected;
        settle();
        ASSERT_EQ(finalReports(), 1) << c.expected;
        EXPECT_EQ(last().data, c.expected);
    }
}

TEST_F(SciLoader, MissingEchoEndsWithTransmitFailedAfterTwoSeconds)
{
    ASSERT_TRUE(loader->setProgData(imageWithTable(600)));
    start();
    // The four answers are the three parameters and the confirmation of the first chunk. The echo
    // is then withheld, so it takes the loader's own timeout to end the run.
    for (int i = 0; i < 4; ++i)
    {
        settle();
        ASSERT_TRUE(device());
    }
    ASSERT_TRUE(runUntilFinished());
    EXPECT_EQ(last().data, R"({"error":"Transmit failed.","link":true})");
}

TEST_F(SciLoader, SettingsTable)
{
    struct Case
    {
        std::string value;
        bool accepted;
        std::string message;
    };
    // All rows go to the same loader, so accepted values build up. Members of an unexpected type
    // are ignored when the whole member has the wrong type, whereas an empty or mixed rate list
    // and a length of zero or below refuse the settings. Text after the JSON object is refused
    // too.
    const std::vector<Case> cases = {
        {settings(R"("baudrate":[115200, 9600])"), true, ""},
        {settings(R"("baudrate":[])"), false, "JSON parse error."},
        {settings(R"("baudrate":[1, "x"])"), false, "JSON parse error."},
        {settings(R"("download_data_max_len":0)"), false, "JSON parse error."},
        {settings(R"("download_data_max_len":-5)"), false, "JSON parse error."},
        {settings(R"("download_data_max_len":"big", "baudrate":"x", "is_240x":1, "post_bootstrap":[])"), true, ""},
        {R"({"settings":"fast"})", false, "JSON parse error."},
        {R"({"settings":{}} {})", false, "JSON parse error."},
        {R"({"no":{}})", false, "Settings expected."},
        {"[]", false, "JSON parse error."},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(loader->setParameter("settings", c.value), c.accepted) << c.value;
        // The message is compared for refused values alone; after an accepted one it is not looked
        // at.
        if (!c.accepted)
        {
            EXPECT_EQ(loader->getMessage(), c.message) << c.value;
        }
    }
    EXPECT_FALSE(loader->setParameter("runmode", "{}"));
    EXPECT_EQ(loader->getMessage(), "Operation no supported.");
    EXPECT_TRUE(loader->setParameter("chip", "anything"));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));
    EXPECT_EQ(parameterMessages()[0], kBurst512) << "refused lengths left the default";
    // The first entry of the list [115200, 9600] is the rate used, and the later rows, refused or
    // ignored, did not replace it.
    EXPECT_EQ(parameterMessages()[2], R"({"param":"baudrate", "value":115200})");
}

TEST_F(SciLoader, Stream240xIsBottomCountThenEveryWordLowByteFirst)
{
    auto image = boost::make_shared<ProgData>(true, 2);
    image->addSegment(0x8000, std::vector<uint16_t>{0x1234, 0x5678});
    std::vector<uint8_t> stream;
    ASSERT_TRUE(TiC2000SciLoader::build240xStream(*image, stream));
    // Bottom address 0x8000 as 00 80, word count 2 as 02 00, then the words 0x1234 and 0x5678, low
    // byte first.
    EXPECT_EQ(stream, (Bytes{0x00, 0x80, 0x02, 0x00, 0x34, 0x12, 0x78, 0x56}));

    // Leaves a hole at 0x8002, so the stream has to cover 0x8000 to 0x8003: the count becomes 4
    // and the hole is filled with 0xFFFF. The printed top address, 0x8004, is one past the last
    // word.
    image->addSegment(0x8003, std::vector<uint16_t>{0xABCD});
    ASSERT_TRUE(loader->setParameter("settings", settings(R"("is_240x":true)")));
    CaptureStdout();
    ASSERT_TRUE(loader->setProgData(image));
    const std::string printed = GetCapturedStdout();
    EXPECT_THAT(printed, testing::HasSubstr("Bottom address: 0x8000\nTop address: 0x8004\n"));
    EXPECT_EQ(loader->bootBytes(), (Bytes{0x00, 0x80, 0x04, 0x00, 0x34, 0x12, 0x78, 0x56, 0xFF, 0xFF, 0xCD, 0xAB}));

    // more words than the 16-bit count announces
    image->addSegment(0x18000, std::vector<uint16_t>{1});
    // From 0x8000 up to and including 0x18000 there are 0x10001 words, holes counted, while 16
    // bits reach 0xFFFF.
    CaptureStdout();
    EXPECT_FALSE(loader->setProgData(image));
    // Ends the capture and drops the text; a capture left open would keep standard output
    // redirected.
    GetCapturedStdout();
    EXPECT_EQ(loader->getMessage(), "Image too large for the 240x boot stream.");
}

TEST_F(SciLoader, CancelInEveryStepEndsCancelled)
{
    // The loop has no limit of its own: it cancels one answer later each round until cancelAfter
    // returns false. The count reached then shows that each step of the run was covered.
    for (int answers = 0;; ++answers)
    {
        restart();
        ASSERT_TRUE(loader->setProgData(imageWithTable(600)));
        if (!cancelAfter(*this, answers, [this] { return device(); }))
        {
            // burst, autobaud, rate, chunk + echo, burst change, chunk + echo
            EXPECT_EQ(answers, 8);
            break;
        }
    }
}

TEST_F(SciLoader, RandomCompletionsNeverGiveMoreThanOneFinalReport)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(50);
    for (int round = 0; round < 300; ++round)
    {
        restart();
        ASSERT_TRUE(loader->setProgData(imageWithTable(600)));
        start();
        pump(
            [&]
            {
                if (packets->pendingRequests() == 0 && packets->pendingIndications() == 0)
                    return false;
                // About a third of the steps answer as a proper device, which carries some rounds
                // deeper into the run; the others complete something at random.
                if (random() % 3 == 0)
                    return device();
                completeRandomly(random);
                return true;
            },
            50);
        // Cancelling also when the run may have ended already checks that a late cancel adds no
        // second final report. The limit is at most one, not exactly one.
        loader->cancel();
        settle();
        EXPECT_LE(finalReports(), 1) << "round " << round;
        EXPECT_TRUE(nothingAfterFinal()) << "round " << round;
    }
}

// A plain TEST, so the fixture and its scripted adapter are not set up for it.
TEST(SciLoaderWithoutAdapter, StartFailsAtOnce)
{
    expectStartWithoutAdapterFails<TiC2000SciLoader>();
}
