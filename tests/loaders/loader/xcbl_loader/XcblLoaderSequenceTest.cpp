// The adapter set-up and the programming sequence against a scripted UDS boot loader.
#include "XcblDevicePeer.h"
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"
#include "image/ImageFileTestUtil.h"

#include <gmock/gmock.h>

#include <sstream>

using namespace xcbltest;
using testing::ElementsAre;

namespace {

// Runs whole jobs against the scripted device and compares requests, reports and log lines with
// expected ones. A job sets up the adapter with parameter messages, then pings, opens a session,
// passes security access, erases, downloads each segment in blocks, verifies and resets. Tests
// replace single answers through the peer's script, and whatever the script leaves alone gets the
// peer's default answer. Run mode 1 takes another path: after the set-up it repeats one request
// until it is cancelled or a put fails.
const std::vector<std::string> kSetUpTexts = {
    R"({"param":"baudrate", "value":500000})",
    R"({"param":"canid", "sa":0, "ta":1, "id":1793, "isext":false})",
    R"({"param":"canid", "sa":1, "ta":0, "id":1794, "isext":true})",
    R"({"param":"buson", "value":true})",
};

// Writes the highest byte first: 2050 in four bytes becomes 00 00 08 02. Counting i down to 1 and
// shifting by i - 1 keeps the unsigned index from wrapping below zero.
void appendBigEndian(Bytes& out, std::uint64_t value, unsigned bytes)
{
    for (unsigned i = bytes; i > 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

// Builds the request expected for one segment. The byte 0x44 announces four address bytes and four
// length bytes, so 2050 bytes at 0x20000 give 34 00 44, then 00 02 00 00, then 00 00 08 02.
Bytes downloadRequest(std::uint32_t address, std::uint32_t length)
{
    Bytes request{0x34, 0x00, 0x44};
    appendBigEndian(request, address, 4);
    appendBigEndian(request, length, 4);
    return request;
}

// The device's CRC follows the service byte, high byte first, in the same layout as the peer's
// default answer.
Answer exitAnswer(std::uint16_t crc)
{
    return Answer::bytes({0x77, static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
}

TEST(XcblLoaderSetUp, FourParameterMessagesInOrderThenThePing)
{
    Peer peer;
    configure(*peer.loader);
    // Only the first rate of the first list counts.
    ASSERT_TRUE(peer.loader->setParameter("settings", R"({"settings":{"baudrate":[250000]}})"));
    peer.loader->setProgData(bytesImage(0x8000, 4));
    peer.start();
    // start() itself puts nothing; the first request appears once the I/O context runs.
    EXPECT_TRUE(peer.packets->requests().empty());
    peer.run();
    // Four set-up messages and the ping must be there before they are indexed below.
    ASSERT_GE(peer.sent.size(), 5u);
    for (std::size_t i = 0; i < kSetUpTexts.size(); ++i)
    {
        const auto& unit = peer.packets->requests()[i];
        EXPECT_EQ(peer.sent[i].text(), kSetUpTexts[i]);
        EXPECT_EQ(unit->mType, PacketDataUnit::ChangeParameterRequest);
        // Parameter messages go to address 15, whereas the ping below goes to address 1, which the
        // first canid text ties to the transmit identifier.
        EXPECT_EQ(unit->mTA, 15u);
        EXPECT_EQ(unit->mSA, 0u);
    }
    EXPECT_EQ(peer.sent[4].data, (Bytes{0x3E, 0x00}));
    EXPECT_EQ(peer.packets->requests()[4]->mTA, 1u);
    EXPECT_EQ(peer.packets->requests()[4]->mSA, 0u);
    EXPECT_EQ(peer.reports.back().state, Loader::Completed);
}

TEST(XcblLoaderSetUp, WithoutABitRateTheRateMessageIsLeftOut)
{
    Peer peer;
    // These are the usual identifiers without a baudrate member, so the remaining set-up texts
    // move up by one place.
    configure(*peer.loader, "", R"("txid":{"id":1793,"isext":false},"rxid":{"id":1794,"isext":true})");
    peer.start();
    peer.run();
    ASSERT_GE(peer.sent.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(peer.sent[i].text(), kSetUpTexts[i + 1]);
    EXPECT_EQ(peer.sent[3].data, (Bytes{0x3E, 0x00}));
    EXPECT_EQ(peer.reports.back().state, Loader::Completed);
    EXPECT_EQ(peer.logLines.front(), "[XBL1]:No bit rate given: the adapter keeps its rate.");
}

TEST(XcblLoaderSetUp, RefusedOrFailedOrCancelledStepEndsTheJob)
{
    // Four steps with three outcomes each make twelve jobs, every one on a fresh peer.
    for (std::size_t step = 0; step < kSetUpTexts.size(); ++step)
    {
        for (const char* how : {"refused", "failed", "cancelled"})
        {
            SCOPED_TRACE(std::to_string(step) + " " + how);
            Peer peer;
            configure(*peer.loader);
            // The script takes its own std::string copy of the outcome, so the == tests below
            // compare text and not pointers.
            peer.script = [&, step, how = std::string(how)](const Sent&, std::size_t index) -> std::optional<Answer>
            {
                if (index != step)
                    return std::nullopt;
                if (how == "refused")
                    return Answer::refusal();
                if (how == "failed")
                    return Answer::putFails(boost::asio::error::broken_pipe);
                // The cancel arrives while the step's put is under way. The answer is held, so
                // nothing but the cancel can end the job.
                peer.loader->cancel();
                return Answer::held();
            };
            peer.start();
            peer.run();
            // The steps before this one and the step itself were sent; neither a later step nor
            // the ping may follow.
            EXPECT_EQ(peer.sent.size(), step + 1);
            // A refused message and a failed put look the same to the user, an error naming the
            // message. A cancel ends in state 2 without an event.
            const auto last = std::string(how) == "cancelled"
                                  ? expected(2, 0, LoaderEvent::makeNoEvent())
                                  : expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to set parameter: " +
                                                                                  kSetUpTexts[step]));
            EXPECT_THAT(peer.reports, ElementsAre(last));
        }
    }
}

TEST(XcblLoaderJob, ThreeSegmentsFromSrecCat)
{
    imagetest::TemporaryDirectory directory;
    const auto file = directory / "three.hex";
    // 2,044 bytes (two full blocks of 1,022), 2,045 bytes and, with blocks of 8, 2,050 bytes.
    imagetest::run("srec_cat -generate 0x8000 0x87FC -repeat-string 'UDS over CAN.' -generate 0x9000 0x97FD "
                   "-repeat-data 0 1 2 3 4 5 6 7 8 9 250 251 252 253 254 255 -generate 0x20000 0x20802 -repeat-string "
                   "'0123456789abcdefghijklmnopqrstuvwxyz' -o " +
                   imagetest::quoted(file) + " -Intel");
    std::string error;
    auto image = ProgData::getFromHexFile(file, true, 1, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->mSegments.size(), 3u);
    // The map is ordered by address, so this copy, the data list and the CRC list all share the
    // order in which the loader sends the segments.
    std::vector<std::pair<std::uint32_t, Bytes>> segments(image->mSegments.begin(), image->mSegments.end());
    std::vector<Bytes> data;
    for (const auto& segment : segments)
        data.push_back(segment.second);
    // Python's CRCs give a reference that depends neither on the loader's table nor on this test's
    // bitwise version.
    const auto crcs = imagetest::pythonCrcs(data);
    ASSERT_EQ(crcs.size(), 3u);

    Peer peer;
    configure(*peer.loader);
    // Bits 0, 2 and 40.
    std::string mask;
    for (int i = 0; i <= 40; ++i)
        mask += std::string(i ? "," : "") + ((i == 0 || i == 2 || i == 40) ? "true" : "false");
    // Each set bit leads to an erase request of its own that carries only that bit. Bits 0 and 2
    // fit in one byte, 0x01 and 0x04, while bit 40 is sent as eight bytes, high byte first: 00 00
    // 01 00 00 00 00 00.
    ASSERT_TRUE(peer.loader->setParameter("global", R"({"global":{"sector_mask":[[)" + mask + "]]}}"));
    ASSERT_TRUE(peer.loader->setProgData(image));
    std::size_t exits = 0;
    peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer>
    {
        if (unit.isParameter())
            return std::nullopt;
        // Only the third segment gets a small block length. One length byte of 0x0A allows 10
        // bytes per request, and the service and counter bytes take two of them, leaving 8 for
        // data. The default answer's 0x0400 leaves 1,022 in the same way.
        if (unit.data == downloadRequest(0x20000, 2050))
        {
            // This answer bypasses the default one, which would have emptied the buffer, so the
            // script has to do it.
            peer.download.clear();
            return Answer::bytes({0x74, 0x10, 0x0A});
        }
        // The segments are closed in order, so the n-th exit request gets the n-th CRC. A fourth
        // would make at() throw.
        if (unit.data == Bytes{0x37})
            return exitAnswer(crcs.at(exits++));
        return std::nullopt;
    };
    peer.start();
    peer.run();

    // The requests, byte for byte.
    std::vector<Bytes> want = {{0x3E, 0x00},
                               {0x10, 0x02},
                               {0x27, 0x01},
                               {0x31, 0x01, 0xFF, 0x00, 0x01},
                               {0x31, 0x01, 0xFF, 0x00, 0x04},
                               {0x31, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}};
    // The test chip has sectors S0 to S2 only, so bits 0 and 2 are reported by name and bit 40 as
    // "?".
    std::vector<Report> reports = {expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                                   expected(1, 0, LoaderEvent::makeAccessAuthorized()),
                                   expected(1, 0, LoaderEvent::makeSomeFlashErased({"S0"})),
                                   expected(1, 0, LoaderEvent::makeSomeFlashErased({"S2"})),
                                   expected(1, 0, LoaderEvent::makeSomeFlashErased({"?"})),
                                   expected(1, 0, LoaderEvent::makeFlashEraseCompleted())};
    // A double keeps the divisions below fractional; with integers, the progress would stay 0
    // until the last byte.
    const double total = 2044 + 2045 + 2050;
    std::size_t done = 0;
    for (const auto& [address, bytes] : segments)
    {
        want.push_back(downloadRequest(address, static_cast<std::uint32_t>(bytes.size())));
        const std::size_t payload = address == 0x20000 ? 8 : 1022;
        // The condition is <= and not <, so a segment that fills its blocks exactly gets one more,
        // empty block. With 2,044 bytes, k = 3 starts at 2,044 and carries nothing; with 2,045
        // bytes it carries one byte. With 2,050 bytes in blocks of 8, k = 257 carries the last
        // two.
        for (std::size_t k = 1; (k - 1) * payload <= bytes.size(); ++k)
        {
            const std::size_t begin = (k - 1) * payload;
            const std::size_t end = std::min(bytes.size(), k * payload);
            // The counter is one byte wide and starts at 1 for each segment. The cast wraps it as
            // the loader must: k = 256 is sent as 0 and k = 257 as 1.
            Bytes block{0x36, static_cast<std::uint8_t>(k)};
            block.insert(block.end(), bytes.begin() + begin, bytes.begin() + end);
            want.push_back(block);
            done += end - begin;
            // An empty closing block is reported too, with length 0 and the progress unchanged.
            reports.push_back(expected(1, done / total,
                                       LoaderEvent::makeSomeMemoryProgrammed(int(address + begin), end - begin)));
        }
        want.push_back({0x37});
    }
    // After the last segment the verify routine is started, its result is requested and the device
    // is reset.
    for (const Bytes& tail : {Bytes{0x31, 0x01, 0x03, 0x04}, Bytes{0x31, 0x03, 0x03, 0x04}, Bytes{0x11, 0x01}})
        want.push_back(tail);
    reports.push_back(expected(1, 1, LoaderEvent::makeMemoryProgrammingCompleted()));
    reports.push_back(expected(1, 1, LoaderEvent::makeImageVerified()));
    reports.push_back(expected(0, 1, LoaderEvent::makeApplicationLaunched()));

    EXPECT_EQ(requests(peer), want);
    EXPECT_EQ(peer.reports, reports);
    EXPECT_EQ(exits, 3u);

    // The shapes the device saw: empty closing blocks, and the counter wrapping after 255.
    const auto sent = requests(peer);
    // Six requests come before the first download request at index 6, and two full blocks follow
    // it. Index 9 is therefore the empty third block.
    EXPECT_EQ(sent[9], (Bytes{0x36, 0x03}));
    std::vector<int> counters;
    // Only full blocks of the third segment are 10 bytes long; the first two segments have
    // requests of 1,024, 3 and 2 bytes. That selects 256 counters, since 2,050 / 8 is 256 with 2
    // bytes left over.
    for (const auto& request : sent)
        if (request[0] == 0x36 && request.size() == 2 + 8)
            counters.push_back(request[1]);
    ASSERT_EQ(counters.size(), 256u);
    EXPECT_EQ(counters[254], 255);
    EXPECT_EQ(counters[255], 0);
    Bytes lastBlock{0x36, 0x01};
    lastBlock.insert(lastBlock.end(), data[2].begin() + 2048, data[2].end());
    // Four requests follow the last data block, namely the exit, the two verify requests and the
    // reset, which puts it fifth from the end.
    EXPECT_EQ(sent[sent.size() - 5], lastBlock);
    // The loader's checks agree with this test's CRC, which agrees with Python's.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(bitwiseCrc(data[i]), crcs[i]);
    EXPECT_EQ(peer.loader->state(), Loader::Completed);
    // The session answer carries 0x0019 = 25 and 0x0BB8 = 3000. The loader's time-outs are each
    // 1,000 ms longer: 1,025 and 4,000.
    EXPECT_THAT(peer.logLines, testing::Contains("[XBL1]:P2CAN: 1025 P2*CAN: 4000"));
    EXPECT_THAT(peer.logLines, testing::Contains("[XBL1]:Max block size: 1022"));
    EXPECT_THAT(peer.logLines, testing::Contains("[XBL1]:Max block size: 8"));
    EXPECT_EQ(peer.loader->p2Ms(), 1025u);
    EXPECT_EQ(peer.loader->p2StarMs(), 4000u);
}

TEST(XcblLoaderJob, BlockAddressesCountAddressableUnits)
{
    Peer peer;
    configure(*peer.loader, "", kCanSettings, 2);
    // The image has 2,046 bytes in units of two bytes, which makes two full blocks and one of two
    // bytes.
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x8000, 2046, 2)));
    peer.start();
    peer.run();
    std::vector<Report> blocks;
    for (const auto& report : peer.reports)
        if (report.type == LoaderEvent::SomeMemoryProgrammed)
            blocks.push_back(report);
    // Addresses advance in units while lengths stay in bytes: 1,022 bytes are 511 units, or 0x1FF,
    // so the blocks start at 0x8000, 0x81FF and 0x83FE.
    EXPECT_THAT(blocks, ElementsAre(expected(1, 1022 / 2046.0, LoaderEvent::makeSomeMemoryProgrammed(0x8000, 1022)),
                                    expected(1, 2044 / 2046.0, LoaderEvent::makeSomeMemoryProgrammed(0x81FF, 1022)),
                                    expected(1, 1, LoaderEvent::makeSomeMemoryProgrammed(0x83FE, 2))));
    EXPECT_EQ(peer.reports.back(), expected(0, 1, LoaderEvent::makeApplicationLaunched()));
}

TEST(XcblLoaderJob, ImagesWithoutBytes)
{
    {
        SCOPED_TRACE("no segment: programming completes at once");
        Peer peer;
        configure(*peer.loader);
        ASSERT_TRUE(peer.loader->setProgData(boost::make_shared<ProgData>(true, 1)));
        peer.start();
        peer.run();
        EXPECT_EQ(countRequests(peer, {0x34}), 0u);
        // With no bytes to program, the progress stays at 0 even in the last report, unlike the
        // case of empty segments below.
        EXPECT_EQ(peer.reports.back(), expected(0, 0, LoaderEvent::makeApplicationLaunched()));
    }
    {
        SCOPED_TRACE("empty segments: one empty block each, and the progress is whole, not 0/0");
        Peer peer;
        configure(*peer.loader);
        auto image = boost::make_shared<ProgData>(true, 1);
        // Indexing the map creates the entry with an empty vector, which gives a segment that has
        // an address but no bytes.
        image->mSegments[0x8000];
        image->mSegments[0x9000];
        ASSERT_TRUE(peer.loader->setProgData(image));
        peer.start();
        peer.run();
        EXPECT_EQ(countRequests(peer, {0x36, 0x01}), 2u);
        // Both counts are 2, so each segment had a single block with counter 1 and no second one.
        EXPECT_EQ(countRequests(peer, {0x36}), 2u);
        for (const auto& report : peer.reports)
        {
            if (report.type == LoaderEvent::SomeMemoryProgrammed)
            {
                EXPECT_EQ(report.progress, 1.0);
            }
        }
        EXPECT_EQ(peer.reports.back(), expected(0, 1, LoaderEvent::makeApplicationLaunched()));
    }
}

TEST(XcblLoaderJob, PingAttempts)
{
    // The values cover the first attempt, one in the middle, the last one allowed and one beyond
    // it. A device that would answer the eleventh ping is never asked, because the loader gives up
    // after ten.
    for (const std::size_t answered : {1u, 4u, 10u, 11u})
    {
        SCOPED_TRACE(answered);
        ManualClock clock;
        Peer peer;
        // Nothing moves this clock, so the limit must come from the number of attempts and not
        // from time passing on it.
        peer.loader->setTiming(clock.timing());
        configure(*peer.loader);
        std::size_t pings = 0;
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer>
        {
            // The order matters: pings is raised only when the unit is a ping. The chosen ping
            // gets the default answer, and the others are confirmed but not answered, so their
            // waits time out.
            if (unit.data != Bytes{0x3E, 0x00} || ++pings == answered)
                return std::nullopt;
            return Answer();
        };
        peer.start();
        peer.run();
        EXPECT_EQ(pings, std::min<std::size_t>(answered, 10));
        if (answered <= 10)
        {
            EXPECT_EQ(peer.reports.front(), expected(1, 0, LoaderEvent::makeConnectionEstablished()));
            EXPECT_EQ(peer.reports.back().state, 0);
            // Each ping waited the P2 time-out in force before the session: 1000 ms.
            const auto& waits = peer.packets->indicationWaits();
            // The wait list also holds the waits of later requests, so only the first entries, one
            // for each ping sent, are compared.
            ASSERT_GE(waits.size(), answered);
            EXPECT_EQ(std::vector<unsigned>(waits.begin(), waits.begin() + long(answered)),
                      std::vector<unsigned>(answered, 1000u));
        }
        else
        {
            EXPECT_THAT(peer.reports, ElementsAre(expected(3, 0, LoaderEvent::makeLinkError("No response to ping."))));
        }
    }
}

TEST(XcblLoaderJob, EveryCheckOfTheAnswers)
{
    struct Case
    {
        const char* label;
        Bytes request; // answered when a request starts with these bytes
        Bytes answer;
        std::string text;
    };
    // The high half of the second download byte, n, tells how many length bytes follow. Values 0
    // and 5 are refused, and so is n = 2 with one byte present. A length of 2 is refused too,
    // since the service and counter bytes would leave no room for data. Codes 0x35 and 0x72 in a
    // negative answer have texts of their own.
    const Case cases[] = {
        {"ping of two bytes", {0x3E}, {0x7E, 0x00}, "Invalid UDS_Response_TP response."},
        {"ping empty", {0x3E}, {}, "Invalid message size."},
        {"session short", {0x10}, {0x50, 0x02, 0x00, 0x19, 0x0B}, "Invalid UDS_Response_DIAG."},
        {"session wrong service", {0x10}, {0x51, 0x02, 0x00, 0x19, 0x0B, 0xB8}, "Invalid UDS_Response_DIAG."},
        {"session denied", {0x10}, {0x50, 0x01, 0x00, 0x19, 0x01, 0xF4}, "Programming session denied."},
        {"security short", {0x27}, {0x67}, "Invalid UDS_Response_SECURITY."},
        {"security wrong service", {0x27}, {0x68, 0x01}, "Invalid UDS_Response_SECURITY."},
        {"security odd seed", {0x27}, {0x67, 0x01, 1, 2, 3}, "Invalid UDS_Response_SECURITY."},
        {"security other level", {0x27}, {0x67, 0x03}, "Invalid UDS_Response_SECURITY."},
        {"erase short", {0x31, 0x01, 0xFF}, {0x71, 0x01, 0xFF, 0x00}, "Invalid UDS_Response_SERVICE."},
        {"erase wrong service", {0x31, 0x01, 0xFF}, {0x72, 0x01, 0xFF, 0x00, 0x10}, "Invalid UDS_Response_SERVICE."},
        {"download short", {0x34}, {0x74}, "Invalid UDS_Response_REQUEST_DOWNLOAD."},
        {"download wrong service", {0x34}, {0x75, 0x20, 0x04, 0x00}, "Invalid UDS_Response_REQUEST_DOWNLOAD."},
        {"download n = 0", {0x34}, {0x74, 0x00, 0x04, 0x00}, "Invalid block transfer size."},
        {"download n = 5", {0x34}, {0x74, 0x50, 0, 0, 0, 4, 0}, "Invalid block transfer size."},
        {"download length cut", {0x34}, {0x74, 0x20, 0x04}, "Invalid block transfer size."},
        {"download length 2", {0x34}, {0x74, 0x10, 0x02}, "Invalid block transfer size."},
        {"transfer short", {0x36}, {0x76}, "Invalid UDS_Response_TRANSFER_DATA."},
        {"transfer wrong service", {0x36}, {0x77, 0x01}, "Invalid UDS_Response_TRANSFER_DATA."},
        {"transfer counter", {0x36}, {0x76, 0x02}, "Invalid transfer sequence counter."},
        {"exit short", {0x37}, {0x77, 0x00}, "Invalid UDS_Response_TRANSFER_DATA."},
        {"exit CRC", {0x37}, {0x77, 0x00, 0x00}, "CRC error detected."},
        {"verify short", {0x31, 0x01, 0x03}, {0x71, 0x01, 0x03, 0x04, 0x00}, "Invalid UDS_Response_SERVICE."},
        {"verify routine", {0x31, 0x03, 0x03}, {0x71, 0x03, 0x03, 0x05, 0x00, 0x02}, "Invalid service ID reported."},
        {"verify error", {0x31, 0x03, 0x03}, {0x71, 0x03, 0x03, 0x04, 0x00, 0x01}, "Image verify error."},
        {"verify status", {0x31, 0x01, 0x03}, {0x71, 0x02, 0x03, 0x04, 0x00, 0x02}, "Invalid service status."},
        {"reset long", {0x11}, {0x51, 0x01, 0x00}, "Invalid UDS_Response_RESET."},
        {"reset wrong service", {0x11}, {0x52, 0x01}, "Invalid UDS_Response_RESET."},
        {"negative two bytes", {0x34}, {0x7F, 0x36}, "Invalid message size."},
        {"invalid key", {0x27}, {0x7F, 0x27, 0x35}, "Security access denied."},
        {"programming failure", {0x36}, {0x7F, 0x36, 0x72}, "General erasing/programming failure."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Peer peer;
        // One sector is selected because the erase rows need an erase request to answer.
        configure(*peer.loader, R"("sector_mask":[[true]])");
        ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x8000, 10)));
        // The prefix picks the step to spoil. Erase and verify share service 0x31, and only the
        // third byte, 0xFF or 0x03, tells their requests apart. All other requests keep their
        // default answers.
        peer.script = on(c.request, Answer::bytes(c.answer));
        peer.start();
        peer.run();
        // The expected progress is taken from the report itself, because it depends on the step
        // that failed. The state and the text are what is checked here.
        EXPECT_EQ(peer.reports.back(), expected(3, peer.reports.back().progress, LoaderEvent::makeErrorOccurred(c.text)));
        EXPECT_EQ(peer.finalReports(), 1);
        // Nothing follows the failing answer's request.
        const auto sent = requests(peer);
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(std::equal(c.request.begin(), c.request.end(), sent.back().begin()));
    }
}

TEST(XcblLoaderJob, NegativeAcknowledgeNamesServiceAndCode)
{
    Peer peer;
    configure(*peer.loader);
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x8000, 10)));
    // A negative answer names the refused service and then a code. Code 0x31 has no text of its
    // own, so both numbers reach the user in the event.
    peer.script = on({0x34}, Answer::bytes({0x7F, 0x34, 0x31}));
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x34, 0x31)));
    EXPECT_EQ(peer.finalReports(), 1);
    // The refused request is not tried again.
    EXPECT_EQ(countRequests(peer, {0x34}), 1u);
}

TEST(XcblLoaderSecurity, SeedAndKey)
{
    const Bytes seed{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    Bytes seedAnswer{0x67, 0x01};
    // The answer is the two header bytes followed by the eight seed bytes.
    seedAnswer.insert(seedAnswer.end(), seed.begin(), seed.end());
    struct Case
    {
        const char* label;
        std::string global;
        Bytes seedAnswer;
        bool keySent;
        std::string failure; // empty: access granted
    };
    // A seed of zeros or no seed at all means access is already open, so no key is sent, with or
    // without a module. A real seed needs a module that can compute a key; without one, or when
    // the module fails, the job ends with an error.
    const Case cases[] = {
        {"key from the default module", xbltest::accessJson("DefaultTargetAccess"), seedAnswer, true, ""},
        {"zero seed", xbltest::accessJson("DefaultTargetAccess"), {0x67, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false, ""},
        {"no seed", "", {0x67, 0x01}, false, ""},
        {"seed without a module", "", seedAnswer, false, "Invalid target access configured."},
        {"module that fails", R"("target_access":{"module":"CountingTargetAccess","params":{}})", seedAnswer, false,
         "Security access denied."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Peer peer;
        configure(*peer.loader, c.global);
        peer.seedAnswer = c.seedAnswer;
        peer.start();
        peer.run();
        const auto sent = requests(peer);
        ASSERT_GE(sent.size(), 3u);
        // The ping and the session request come first, so the seed request is the third, at index
        // 2.
        EXPECT_EQ(sent[2], (Bytes{0x27, 0x01}));
        EXPECT_EQ(countRequests(peer, {0x27, 0x02}), c.keySent ? 1u : 0u);
        if (c.keySent)
        {
            Bytes want{0x27, 0x02};
            // The default module's key, computed apart from the plug-in with Crypto++'s XTEA.
            const Bytes response = xbltest::xteaResponse(seed);
            want.insert(want.end(), response.begin(), response.end());
            EXPECT_EQ(sent[3], want);
        }
        if (c.failure.empty())
        {
            EXPECT_THAT(peer.eventTypes(), testing::Contains(LoaderEvent::AccessAuthorized));
            EXPECT_EQ(peer.reports.back().state, 0);
        }
        else
        {
            // After a failure nothing follows the seed request, so no key of any kind reaches the
            // device.
            EXPECT_EQ(sent.size(), 3u);
            EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeErrorOccurred(c.failure)));
        }
        // The loader's own lines hold neither seed nor key: they are only these.
        for (const auto& line : peer.logLines)
            EXPECT_THAT(line, testing::AnyOf(testing::StartsWith("[XBL1]:P2CAN: "),
                                             testing::StartsWith("[XBL1]:Max block size: ")));
    }
}

TEST(XcblLoaderRunMode, HoldsTheDeviceInItsBootLoaderUntilCancelled)
{
    Peer peer;
    ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
    configure(*peer.loader);
    std::vector<loader::Clock::time_point> times;
    std::size_t activations = 0;
    peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer>
    {
        if (unit.isParameter())
            return std::nullopt;
        // Parameter messages have returned above, so only activation requests are timed and
        // counted.
        times.push_back(loader::Clock::now());
        // The second put is refused, the fifth waits unconfirmed: nothing follows it.
        ++activations;
        if (activations == 2)
            return Answer::refusal();
        if (activations == 5)
            return Answer::held();
        // The request is confirmed but gets no answer, and the loop has to carry on without one.
        return Answer();
    };
    peer.start();
    // The fifth put is never confirmed, so the loop stands still there. Settling afterwards gives
    // a wrongly sent sixth request the chance to show up in the count.
    peer.run([&] { return activations >= 5; });
    peer.settle();
    EXPECT_EQ(activations, 5u);
    peer.loader->cancel();
    peer.runDry();
    EXPECT_EQ(activations, 5u);
    // The refused second put is reported as information in state 1, and the loop goes on. The
    // cancel adds no report.
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(1, 0, LoaderEvent::makeInfo("Please reset target...\nClose window once target is running.")),
                            expected(1, 0, LoaderEvent::makeInfo("Transmit error."))));
    // The first four units are the set-up messages; everything after them must be the activation
    // request.
    for (std::size_t i = 4; i < peer.sent.size(); ++i)
        EXPECT_EQ(peer.sent[i].data, (Bytes{0x10, 0x82}));
    // No timing was set, so this checks the default pause: at least 10 ms between two activations,
    // after the refused put as well.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(10));
    // The loop never waits for an answer. In UDS the high bit of 0x82 asks the device not to send
    // a positive one.
    EXPECT_TRUE(peer.packets->indicationWaits().empty());
}

TEST(XcblLoaderRunMode, AFailedPutEndsTheLoop)
{
    Peer peer;
    ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
    configure(*peer.loader);
    // Here the put itself fails, whereas in the test above the adapter refuses the message. A
    // failure ends the job in state 3, and the request is not repeated.
    peer.script = on({0x10, 0x82}, Answer::putFails(boost::asio::error::broken_pipe));
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(),
              expected(3, 0,
                       LoaderEvent::makeErrorOccurred(
                           "Unexpected error: " +
                           boost::system::error_code(boost::asio::error::broken_pipe).message())));
    EXPECT_EQ(countRequests(peer, {0x10, 0x82}), 1u);
}

} // namespace
