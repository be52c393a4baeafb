// Cancel from a thread other than the one that runs the loader, in each kind of wait.
#include "XcblDevicePeer.h"

#include <gmock/gmock.h>

#include <thread>

using namespace xcbltest;
using testing::ElementsAre;

namespace {

// Brings a scripted job to a chosen wait, cancels it from the test's thread while a second thread
// runs the I/O context, and checks what was sent, reported and logged. The shared helper proves
// that the cancel sends nothing more and is logged once; the tests then compare the reports. A
// cancel during adapter set-up is reported as state 2, while later waits end with no further
// report. The last test cancels a job that has already ended.
const std::string kResetText = "Please reset target...\nClose window once target is running.";

// Brings the job to the wait `ready` describes on this thread, then lets another thread run the loader's
// I/O context while this one cancels; returns once that context has run out of work.
void cancelFromAnotherThread(Peer& peer, const std::function<bool()>& ready)
{
    peer.start();
    peer.run(ready);
    peer.settle();
    // The condition must still hold here, or the cancel would hit a job that has already moved on
    // from the wait under test.
    ASSERT_TRUE(ready());
    const std::size_t sent = peer.sent.size();
    // An I/O context that has stopped returns from run() at once until restart() is called, so the
    // thread restarts it first.
    std::thread io([&] {
        peer.io.restart();
        peer.io.run();
    });
    peer.loader->cancel();
    // The join comes before the checks: the other thread has then left run(), so the peer's
    // records can be read without a race.
    io.join();
    EXPECT_EQ(peer.sent.size(), sent);
    EXPECT_EQ(std::count(peer.logLines.begin(), peer.logLines.end(), "[XBL1]:Loader cancel requested"), 1);
    EXPECT_EQ(std::count(peer.logLines.begin(), peer.logLines.end(), "[XBL1]:Loader canceled"), 1);
}

TEST(XcblLoaderCancel, DuringAnAdapterSetUpStepTheJobEndsCancelled)
{
    Peer peer;
    configure(*peer.loader);
    // Index 2 is the third set-up message, after the rate and the first identifier. Holding its
    // confirmation leaves one request pending.
    peer.script = [](const Sent&, std::size_t index) -> std::optional<Answer>
    { return index == 2 ? std::optional<Answer>(Answer::held()) : std::nullopt; };
    cancelFromAnotherThread(peer, [&] { return peer.packets->pendingRequests() == 1; });
    EXPECT_THAT(peer.reports, ElementsAre(expected(2, 0, LoaderEvent::makeNoEvent())));
}

TEST(XcblLoaderCancel, DuringAPutOrAWaitForTheAnswerTheJobEndsSilently)
{
    for (const bool put : {true, false})
    {
        SCOPED_TRACE(put ? "put" : "answer");
        Peer peer;
        configure(*peer.loader);
        // The seed request waits for its confirmation, or for an answer that does not come.
        peer.script = on({0x27}, put ? Answer::held() : Answer());
        // The peer would otherwise time out an unanswered wait at once, leaving nothing to cancel.
        peer.endsWaitsAtOnce = false;
        cancelFromAnotherThread(peer, [&] {
            return put ? peer.packets->pendingRequests() == 1 : peer.packets->pendingIndications() == 1;
        });
        EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished())));
        EXPECT_EQ(peer.packets->pendingRequests(), 0u);
        EXPECT_EQ(peer.packets->pendingIndications(), 0u);
    }
}

TEST(XcblLoaderCancel, DuringTheBusyPauseTheRequestIsNotRepeated)
{
    Peer peer;
    XcblLoader::Timing timing;
    // An hour is far longer than the test may run, so only the cancel can end the pause.
    timing.busyRepeatGap = std::chrono::hours(1);
    peer.loader->setTiming(timing);
    configure(*peer.loader);
    peer.script = on({0x10}, Answer::bytes({0x7F, 0x10, 0x21}));
    // The count is reached once the request is put; the log line is awaited as well so that the
    // cancel does not come that early.
    cancelFromAnotherThread(peer, [&] { return countRequests(peer, {0x10}) == 1 && peer.logLines.size() == 1; });
    EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished())));
    EXPECT_EQ(countRequests(peer, {0x10}), 1u);
}

TEST(XcblLoaderCancel, DuringTheActivationPauseTheLoopEndsSilently)
{
    Peer peer;
    XcblLoader::Timing timing;
    timing.activationGap = std::chrono::hours(1);
    peer.loader->setTiming(timing);
    ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
    configure(*peer.loader);
    cancelFromAnotherThread(peer, [&] { return countRequests(peer, {0x10, 0x82}) == 1; });
    EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeInfo(kResetText))));
}

TEST(XcblLoaderCancel, AfterTheFinalReportNothingMoreIsSent)
{
    Peer peer;
    configure(*peer.loader);
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x8000, 4)));
    peer.start();
    peer.run();
    ASSERT_EQ(peer.finalReports(), 1);
    const auto reports = peer.reports.size();
    const auto sent = peer.sent.size();
    peer.loader->cancel();
    peer.runDry();
    peer.loader->cancel();
    EXPECT_EQ(peer.reports.size(), reports);
    EXPECT_EQ(peer.sent.size(), sent);
    // The second cancel finds the adapter cancelled.
    EXPECT_EQ(std::count(peer.logLines.begin(), peer.logLines.end(), "[XBL1]:Loader cancel requested"), 2);
    // Two cancels were requested, yet the adapter is cancelled once.
    EXPECT_EQ(std::count(peer.logLines.begin(), peer.logLines.end(), "[XBL1]:Loader canceled"), 1);
}

} // namespace
