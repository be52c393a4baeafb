// Whole UDS jobs inside one process: the UDS loader and the UDS target simulator, both the real plug-ins,
// each on its own ISO 15765-2 layer, CAN packet adapter, CAN bridge and loader thread, joined by an
// in-process CAN bus.
#include "image/ImageFileTestUtil.h"
#include "image/ProgData.h"
#include "loaders/support/LoaderPair.h"

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace xcbl_tester_pair_cases {
using loader_pair::LoaderPair;
using loader_pair::Report;
using loader_pair::reportOf;

namespace {

using Bytes = std::vector<std::uint8_t>;
using E = LoaderEvent;

constexpr const char* kChip = R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2}}})";
// The loader sends on 0x7E0 and hears 0x7E8; the simulator the other way round.
constexpr const char* kLoaderIds = R"("rxid":{"id":2024,"isext":false},"txid":{"id":2016,"isext":false})";
constexpr const char* kTesterIds = R"("rxid":{"id":2016,"isext":false},"txid":{"id":2024,"isext":false})";

std::string access(const std::string& module, int firstKeyByte = 16)
{
    std::string key;
    for (int i = 0; i < 16; ++i)
        key += (i ? "," : "") + std::to_string((firstKeyByte + 17 * i) & 0xFF);
    return R"("target_access":{"module":")" + module + R"(","params":{"key":[)" + key + "]}}";
}

void configure(Loader& loader, const std::string& settings, const std::string& global,
               const boost::shared_ptr<ProgData>& image)
{
    ASSERT_TRUE(loader.setParameter("chip", kChip)) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", "{\"settings\":{" + settings + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", "{\"global\":{" + global + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
}

// Configures both sides (each opens its target-access plug-in on a thread of its own, see onOwnThread),
// runs the job and waits for the loader's final report.
void run(LoaderPair& pair, const std::string& loaderGlobal, const std::string& testerGlobal,
         const boost::shared_ptr<ProgData>& image)
{
    loader_pair::onOwnThread(
        [&]
        {
            configure(pair.host().loader(), std::string(R"("baudrate":[500000],)") + kLoaderIds, loaderGlobal,
                      image);
            configure(pair.target().loader(), std::string(R"("baudrate":[500000],)") + kTesterIds, testerGlobal,
                      image);
        });
    pair.start();
    ASSERT_TRUE(pair.host().awaitFinal());
}

boost::shared_ptr<ProgData> srecCatImage(const std::string& generators)
{
    imagetest::TemporaryDirectory directory;
    const auto file = directory / "image.hex";
    imagetest::run("srec_cat " + generators + " -o " + imagetest::quoted(file) + " -Intel");
    std::string error;
    auto image = ProgData::getFromHexFile(file, true, 1, error);
    EXPECT_TRUE(image) << error;
    return image;
}

std::vector<std::uint16_t> pythonCrcs(const boost::shared_ptr<ProgData>& image)
{
    std::vector<std::vector<std::uint8_t>> segments;
    for (const auto& segment : image->mSegments)
        segments.push_back(segment.second);
    return imagetest::pythonCrcs(segments);
}

// The CRCs of the simulator's RequestTransferExit answers, read off the bus: single frames 03 77 hi lo.
std::vector<std::uint16_t> exitCrcs(const InProcessCanEndpoint& port)
{
    std::vector<std::uint16_t> crcs;
    for (const auto& frame : port.transmittedFrames())
        if (frame->mLength >= 4 && frame->mData[0] == 0x03 && frame->mData[1] == 0x77)
            crcs.push_back(static_cast<std::uint16_t>(frame->mData[2] << 8 | frame->mData[3]));
    return crcs;
}

std::vector<int> types(const std::vector<Report>& reports)
{
    std::vector<int> out;
    for (const auto& report : reports)
        out.push_back(report.type);
    return out;
}

// Three even-length segments: 2,044 bytes, 2,046 and 2,050, of several blocks each.
const char* const kThreeSegments =
    "-generate 0x8000 0x87FC -repeat-string 'UDS over CAN.' -generate 0x9000 0x97FE -repeat-data 0 1 2 3 250 "
    "251 252 253 -generate 0x20000 0x20802 -repeat-string '0123456789abcdefghijklmnopqrstuvwxyz'";

TEST(XcblTesterPair, ThreeSegmentsEndWithTheApplicationLaunched)
{
    const auto image = srecCatImage(kThreeSegments);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->mSegments.size(), 3u);
    const auto crcs = pythonCrcs(image);
    ASSERT_EQ(crcs.size(), 3u);

    LoaderPair pair("XcblLoader", "XcblTester", LoaderPair::CanLink{});
    ASSERT_TRUE(pair.ready()) << pair.error();
    run(pair, std::string(R"("sector_mask":[[true,false,true]],)") + access("DefaultTargetAccess"),
        access("DefaultTargetAccess"), image);

    const auto reports = pair.host().reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), reportOf(0, 1.0, E::makeApplicationLaunched())) << testing::PrintToString(reports);
    EXPECT_THAT(types(reports), testing::Contains(LoaderEvent::AccessAuthorized));
    EXPECT_THAT(types(reports), testing::Contains(LoaderEvent::ImageVerified));
    EXPECT_EQ(exitCrcs(*pair.targetCanPort()), crcs);
    // The simulator reports nothing: it serves on until it is cancelled.
    EXPECT_TRUE(pair.target().reports().empty());
    EXPECT_EQ(pair.host().reportsAfterFinal(), 0u);
}

TEST(XcblTesterPair, KeysThatDoNotPairAreDenied)
{
    struct Case
    {
        const char* label;
        std::string loaderAccess;
        std::string testerAccess;
    };
    const Case cases[] = {
        {"legacy module against the default one", access("LegacyTargetAccess"), access("DefaultTargetAccess")},
        {"different keys", access("DefaultTargetAccess", 16), access("DefaultTargetAccess", 99)},
        {"simulator without a module", access("DefaultTargetAccess"), ""},
    };
    const auto image = srecCatImage("-generate 0x8000 0x8010 -constant 0x5A");
    ASSERT_TRUE(image);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        LoaderPair pair("XcblLoader", "XcblTester", LoaderPair::CanLink{});
        ASSERT_TRUE(pair.ready()) << pair.error();
        run(pair, c.loaderAccess, c.testerAccess, image);
        const auto reports = pair.host().reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), reportOf(3, 0.0, E::makeErrorOccurred("Security access denied.")));
        EXPECT_TRUE(pair.target().reports().empty());
    }
}

TEST(XcblTesterPair, OddLengthSegmentIsSuspended)
{
    const auto image = srecCatImage("-generate 0x8000 0x8011 -constant 0x5A");
    ASSERT_TRUE(image);
    LoaderPair pair("XcblLoader", "XcblTester", LoaderPair::CanLink{});
    ASSERT_TRUE(pair.ready()) << pair.error();
    run(pair, access("DefaultTargetAccess"), access("DefaultTargetAccess"), image);
    const auto reports = pair.host().reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), reportOf(3, 0.0, E::makeNegativeAcknowledge(0x36, 0x71)));
    EXPECT_TRUE(pair.target().reports().empty());
}

} // namespace

}  // namespace xcbl_tester_pair_cases
