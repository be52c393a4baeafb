// The Stellaris UART boot loader over the pass-through network layer and a scripted packet adapter.
#include "loaders/loader/ti_stellaris_uart_loader/TiStellarisUartLoader.h"

#include "loaders/loader/boot_rom_loader/ScriptedLoaderFixture.h"

#include <algorithm>
#include <gmock/gmock.h>

using namespace boot_rom_test;

namespace
{

const Bytes kGetStatus = {0x23};

class StellarisLoader : public ScriptedLoaderFixture<TiStellarisUartLoader>
{
public:
    // The handler belongs to the loader that exists now. A test that builds a new one with make
    // and wants to read logLines has to set the handler again.
    StellarisLoader()
    {
        loader->setLogHandler([this](std::string line) { logLines.push_back(line); }, 1, 0, 0);
    }

    // Takes address and size pairs. Each byte is the low byte of its own address, so the data of a
    // block shows where it came from: the block at 0x10C8 starts with 0xC8.
    boost::shared_ptr<ProgData> image(std::vector<std::pair<unsigned, std::size_t>> runs, unsigned entry = 0x1000)
    {
        auto data = boost::make_shared<ProgData>(true, 1);
        for (const auto& [address, size] : runs)
        {
            Bytes bytes(size);
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<unsigned char>(i + address);
            data->addSegment(static_cast<int>(address), bytes);
        }
        // The entry address is what the run command carries at the end of the job.
        data->mStartAddress = entry;
        return data;
    }

    // Acknowledges every command and answers every get-status with `status`.
    bool device(Bytes status = {0x40})
    {
        // Does one step per call and puts requests first, because the get-status request has to be
        // confirmed before its answer means anything. With nothing waiting it returns false.
        if (packets->pendingRequests() > 0)
            return confirm();
        if (packets->pendingIndications() > 0)
            return indicate(status);
        return false;
    }

    // Holds only the data sent to the boot loader. The autobaud and rate messages are parameter
    // changes and show up in parameterMessages instead.
    std::vector<Bytes> commands() const
    {
        std::vector<Bytes> out;
        for (const auto& request : dataRequests())
            out.push_back(request->mData);
        return out;
    }

    // The line has to match in full, not just in part.
    bool logged(const std::string& line) const
    {
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }

    std::vector<std::string> logLines;
};

} // namespace

// With 450 bytes there are blocks of 200, 200 and 50. That makes ten commands: ping, download and
// its get-status, three times send-data and get-status, and run.
TEST_F(StellarisLoader, ImageGoesOutAsOneDownloadPerRunAndSendDataPerBlock)
{
    ASSERT_TRUE(loader->setProgData(image({{0x1000, 450}}, 0x1000)));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));

    EXPECT_EQ(parameterMessages(),
              (std::vector<std::string>{R"({"param":"auto_baud", "value":{"timeout_ms":5000, "spacing_ms":100}})",
                                        R"({"param":"baudrate", "value":115200})"}));
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0], Bytes{0x20});
    // Address and length follow the command byte with the high byte first: 0x00001000, then
    // 0x000001C2, which is 256 + 194 = 450.
    EXPECT_EQ(sent[1], (Bytes{0x21, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0xC2}));
    EXPECT_EQ(sent[2], kGetStatus);
    const std::size_t sizes[] = {200, 200, 50};
    for (int block = 0; block < 3; ++block)
    {
        const Bytes& data = sent[3 + 2 * block];
        // One more than the block, for the command byte in front of the data.
        ASSERT_EQ(data.size(), sizes[block] + 1) << block;
        EXPECT_EQ(data[0], 0x24);
        // The low bytes of 0x1000, 0x10C8 and 0x1190 are 0x00, 0xC8 and 0x90. Send-data carries no
        // address, so the device relies on this order.
        EXPECT_EQ(data[1], static_cast<unsigned char>(0x1000 + 200 * block)) << "the blocks follow each other";
        EXPECT_EQ(sent[4 + 2 * block], kGetStatus);
    }
    EXPECT_EQ(sent[9], (Bytes{0x22, 0x00, 0x00, 0x10, 0x00}));
    for (const auto& request : dataRequests())
    {
        EXPECT_EQ(request->mTA, 2);
        EXPECT_EQ(request->mSA, 0);
    }

    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(reports[0].type, LoaderEvent::Info);
    EXPECT_EQ(reports[0].data, R"({"info":"*** Please reset MCU into Stellaris Bootmode. ****\n"})");
    EXPECT_EQ(reports[1].type, LoaderEvent::ConnectionEstablished);
    // Progress counts finished blocks, not bytes: the third block reports 2/3 although 400 of the
    // 450 bytes are out by then.
    const double progress[] = {0.0, 1.0 / 3, 2.0 / 3};
    const char* addresses[] = {"\"address\":4096", "\"address\":4296", "\"address\":4496"};
    for (int block = 0; block < 3; ++block)
    {
        EXPECT_EQ(reports[2 + block].type, LoaderEvent::SomeMemoryProgrammed);
        EXPECT_NEAR(reports[2 + block].progress, progress[block], 1e-12);
        EXPECT_THAT(reports[2 + block].data, testing::HasSubstr(addresses[block]));
    }
    EXPECT_EQ(reports[5].type, LoaderEvent::MemoryProgrammingCompleted);
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(last().type, LoaderEvent::ApplicationLaunched);
    EXPECT_NEAR(last().progress, 2.0 / 3, 1e-12) << "the progress is not raised at the end";
    EXPECT_TRUE(logged("Valid ping response. Connection established."));
    EXPECT_TRUE(logged("Issuing set address and length for download command. Status error: 4096/450."));
}

// The 250 bytes end at 0x10F9, far from the page at 0x2000, so the runs stay apart. The first run
// still has only one download command, although its data needs two blocks.
TEST_F(StellarisLoader, SeparateRunsGetADownloadEach)
{
    ASSERT_TRUE(loader->setProgData(image({{0x1000, 250}, {0x2000, 10}})));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));
    std::vector<Bytes> downloads;
    for (const Bytes& command : commands())
        if (command[0] == 0x21)
            downloads.push_back(command);
    EXPECT_EQ(downloads, (std::vector<Bytes>{{0x21, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xFA},
                                             {0x21, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x0A}}));
    EXPECT_EQ(last().state, Loader::Completed);
}

// The boot loader erases the pages a download announces: data in a page a run has already written joins that
// run's download, its gap filled with 0xFF.
TEST_F(StellarisLoader, RunsSharingAFlashPageJoinOneDownload)
{
    // 4 KiB sectors from 0x1000; below and above them the 1 KiB pages.
    const std::string chip =
        R"({"chip":{"architecture":{"type":"cortex-m3","data_width_bytes":1},"memory":{"flash":{"alignment":4,)"
        R"("block_size":4,"banks":[{"tag":"B0","sectors":[{"tag":"S0","range":[4096,8191]},)"
        R"({"tag":"S1","range":[8192,12287]}]}]}}}})";
    // Worked through for the first case: the data at 0x1300 lies in the page 0x1000 to 0x13FF that
    // the first run has written, so one download reaches from 0x1000 to 0x1310, 0x310 bytes. The
    // data at 0x1400 starts a new page and gets its own download. With the chip's 4 KiB sectors,
    // 0x1800 still shares the sector of 0x1000, while 0x2000 begins the next one.
    const struct
    {
        const char* name;
        bool withChip;
        std::vector<std::pair<unsigned, std::size_t>> runs;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> downloads;
    } cases[] = {
        {"1 KiB pages", false, {{0x1000, 0x1C8}, {0x1300, 16}, {0x1400, 8}}, {{0x1000, 0x310}, {0x1400, 8}}},
        {"contiguous across pages", false, {{0x13F0, 0x20}}, {{0x13F0, 0x20}}},
        {"sectors of the chip", true, {{0x1000, 16}, {0x1800, 16}, {0x2000, 4}}, {{0x1000, 0x810}, {0x2000, 4}}},
        {"1 KiB pages outside the sectors", true, {{0x400, 4}, {0x600, 4}, {0x3000, 4}, {0x3400, 4}},
         {{0x400, 0x204}, {0x3000, 4}, {0x3400, 4}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A loader per case keeps the chip of one case out of the next. It is never started, as
        // the blocks are ready once setProgData returns.
        TiStellarisUartLoader fresh;
        if (c.withChip)
        {
            ASSERT_TRUE(fresh.setParameter("chip", chip));
        }
        const auto data = image(c.runs);
        ASSERT_TRUE(fresh.setProgData(data));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> downloads;
        Bytes sent;
        for (const auto& block : fresh.blocks())
        {
            // Only the first block of a download opens a run and gives its full address and
            // length. The blocks after it just add data.
            if (block.opensRun)
                downloads.emplace_back(block.runAddress, block.runLength);
            sent.insert(sent.end(), block.bytes.begin(), block.bytes.end());
        }
        EXPECT_EQ(downloads, c.downloads);
        // Every byte of the image goes out at its address, the gaps of a download as 0xFF.
        Bytes expected;
        for (const auto& [start, length] : c.downloads)
            for (std::uint32_t address = start; address < start + length; ++address)
                expected.push_back(static_cast<unsigned char>(data->getVal(address)));
        EXPECT_EQ(sent, expected);
    }
}

// An entry address of zero is still sent in the run command and not taken as missing. Without
// blocks there is no download and no get-status, yet the completion event is reported as usual.
TEST_F(StellarisLoader, NoBlocksGoesFromThePingToTheRunAtEntryZero)
{
    ASSERT_TRUE(loader->setProgData(image({}, 0)));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));
    EXPECT_EQ(commands(), (std::vector<Bytes>{{0x20}, {0x22, 0x00, 0x00, 0x00, 0x00}}));
    EXPECT_TRUE(logged("Download complete."));
    std::vector<int> types;
    for (const Report& report : reports)
        types.push_back(report.type);
    EXPECT_EQ(types, (std::vector<int>{LoaderEvent::Info, LoaderEvent::ConnectionEstablished,
                                       LoaderEvent::MemoryProgrammingCompleted, LoaderEvent::ApplicationLaunched}));
}

TEST_F(StellarisLoader, StatusOtherThan40IsAStatusErrorAndAnEmptyStatusNoResponse)
{
    // Only the first status byte counts: {0x4F, 0x40} is an error with 0x4F, even though a 0x40
    // follows.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{0x41}, R"({"error":"Status error: 0x41."})"},
        {{0x4F, 0x40}, R"({"error":"Status error: 0x4F."})"},
        {{}, R"({"error":"No response.","link":true})"},
    };
    for (const auto& [status, expected] : cases)
    {
        reports.clear();
        TearDown();
        make(false);
        ASSERT_TRUE(loader->setProgData(image({{0x1000, 450}})));
        start();
        // The status is copied under its own name, since before C++20 a lambda cannot capture a
        // structured binding directly.
        ASSERT_TRUE(pump([this, status = status] { return device(status); }));
        EXPECT_EQ(finalReports(), 1);
        EXPECT_EQ(last().state, Loader::Failed);
        EXPECT_EQ(last().data, expected);
        // Ping, download and get-status. No data may follow a download the device has not
        // accepted.
        EXPECT_EQ(commands().size(), 3u) << "the download's status ends the job";
    }
}

TEST_F(StellarisLoader, StatusWaitSharesFiveHundredMillisecondsAndItsTimeoutIsNoResponse)
{
    ASSERT_TRUE(loader->setProgData(image({{0x1000, 10}})));
    start();
    // autobaud, rate, ping, download, get-status
    for (int i = 0; i < 5; ++i)
    {
        settle();
        ASSERT_TRUE(confirm());
    }
    settle();
    // Five confirmed requests have led to a single wait for incoming data: the ping and the
    // download are settled by their confirmations alone, and only get-status expects an answer.
    ASSERT_EQ(packets->indicationWaits().size(), 1u);
    EXPECT_GE(packets->indicationWaits()[0], 1u);
    // An upper bound and not an exact value, because time already spent on the get-status request
    // comes off the 500 ms.
    EXPECT_LE(packets->indicationWaits()[0], 500u);
    ASSERT_TRUE(indicate({}, kTimedOut));
    settle();
    EXPECT_EQ(last().state, Loader::Failed);
    EXPECT_EQ(last().data, R"({"error":"No response.","link":true})");
}

TEST_F(StellarisLoader, FailureTable)
{
    struct Case
    {
        int okAnswers;
        PacketDataUnit::PacketDataUnitResult result;
        boost::system::error_code code;
        std::string expected;
    };
    // The steps before the failure are 0 for autobaud, 1 for the rate, 2 for the ping and 3 for
    // the download. From the ping on, a timeout and a fault both end as no response with the link
    // flag set.
    const std::vector<Case> cases = {
        {0, PacketDataUnit::Error, kSuccess, R"({"error":"Unable to configure autobaud."})"},
        {1, PacketDataUnit::Error, kSuccess, R"({"error":"Unable to set baudrate."})"},
        {1, PacketDataUnit::Ok, kFault, R"({"error":"Unable to set baudrate."})"},
        {2, PacketDataUnit::Ok, kTimedOut, R"({"error":"No response.","link":true})"},
        {2, PacketDataUnit::Ok, kFault, R"({"error":"No response.","link":true})"},
        {3, PacketDataUnit::Ok, kFault, R"({"error":"No response.","link":true})"},
    };
    for (const Case& c : cases)
    {
        reports.clear();
        logLines.clear();
        TearDown();
        make(false);
        // The loader was just built anew and does not know the handler set in the constructor.
        loader->setLogHandler([this](std::string line) { logLines.push_back(line); }, 1, 0, 0);
        ASSERT_TRUE(loader->setProgData(image({{0x1000, 10}})));
        start();
        for (int i = 0; i < c.okAnswers; ++i)
        {
            settle();
            ASSERT_TRUE(confirm()) << c.expected;
        }
        settle();
        ASSERT_TRUE(confirm(c.result, c.code)) << c.expected;
        settle();
        ASSERT_EQ(finalReports(), 1) << c.expected;
        EXPECT_EQ(last().data, c.expected);
        EXPECT_EQ(packets->requests().size(), static_cast<std::size_t>(c.okAnswers + 1)) << "sent after a failure";
        // The job's error is the same for a ping that timed out and one that failed otherwise, so
        // only the log tells them apart.
        if (c.okAnswers == 2 && c.code == kTimedOut)
        {
            EXPECT_TRUE(logged("Ping response timeout."));
        }
    }
}

TEST_F(StellarisLoader, SettingsAreOnlyValidated)
{
    struct Case
    {
        std::string name;
        std::string value;
        bool accepted;
        std::string message;
    };
    // A loadbaud that is no list is ignored, but a list holding anything other than numbers is
    // refused. The chip value is accepted here even when it is not JSON.
    const std::vector<Case> cases = {
        {"settings", R"({"loadbaud":[115200, 9600]})", true, ""},
        {"settings", R"({"loadbaud":"fast", "other":[1]})", true, ""},
        {"settings", R"({"loadbaud":[115200, "x"]})", false, "JSON parse error."},
        {"settings", "[1]", false, "JSON parse error."},
        {"settings", "not json", false, "JSON parse error."},
        {"runmode", "{}", false, "Operation no supported."},
        {"chip", "not even json", true, ""},
        {"global", "{}", true, ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(loader->setParameter(c.name, c.value), c.accepted) << c.value;
        if (!c.accepted)
        {
            EXPECT_EQ(loader->getMessage(), c.message) << c.value;
        }
    }
    ASSERT_TRUE(loader->setProgData(image({}, 0)));
    start();
    ASSERT_TRUE(pump([this] { return device(); }));
    // Index 1, because the autobaud message goes out first. The first case asked for 115200 too,
    // but with 9600 listed as well, no sign of the list appears in the message.
    EXPECT_EQ(parameterMessages()[1], R"({"param":"baudrate", "value":115200})") << "loadbaud is not applied";
}

TEST_F(StellarisLoader, CancelInEveryStepEndsCancelled)
{
    for (int answers = 0;; ++answers)
    {
        reports.clear();
        TearDown();
        make(false);
        // 250 bytes make two blocks, so three commands are followed by a status: the download and
        // two send-data.
        ASSERT_TRUE(loader->setProgData(image({{0x1000, 250}})));
        // Confirmations and status answers each count as one. Autobaud, rate, ping and run take
        // one answer; the download and both blocks take three, so 4 + 9 = 13 answers finish the
        // job before the cancel.
        if (!cancelAfter(*this, answers, [this] { return device(); }))
        {
            // autobaud, rate, ping, 2 x (command, get-status, status), run
            EXPECT_EQ(answers, 4 + 3 * 3) << "the job's steps";
            break;
        }
    }
}

TEST_F(StellarisLoader, RandomCompletionsNeverGiveMoreThanOneFinalReport)
{
    std::mt19937 random(50);
    for (int round = 0; round < 300; ++round)
    {
        reports.clear();
        TearDown();
        make(false);
        ASSERT_TRUE(loader->setProgData(image({{0x1000, 450}})));
        start();
        pump(
            [&]
            {
                if (packets->pendingRequests() == 0 && packets->pendingIndications() == 0)
                    return false;
                // A third of the steps answer as a working device would, which lets some rounds
                // get into the download before something goes wrong.
                if (random() % 3 == 0)
                    return device();
                completeRandomly(random);
                return true;
            },
            50);
        loader->cancel();
        settle();
        // At most one and not exactly one: the check is against a second final report, wherever
        // the random answers left the job.
        EXPECT_LE(finalReports(), 1) << "round " << round;
        EXPECT_TRUE(nothingAfterFinal()) << "round " << round;
    }
}

// Runs outside the fixture, which would otherwise provide the adapter.
TEST(StellarisLoaderWithoutAdapter, StartFailsAtOnce)
{
    expectStartWithoutAdapterFails<TiStellarisUartLoader>();
}

TEST_F(StellarisLoader, NewAdapterGetsAForwarderUntilTheEngineSetsItsHandler)
{
    // The new loader has had no setLogHandler call, so the handler and the level 0 found on the
    // adapter were put there when the two were connected.
    make(false);
    EXPECT_TRUE(packets->hasLogHandler());
    EXPECT_EQ(packets->logLevel(), 0);
    loader->setLogHandler([this](std::string line) { logLines.push_back(line); }, 1, 2, 3);
    // The last of the three levels is the one passed on to the packet adapter. The distinct values
    // 1, 2 and 3 would reveal a mix-up.
    EXPECT_EQ(packets->logLevel(), 3);
}
