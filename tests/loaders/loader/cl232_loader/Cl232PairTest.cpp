// Whole CL232 jobs inside one process: the CL232 loader and a CL232 responder, both plug-ins, each on its
// own pass-through layer, RA packet adapter, serial bridge and loader thread, joined by two virtual serial
// adapters. Time-outs here are the real ones.
#include "loaders/support/LoaderPair.h"

#include "loaders/loader/cl232_loader/Cl232KernelFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace cl232_pair_cases {
using loader_pair::LoaderPair;
using loader_pair::Report;
using E = LoaderEvent::Type;

namespace {

// Writes the fixture's key as a JSON array of decimal numbers, with a comma before each entry but
// the first. The responder is thereby given the same key the tests expect from the loader.
std::string keyJson()
{
    std::string key;
    for (std::size_t i = 0; i < cl232_test::kKey.size(); ++i)
        key += (i ? "," : "") + std::to_string(cl232_test::kKey[i]);
    return "[" + key + "]";
}

// Has to return void because of the ASSERT macros. A refused parameter ends this function with the
// loader's own message, but the calling test goes on.
void configureHere(Loader& loader, const std::string& settings, const std::string& global, unsigned imageWords)
{
    ASSERT_TRUE(loader.setParameter("chip", cl232_test::chipJson())) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", R"({"settings":{)" + settings + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + global + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setProgData(cl232_test::image(imageWords))) << loader.getMessage();
}

// The target-access module is opened on a thread of its own (see onOwnThread).
void configure(Loader& loader, const std::string& settings, const std::string& global, unsigned imageWords = 48)
{
    // The lambda borrows the arguments by reference, so the call has to be finished with them
    // before this function returns.
    loader_pair::onOwnThread([&] { configureHere(loader, settings, global, imageWords); });
}

// Reduces the reports to their types, so that one comparison checks both the order and the number
// of events.
std::vector<int> types(const std::vector<Report>& reports)
{
    std::vector<int> out;
    for (const auto& report : reports)
        out.push_back(report.type);
    return out;
}

// The responder's settings: the loader's key, and what else `extra` says.
std::string responder(const std::string& extra = "")
{
    // `extra` is put behind the key with a comma, so it must be a JSON member without braces:
    // passing "silent":[209] yields "key":[...],"silent":[209].
    return R"("key":)" + keyJson() + (extra.empty() ? "" : "," + extra);
}

// Runs the loader against a real counterpart instead of the scripted kernel and compares what both
// sides report about the same job.
TEST(Cl232Pair, FullJobEndsCompletedOnBothSides)
{
    LoaderPair pair("Cl232Loader", "Cl232Responder");
    ASSERT_TRUE(pair.ready()) << pair.error();
    // Entries 0, 2 and 3 are true, which gives three erased sectors on both sides, the last of
    // them named S3.
    configure(pair.host().loader(), R"("mode":"bl","baudrate":[115200])",
              cl232_test::accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true,false,true,true]])");
    // Both sides use the default of 48 words, so the responder expects the three blocks that the
    // loader sends.
    configure(pair.target().loader(), responder(), "");
    pair.start();
    ASSERT_TRUE(pair.awaitFinal());

    const auto host = pair.host().reports();
    EXPECT_EQ(types(host), (std::vector<int>{E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized,
                                             E::FlashApiIdentified, E::SomeFlashErased, E::SomeFlashErased,
                                             E::SomeFlashErased, E::FlashEraseCompleted, E::SomeMemoryProgrammed,
                                             E::SomeMemoryProgrammed, E::SomeMemoryProgrammed,
                                             E::MemoryProgrammingCompleted, E::ApplicationLaunched}));
    // Stops the test before the fixed indexes below if reports are missing.
    ASSERT_EQ(host.size(), 13u);
    EXPECT_EQ(host[1].data, LoaderEvent::makeTargetIdentified("0x1234", "5")->data);
    EXPECT_EQ(host[6].data, LoaderEvent::makeSomeFlashErased({"S3"})->data);
    EXPECT_EQ(host.back().state, Loader::Completed);
    EXPECT_EQ(pair.host().reportsAfterFinal(), 0u);

    const auto target = pair.target().reports();
    // Two events fewer than on the host: the target does not report FlashEraseCompleted or
    // ApplicationLaunched, and ends with MemoryProgrammingCompleted.
    EXPECT_EQ(types(target), (std::vector<int>{E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized,
                                               E::FlashApiIdentified, E::SomeFlashErased, E::SomeFlashErased,
                                               E::SomeFlashErased, E::SomeMemoryProgrammed, E::SomeMemoryProgrammed,
                                               E::SomeMemoryProgrammed, E::MemoryProgrammingCompleted}));
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(target.back().state, Loader::Completed);
    EXPECT_EQ(target.back().progress, 1.0);
}

// Covers three things at once: a node other than the default, a rate change in the middle of the
// job, and a kernel that comes up late.
TEST(Cl232Pair, FasterRateAfterThePingAndALateKernel)
{
    LoaderPair pair("Cl232Loader", "Cl232Responder", "RaPacket", 9600);
    ASSERT_TRUE(pair.ready()) << pair.error();
    // Node 2 and 32 words are set on both sides. The words make two blocks, and "sbl" leaves out
    // the flash API and erase reports.
    configure(pair.host().loader(), R"("mode":"sbl","loadnode":2,"baudrate":[9600,115200])",
              cl232_test::accessJson("DirectTargetAccess"), 32);
    // Two pings time out for real before the kernel answers.
    configure(pair.target().loader(), responder(R"("loadnode":2,"late_pings":2)"), "", 32);
    pair.start();
    ASSERT_TRUE(pair.awaitFinal());
    const auto host = pair.host().reports();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(host.back().state, Loader::Completed) << host.back().data;
    // The two lost pings leave no trace in the reports; the first one comes when the connection
    // stands.
    EXPECT_EQ(types(host), (std::vector<int>{E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized,
                                             E::SomeMemoryProgrammed, E::SomeMemoryProgrammed,
                                             E::MemoryProgrammingCompleted, E::ApplicationLaunched}));
    EXPECT_EQ(pair.target().reports().back().state, Loader::Completed);
}

// The responder is told by its settings to refuse or ignore a command, and the host must end with
// the text and the kind of error that fit.
TEST(Cl232Pair, RefusalsAndSilenceEndTheHostsRun)
{
    const struct
    {
        std::string label;
        // JSON has no hex numbers, so commands are named in decimal: 209 is 0xD1 (erase) and 214
        // is 0xD6 (chip ID).
        std::string responderSettings;
        std::string text;
        bool link;
    } cases[] = {
        {"wrong key", R"("key":[1,2,3])", "Security access denied.", false},
        {"erase refused", responder(R"("refuse":[209])"), "Flash erase error: 1", false},
        {"chip ID silent", responder(R"("silent":[214])"), "No response to get chip ID.", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        LoaderPair pair("Cl232Loader", "Cl232Responder");
        ASSERT_TRUE(pair.ready()) << pair.error();
        configure(pair.host().loader(), R"("mode":"bl","baudrate":[115200])",
                  cl232_test::accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true]])");
        configure(pair.target().loader(), c.responderSettings, "");
        pair.start();
        // Waits for the host alone: the test makes no claim about how or when the responder's side
        // ends.
        ASSERT_TRUE(pair.host().awaitFinal());
        const auto host = pair.host().reports();
        EXPECT_EQ(host.back().state, Loader::Failed);
        EXPECT_EQ(host.back().data, (c.link ? LoaderEvent::makeLinkError(c.text)
                                            : LoaderEvent::makeErrorOccurred(c.text))->data);
        EXPECT_EQ(pair.host().reportsAfterFinal(), 0u);
    }
}

// Cancels while the host is waiting in an exchange whose answer will not come.
TEST(Cl232Pair, CancelDuringTheJobEndsItCancelled)
{
    LoaderPair pair("Cl232Loader", "Cl232Responder");
    ASSERT_TRUE(pair.ready()) << pair.error();
    configure(pair.host().loader(), R"("mode":"bl","baudrate":[115200])",
              cl232_test::accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true]])");
    // The kernel never answers the erase request: the host waits in that exchange (twice 5 s).
    configure(pair.target().loader(), responder(R"("silent":[209])"), "");
    pair.start();
    // The first four reports are connection, chip ID, authorization and flash API. The next step
    // is the erase, which stays silent, so the job is still in that exchange when the cancel
    // comes.
    ASSERT_TRUE(pair.host().awaitReports(4));
    pair.host().cancel();
    ASSERT_TRUE(pair.host().awaitFinal());
    const auto host = pair.host().reports();
    EXPECT_EQ(host.back().state, Loader::Canceled);
    EXPECT_EQ(host.back().type, E::NoEvent);
}

} // namespace

namespace {

// A cancel may land anywhere, also right behind a request that the network layer then drops unanswered:
// every such run still ends with one final report.
TEST(Cl232Pair, CancelAtAnyReportEndsTheRunOnce)
{
    // Three sectors and 96 words give 16 reports in a full job: four up to the flash API, three
    // sectors, erase completed, six blocks and two at the end. Twelve is the fourth block, so the
    // cancels are spread from the connection into programming.
    for (std::size_t reports = 1; reports <= 12; ++reports)
    {
        SCOPED_TRACE(reports);
        LoaderPair pair("Cl232Loader", "Cl232Responder");
        ASSERT_TRUE(pair.ready()) << pair.error();
        configure(pair.host().loader(), R"("mode":"bl","baudrate":[115200])",
                  cl232_test::accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true,true,true]])", 96);
        configure(pair.target().loader(), responder(), "", 96);
        pair.start();
        ASSERT_TRUE(pair.host().awaitReports(reports));
        pair.host().cancel();
        ASSERT_TRUE(pair.host().awaitFinal(std::chrono::seconds(20)));
        const auto host = pair.host().reports();
        // Holds for both endings, whether the cancel came in time or the job had completed before
        // it.
        EXPECT_EQ(pair.host().reportsAfterFinal(), 0u);
        // The job may have ended before the cancel came.
        if (host.back().state != Loader::Completed)
        {
            // Failed is not accepted: an exchange broken off by the cancel must not come out as a
            // missing response.
            EXPECT_EQ(host.back().state, Loader::Canceled);
            EXPECT_EQ(host.back().type, E::NoEvent) << host.back().data;
        }
    }
}

} // namespace

}  // namespace cl232_pair_cases
