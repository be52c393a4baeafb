// The template loader: its one parameter step, its parameters, its work guard and its exchange.
#include "loaders/loader/template_loader/TemplateLoader.h"

#include "loaders/loader/cl232_loader/Cl232KernelFixture.h"

using namespace boot_rom_test;
using E = LoaderEvent::Type;

namespace {

// Compared as exact text, so its spacing matters; the failure message also quotes it whole.
const std::string k115200 = R"({"param":"baudrate", "value":115200})";

// The tests drive the loader by hand: start() begins a run, settle() lets pending handlers run,
// and confirm() answers the packet that was put. What the loader sent is then read from packets
// and what it told the host from reports.
class Template : public ScriptedLoaderFixture<TemplateLoader>
{
};

TEST_F(Template, OneRateStepThenDone)
{
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"mode":"bl"}})"));
    ASSERT_TRUE(loader->setProgData(cl232_test::image(48)));
    start();
    settle();
    ASSERT_EQ(packets->requests().size(), 1u);
    const Packet& sent = packets->requests()[0];
    EXPECT_EQ(sent->mType, PacketDataUnit::ChangeParameterRequest);
    EXPECT_EQ(sent->mTA, 15);
    EXPECT_EQ(sent->mSA, 0);
    EXPECT_EQ(text(sent->mData), k115200);
    // Sending the step alone reports nothing; the final report comes only after its confirmation.
    EXPECT_TRUE(reports.empty());
    ASSERT_TRUE(confirm());
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Completed);
    EXPECT_EQ(reports[0].progress, 1.0);
    EXPECT_EQ(reports[0].type, E::MemoryProgrammingCompleted);
    // An image was set, yet the count is still one: the loader completes without sending any of
    // it.
    EXPECT_EQ(packets->requests().size(), 1u);
    // The host cancels after the final report; TearDown checks that the io_context then finishes.
}

TEST_F(Template, RefusedStepFailsWithTheMessage)
{
    // The step can fail in two ways: an answer of type Error, or an error code from the transport
    // beside an Ok packet. Both must end in the same message.
    for (const bool putError : {false, true})
    {
        SCOPED_TRACE(putError);
        // Each pass needs a fresh loader, so the fixture is torn down and built again by hand; the
        // reports are cleared as well, or the second pass would count two.
        TearDown();
        make(false);
        reports.clear();
        start();
        settle();
        ASSERT_TRUE(putError ? confirm(PacketDataUnit::Ok, kFault) : confirm(PacketDataUnit::Error));
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].state, Loader::Failed);
        EXPECT_EQ(reports[0].data, LoaderEvent::makeErrorOccurred("Unable to set parameter: " + k115200)->data);
    }
}

TEST_F(Template, CancelWhileTheStepIsOutstandingReleasesTheWorkGuard)
{
    start();
    settle();
    // Makes sure the put is still unanswered, since the cancel is meant to hit a run in the middle
    // of its step.
    ASSERT_EQ(packets->pendingRequests(), 1u);
    EXPECT_TRUE(loader->holdsWork());
    loader->cancel();
    // Checked before settle(): the guard must be released inside cancel() itself, not by a handler
    // that runs later.
    EXPECT_FALSE(loader->holdsWork());
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Canceled);
    EXPECT_EQ(reports[0].type, E::NoEvent);
    // Nothing holds the io_context now.
    io.restart();
    // run_for() returns early once there is no work left, and only then is the context stopped; a
    // guard still held would use up the 30 seconds and leave stopped() false.
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped());
    // A second cancel does nothing.
    loader->cancel();
    // The count stays at one, so the second cancel did not reach the adapter.
    EXPECT_EQ(packets->cancelCalls(), 1);
}

TEST_F(Template, SecondStartReplacesTheWorkGuard)
{
    start();
    settle();
    ASSERT_TRUE(confirm());
    settle();
    // The same loader is started again after its first run has completed, and the rate message
    // must go out a second time.
    start();
    settle();
    ASSERT_TRUE(confirm());
    settle();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(packets->requests().size(), 2u);
    // The guard outlives the final report; it is cancel() that releases it.
    EXPECT_TRUE(loader->holdsWork());
    // One cancel lets the io_context finish: the first registration is gone (TearDown checks).
}

TEST_F(Template, Parameters)
{
    EXPECT_TRUE(loader->setParameter("runmode", "1"));
    EXPECT_TRUE(loader->setParameter("final-stage", "true"));
    // The values inside "settings" are not checked, and even a number in place of the object
    // passes; only a missing member is refused.
    EXPECT_TRUE(loader->setParameter("settings", R"({"settings":{"mode":"nonsense","baudrate":"x"}})"));
    EXPECT_TRUE(loader->setParameter("settings", R"({"settings":3})"));
    EXPECT_FALSE(loader->setParameter("settings", R"({"other":{}})"));
    EXPECT_EQ(loader->getMessage(), "Settings expected.");
    // An array is valid JSON, but the loader wants an object at the top and reports this as a
    // parse error.
    EXPECT_FALSE(loader->setParameter("settings", "[]"));
    EXPECT_EQ(loader->getMessage(), "JSON parse error.");
    // It erases nothing, so its mask keeps the full 32 sectors.
    std::string mask = R"({"global":{"sector_mask":[[)";
    // Builds 32 entries with only the last one true, so the highest allowed sector is selected.
    // The list is left open so that the second call can add a 33rd entry.
    for (int i = 0; i < 32; ++i)
        mask += std::string(i ? "," : "") + (i == 31 ? "true" : "false");
    EXPECT_TRUE(loader->setParameter("global", mask + "]]}}"));
    EXPECT_FALSE(loader->setParameter("global", mask + ",true]]}}"));
    EXPECT_EQ(loader->getMessage(), "Only up to 32 sectors supported.");
    EXPECT_FALSE(loader->setParameter("chip", "{}"));
    EXPECT_EQ(loader->getMessage(), "No chip object.");
    EXPECT_TRUE(loader->setParameter("chip", cl232_test::chipJson())) << loader->getMessage();
    EXPECT_TRUE(loader->setParameter("global", R"({"global":{)" + cl232_test::accessJson("DirectTargetAccess") + "}}"))
        << loader->getMessage();
}

TEST_F(Template, ExchangeDeliversTheReplyOrTheError)
{
    std::vector<std::pair<boost::system::error_code, std::vector<unsigned short>>> results;
    // A time-out brings no unit, so a null pointer is stored as an empty list instead of being
    // read.
    auto handler = [&](const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit) {
        results.emplace_back(code, unit ? unit->getData16() : std::vector<unsigned short>{});
    };
    // An exchange has two stages: the wait for the reply starts only after the put is confirmed,
    // which is why confirm() comes before the check of the waits.
    loader->exchange(cl232::requestUnit(cl232::Words{0x00D0}, 1), 300, handler);
    settle();
    ASSERT_TRUE(confirm());
    settle();
    ASSERT_EQ(packets->indicationWaits().size(), 1u);
    // The wait may be shorter than the 300 ms asked for, as some time can pass before it starts,
    // but it must not drop to 0.
    EXPECT_LE(packets->indicationWaits()[0], 300u);
    EXPECT_GE(packets->indicationWaits()[0], 1u);
    ASSERT_TRUE(indicate(cl232_test::wordBytes({0x00D0, 7})));
    settle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].first);
    EXPECT_EQ(results[0].second, (std::vector<unsigned short>{0x00D0, 7}));

    loader->exchange(cl232::requestUnit(cl232::Words{0x00D0}, 1), 300, handler);
    settle();
    ASSERT_TRUE(confirm());
    settle();
    // The adapter reports a time-out with no packet, and the handler must receive that error code;
    // the count of two shows one call for each exchange.
    ASSERT_TRUE(packets->indicate(kTimedOut, Packet()));
    settle();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].first, boost::asio::error::timed_out);
}

TEST(TemplateLoader, StartWithoutAdapterFailsOnce)
{
    expectStartWithoutAdapterFails<TemplateLoader>();
}

} // namespace

namespace {

// The rate message put just before the cancel is dropped by the network layer without an answer; the run
// still ends cancelled, once.
TEST_F(Template, CancelRightBehindThePutStillEndsTheRun)
{
    // There is no settle() between the two calls, so the cancel comes before any pending handler
    // has run, unlike in the earlier cancel test.
    start();
    loader->cancel();
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Canceled);
    EXPECT_EQ(reports[0].type, E::NoEvent);
    EXPECT_FALSE(loader->holdsWork());
}

} // namespace
