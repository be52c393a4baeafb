// Whole XBL jobs inside one process: the XBL serial loader and the XBL target simulator, both the real
// plug-ins, each on its own pass-through layer, RA packet adapter, serial bridge and loader thread, joined
// by two virtual serial adapters.
#include "loaders/support/LoaderPair.h"

#include "image/ProgData.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace xbl_tester_pair_cases {
using loader_pair::LoaderPair;
using loader_pair::Report;
using loader_pair::reportOf;

namespace {

// A chip with six erasable sectors S0..S5 in bank 0.
std::string chipJson()
{
    std::string sectors;
    for (int i = 0; i < 6; ++i)
    {
        // Both ends of a range belong to the sector, hence the 0xFFF: S1 runs from 0x81000 to
        // 0x81FFF and S2 begins at 0x82000. The numbers are written in decimal because JSON has no
        // hexadecimal literals.
        const long start = 0x80000 + i * 0x1000;
        sectors += (i ? "," : "") + std::string(R"({"tag":"S)") + std::to_string(i) + R"(","range":[)" +
                   std::to_string(start) + "," + std::to_string(start + 0xFFF) + "]}";
    }
    return R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2},"memory":{"flash":{"alignment":16,)"
           R"("block_size":8,"banks":[{"tag":"B0","sectors":[)" +
           sectors + "]}]}}}}";
}

// A word-wide image of `words` words at 0x80000.
boost::shared_ptr<ProgData> image(unsigned words)
{
    auto data = boost::make_shared<ProgData>(false, 2);
    std::vector<std::uint16_t> values;
    // Each word differs from its neighbours, 0x3000, 0x3001 and so on, so no two blocks of an
    // image hold the same data.
    for (unsigned i = 0; i < words; ++i)
        values.push_back(static_cast<std::uint16_t>(0x3000 + i));
    // This has to be an EXPECT: gtest's ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(data->addSegment(0x80000, values));
    return data;
}

// Parameters for the target-access module, used by the job that unlocks: one JSON object whose key
// is a list of sixteen byte values in decimal.
std::string keyParams()
{
    return R"({"key":[16,33,50,67,84,101,118,135,152,169,186,203,220,237,254,15]})";
}

// Settings and global are passed as bare member text without the outer braces, so an empty string
// gives an empty object such as {"settings":{}}. A failed ASSERT leaves this helper alone: the
// failure is recorded with the loader's message, but the calling test carries on.
void configure(Loader& loader, const std::string& settings, const std::string& global,
               const boost::shared_ptr<ProgData>& data)
{
    ASSERT_TRUE(loader.setParameter("chip", chipJson())) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", R"({"settings":{)" + settings + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + global + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setProgData(data)) << loader.getMessage();
}

// Reduces reports to their event types, for the host lists where state, progress and event text
// are not compared report by report.
std::vector<int> types(const std::vector<Report>& reports)
{
    std::vector<int> out;
    for (const auto& report : reports)
        out.push_back(report.type);
    return out;
}

// Checks that each report before the last is Running. The last report's state is not looked at
// here, so callers compare it themselves. Writing i + 1 < size() instead of i < size() - 1 avoids
// an unsigned wrap on an empty list.
void expectOnlyLastFinal(const std::vector<Report>& reports)
{
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_EQ(reports[i].state, Loader::Running) << "report " << i << ": " << reports[i];
}

using E = LoaderEvent;

TEST(XblTesterPair, PlainJobEndsCompletedOnBothSides)
{
    LoaderPair pair("XblLoader", "XblTester");
    ASSERT_TRUE(pair.ready()) << pair.error();
    const auto data = image(64);
    configure(pair.host().loader(), R"("mode":"xbl","baudrate":[115200])", "", data);
    // The simulator gets the same image as the host, because it works out its progress from the
    // size of its own image: 128 bytes received of 128 gives 1.0.
    configure(pair.target().loader(), "", "", data);
    pair.start();
    ASSERT_TRUE(pair.awaitFinal());

    const auto host = pair.host().reports();
    const auto target = pair.target().reports();
    expectOnlyLastFinal(host);
    expectOnlyLastFinal(target);
    EXPECT_EQ(host.back(), reportOf(0, 1.0, E::makeApplicationLaunched()));
    // The two sides report differently. The host tells of the programmed block and then of the
    // completion, while the simulator reports the completion in place of the block that fills the
    // image. The simulator also reports a completed erase although this job erased no sector.
    EXPECT_EQ(types(host), (std::vector<int>{E::ConnectionEstablished, E::SomeMemoryProgrammed,
                                             E::MemoryProgrammingCompleted, E::ImageVerified,
                                             E::ApplicationLaunched}));
    // The whole 128-byte image came in one program request.
    EXPECT_EQ(target, (std::vector<Report>{
                          reportOf(1, 0.0, E::makeConnectionEstablished()),
                          reportOf(1, 0.0, E::makeFlashEraseCompleted()),
                          reportOf(1, 1.0, E::makeMemoryProgrammingCompleted()),
                          reportOf(1, 1.0, E::makeImageVerified()),
                          reportOf(0, 1.0, E::makeApplicationLaunched()),
                      }));
}

TEST(XblTesterPair, UnlockedJobErasingThreeSectors)
{
    LoaderPair pair("XblLoader", "XblTester");
    ASSERT_TRUE(pair.ready()) << pair.error();
    const auto data = image(512);
    const std::string access = R"("target_access":{"module":"DefaultTargetAccess","params":)" + keyParams() + "}";
    // The loader opens the target-access plug-in while it takes "global".
    loader_pair::onOwnThread([&] {
        // The mask has one inner list per bank and one flag per sector, so S1, S2 and S3 are
        // erased; S4 and S5, beyond the end of the list, stay untouched. The image's 512 words lie
        // at 0x80000 to 0x801FF, inside the unselected S0, which shows that the mask and not the
        // image chooses the sectors.
        configure(pair.host().loader(), R"("mode":"xbl","do_unlock":true,"baudrate":[115200])",
                  access + R"(,"sector_mask":[[false,true,true,true]])", data);
    });
    configure(pair.target().loader(), R"("baudrate":[115200])", "", data);
    pair.start();
    ASSERT_TRUE(pair.awaitFinal());

    const auto host = pair.host().reports();
    // Addresses count 16-bit words while sizes count bytes: a block of 256 bytes moves the address
    // by 0x80, from 0x80000 to 0x80080, and the progress by 256/1024 = 0.25.
    const auto target = pair.target().reports();
    expectOnlyLastFinal(host);
    EXPECT_EQ(host.back(), reportOf(0, 1.0, E::makeApplicationLaunched()));
    // Where the simulator reports the identified target, the host has a NoEvent report. The host
    // also lists four programmed blocks before the completion; the simulator lists three, since
    // its fourth becomes the completion.
    EXPECT_EQ(types(host),
              (std::vector<int>{E::ConnectionEstablished, E::AccessAuthorized, E::NoEvent, E::FlashApiIdentified,
                                E::SomeFlashErased, E::SomeFlashErased, E::SomeFlashErased, E::FlashEraseCompleted,
                                E::SomeMemoryProgrammed, E::SomeMemoryProgrammed, E::SomeMemoryProgrammed,
                                E::SomeMemoryProgrammed, E::MemoryProgrammingCompleted, E::ImageVerified,
                                E::ApplicationLaunched}));
    // Index 4 is the first erase report, after connection, access, NoEvent and flash API. It names
    // a single tag because the host erases one sector per request.
    EXPECT_EQ(host[4], reportOf(1, 0.0, E::makeSomeFlashErased({"S1"})));
    // The kernel's program size (0x82 words) makes 256-byte blocks: 1024 bytes in four requests.
    EXPECT_EQ(target, (std::vector<Report>{
                          reportOf(1, 0.0, E::makeConnectionEstablished()),
                          reportOf(1, 0.0, E::makeAccessAuthorized()),
                          reportOf(1, 0.0, E::makeTargetIdentified("0x0", "0")),
                          reportOf(1, 0.0, E::makeFlashApiIdentified("1.0")),
                          reportOf(1, 0.0, E::makeSomeFlashErased({"S1"})),
                          reportOf(1, 0.0, E::makeSomeFlashErased({"S2"})),
                          reportOf(1, 0.0, E::makeSomeFlashErased({"S3"})),
                          reportOf(1, 0.0, E::makeFlashEraseCompleted()),
                          reportOf(1, 0.25, E::makeSomeMemoryProgrammed(0x80000, 256)),
                          reportOf(1, 0.5, E::makeSomeMemoryProgrammed(0x80080, 256)),
                          reportOf(1, 0.75, E::makeSomeMemoryProgrammed(0x80100, 256)),
                          reportOf(1, 1.0, E::makeMemoryProgrammingCompleted()),
                          reportOf(1, 1.0, E::makeImageVerified()),
                          reportOf(0, 1.0, E::makeApplicationLaunched()),
                      }));
}

// The simulator knows no baud-rate change: a job that lists a second rate ends on both sides.
TEST(XblTesterPair, BaudRateChangeEndsBothSides)
{
    LoaderPair pair("XblLoader", "XblTester");
    ASSERT_TRUE(pair.ready()) << pair.error();
    const auto data = image(64);
    // The second rate makes the host ask for a change after connecting. That request has code 0x1,
    // which the simulator does not know, so it fails without a reply and no programming starts.
    configure(pair.host().loader(), R"("mode":"xbl","baudrate":[115200,921600])", "", data);
    configure(pair.target().loader(), "", "", data);
    pair.start();
    ASSERT_TRUE(pair.awaitFinal());

    const auto target = pair.target().reports();
    EXPECT_EQ(target, (std::vector<Report>{
                          reportOf(1, 0.0, E::makeConnectionEstablished()),
                          reportOf(3, 0.0, E::makeErrorOccurred("Unknown command: 0x1")),
                      }));
    const auto host = pair.host().reports();
    expectOnlyLastFinal(host);
    // For the host only the final state and the error text are compared; the event type and the
    // progress of that last report are left open.
    EXPECT_EQ(host.back().state, Loader::Failed);
    EXPECT_EQ(host.back().data, E::makeErrorOccurred("Baudrate change request failed.")->data);
}

} // namespace

}  // namespace xbl_tester_pair_cases
