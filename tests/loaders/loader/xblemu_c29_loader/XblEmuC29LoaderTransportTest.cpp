/*
 * Drives an XblEmuC29Loader against a scripted kernel and checks the units it sends, the reports
 * it makes and how long it waits for replies. The smaller tests use Peer, whose default kernel
 * confirms parameter messages and answers the ping; the last one uses ModelPeer, whose kernel
 * model carries whole jobs. A test configures the loader, sets the script, calls start() and then
 * lets run(), settle() or runDry() do the work. The script sees a sent unit with its index and
 * returns an Answer, or nullopt to leave the unit to the default kernel.
 */
#include "XblEmuC29TestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace emuc29_transport_test {

using namespace emuc29test;
using testing::ElementsAre;

// A loader on the scripted kernel with the mailbox [0x20000000, 256] and `members` in its settings.
void configurePeer(Peer& peer, const std::string& members = "")
{
    // 536870912 is 0x20000000. The comma is added only when there are extra members, so the
    // settings stay valid JSON without them.
    c29test::configure(*peer.loader, Regions::None,
                       R"("emubuf":[536870912,256])" + (members.empty() ? "" : "," + members));
}

TEST(XblEmuC29LoaderSetUp, MailboxModeAndProtocolInOrderThenThePing)
{
    const struct
    {
        // With no members the loader must still send a protocol message, and it then chooses
        // stepped.
        std::string members;
        std::string protocol;
    } cases[] = {{"", kSteppedText}, {R"("emuprotocol":"stepped")", kSteppedText},
                 {R"("emuprotocol":"continuous","loadnode":4)", kContinuousText}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.members);
        Peer peer;
        configurePeer(peer, c.members);
        peer.start();
        // start() itself must send nothing; the units go out once run() processes the queued work.
        EXPECT_TRUE(peer.sent.empty());
        peer.run();
        // Three parameter messages, the ping and the buffer query. The check is fatal because the
        // lines below index up to sent[4].
        ASSERT_EQ(peer.sent.size(), 5u);
        EXPECT_THAT(parameterTexts(peer), ElementsAre(kBufferText, kActiveText, c.protocol));
        // The parameter messages go to address 15 even when a load node is set.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(peer.sent[i].ta, 15u);
        EXPECT_EQ(peer.sent[3].words(), Words{0x3E});
        // The commands do follow the load node: loadnode 4 gives address 5, and no loadnode gives
        // address 1.
        EXPECT_EQ(peer.sent[3].ta, c.members.find("loadnode") != std::string::npos ? 5u : 1u);
        // This kernel answers nothing after the ping.
        EXPECT_EQ(peer.sent[4].words(), Words{0x24});
        EXPECT_THAT(peer.reports,
                    ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                                expected(3, 0, LoaderEvent::makeLinkError("No response to get program buf info."))));
    }
}

TEST(XblEmuC29LoaderSetUp, OneOrThreeBufferNumbersFailBeforeAnythingIsSent)
{
    // One, three and no numbers all give the same error, so it is the count that is checked and
    // not the values.
    for (const std::string buffer : {"[536870912]", "[1,2,3]", "[]"})
    {
        SCOPED_TRACE(buffer);
        Peer peer;
        c29test::configure(*peer.loader, Regions::None, R"("emubuf":)" + buffer);
        peer.start();
        peer.run();
        EXPECT_TRUE(peer.sent.empty());
        EXPECT_THAT(peer.reports,
                    ElementsAre(expected(3, 0, LoaderEvent::makeErrorOccurred("Emulator buffer not configured."))));
    }
}

TEST(XblEmuC29LoaderSetUp, RefusedOrFailedParameterNamesItsText)
{
    const std::string texts[] = {kBufferText, kActiveText, kSteppedText};
    for (std::size_t step = 0; step < 3; ++step)
    {
        // A refusal is the kernel's answer and a failed put is a transport error, yet the loader
        // must report both with the same event.
        for (const bool refused : {true, false})
        {
            SCOPED_TRACE(texts[step]);
            Peer peer;
            configurePeer(peer);
            peer.script = [&](const Sent&, std::size_t index) -> std::optional<Answer> {
                // Messages before the chosen step are confirmed by the default kernel. For step 1
                // the buffer message passes and the mode message fails, which makes two sent units
                // and an error that ends in kActiveText.
                if (index != step)
                    return std::nullopt;
                return refused ? Answer::refusal() : Answer::putFails(boost::asio::error::broken_pipe);
            };
            peer.start();
            peer.run();
            EXPECT_EQ(peer.sent.size(), step + 1);
            EXPECT_THAT(peer.reports, ElementsAre(expected(
                                          3, 0, LoaderEvent::makeErrorOccurred("Unable to set parameter: " + texts[step]))));
        }
    }
}

TEST(XblEmuC29LoaderCommands, NegativeAcknowledgeEndsTheRunWithoutTheHandler)
{
    Peer peer;
    configurePeer(peer);
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // The set-up messages must still be confirmed, or the run would end before its first
        // command.
        if (unit.isParameter())
            return std::nullopt;
        // The report takes 0x04 and 0x11 from the second and third words of this reply, although
        // the command in flight is the ping, 0x3E.
        return Answer::bytes(xbltest::wordBytes({0x7F, 0x04, 0x11}));
    };
    peer.start();
    peer.run();
    EXPECT_THAT(peer.reports, ElementsAre(expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x04, 0x11))));
    // The ping is not repeated after a negative acknowledge, whereas silence makes the loader send
    // it ten times.
    EXPECT_EQ(peer.commands().size(), 1u);
}

TEST(XblEmuC29LoaderCommands, UnitsThatAnswerNothingAreSkippedWithinTheSameDeadline)
{
    Peer peer;
    configurePeer(peer);
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        if (unit.isParameter() || unit.words() != Words{0x3E})
            return std::nullopt;
        Answer answer;
        // The empty unit, 0x40 and the ping's own code 0x3E must be passed over. 0x7E, which is
        // 0x3E plus 0x40, is the reply that ends the ping.
        answer.replies = {{}, xbltest::wordBytes({0x40}), xbltest::wordBytes({0x3E}), xbltest::wordBytes({0x7E})};
        return answer;
    };
    peer.start();
    peer.run();
    EXPECT_EQ(peer.commands().front(), Words{0x3E});
    EXPECT_EQ(peer.reports.front(), expected(1, 0, LoaderEvent::makeConnectionEstablished()));
    // The ping's four waits; the buffer query's follows.
    const auto& waits = peer.packets->indicationWaits();
    ASSERT_EQ(waits.size(), 5u);
    // A skipped unit must not start the time anew, so no wait may be longer than the one before;
    // equal waits are fine when units arrive within the same millisecond. The loop stops before
    // index 4, the query's wait, which has its own deadline.
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_LE(waits[i], waits[i - 1]);
    // The put has already used part of the 1000 ms, so the first wait may be shorter.
    EXPECT_LE(waits[0], 1000u);
}

TEST(XblEmuC29LoaderCommands, ThePingIsSentTenTimesThenFailsOnTheLink)
{
    Peer peer;
    configurePeer(peer);
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // A default Answer confirms the put but brings no reply, so the attempt ends when its wait
        // does.
        return unit.isParameter() ? std::nullopt : std::optional<Answer>(Answer());
    };
    peer.start();
    peer.run();
    EXPECT_EQ(peer.commands().size(), 10u);
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(
                    3, 0,
                    LoaderEvent::makeLinkError(
                        "No response to ping. The flasher was downloaded but did not answer within 10000 ms (10 "
                        "attempts, 1000 ms apart), so the device booted and accepted the download but the flasher did "
                        "not start or could not reply."))));
}

TEST(XblEmuC29LoaderCommands, InvalidPingReply)
{
    Peer peer;
    configurePeer(peer);
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // Unlike the 0x40 that is passed over in the skipping test, 0x41 counts as a reply to the
        // ping and fails the run as a wrong one.
        return unit.isParameter() ? std::nullopt : std::optional<Answer>(Answer::bytes(xbltest::wordBytes({0x41})));
    };
    peer.start();
    peer.run();
    EXPECT_THAT(peer.reports, ElementsAre(expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid ping response."))));
}

// The wait for the reply gets what is left of the command's time, at least 1 ms.
TEST(XblEmuC29LoaderCommands, APutThatTakesTheWholeTimeLeavesAOneMillisecondWait)
{
    Peer peer;
    configurePeer(peer);
    // Otherwise the peer would end the reply wait itself; here it has to stay pending.
    peer.endsWaitsAtOnce = false;
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        return unit.isParameter() ? std::nullopt : std::optional<Answer>(Answer::held());
    };
    peer.start();
    peer.settle();
    ASSERT_EQ(peer.packets->pendingRequests(), 1u);
    // The deadline runs on real time, so the test has to sleep through it. The put then uses the
    // full 1000 ms and leaves 0, which the loader raises to 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(peer.packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                                            PacketDataUnit::Ok, 1, 0)));
    peer.settle();
    // The three parameter messages add no entry here, because they finish with their put and wait
    // for no reply.
    ASSERT_EQ(peer.packets->indicationWaits().size(), 1u);
    EXPECT_EQ(peer.packets->indicationWaits().back(), 1u);
}

TEST(XblEmuC29LoaderCancel, DuringAReplyWaitNothingIsReported)
{
    Peer peer;
    configurePeer(peer);
    peer.endsWaitsAtOnce = false;
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        return unit.isParameter() ? std::nullopt : std::optional<Answer>(Answer());
    };
    peer.start();
    peer.settle();
    ASSERT_EQ(peer.packets->pendingIndications(), 1u);
    peer.loader->cancel();
    peer.runDry();
    // Not even the connection is reported, since that happens only after the ping's reply.
    EXPECT_TRUE(peer.reports.empty());
    // Nothing holds the io_context any more.
    peer.io.restart();
    // run_for() returns early when the work runs out and leaves the context stopped. A timer or
    // handler left behind by the loader would use up the 30 seconds and leave stopped() false. The
    // restart() before it is needed because a stopped context runs nothing.
    peer.io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(peer.io.stopped());
}

TEST(XblEmuC29LoaderCancel, DuringAParameterPutEndsAsCanceled)
{
    Peer peer;
    configurePeer(peer);
    peer.script = [](const Sent&, std::size_t index) -> std::optional<Answer> {
        // Index 1 is the mode message, so the buffer message has already been confirmed when the
        // cancel comes.
        return index == 1 ? std::optional<Answer>(Answer::held()) : std::nullopt;
    };
    peer.start();
    peer.settle();
    ASSERT_EQ(peer.packets->pendingRequests(), 1u);
    peer.loader->cancel();
    peer.runDry();
    // A cancelled put ends in state 2 with no event, where a put that fails by itself ends in
    // state 3 with the parameter's text.
    EXPECT_THAT(peer.reports, ElementsAre(expected(2, 0, LoaderEvent::makeNoEvent())));
    EXPECT_EQ(peer.finalReports(), 1);
}

// The job a cancel meets, on the kernel model.
enum class CancelJob
{
    App,         // an application job, its block inline
    AppBuffered, // the same, its block through the program buffer
    AppReset,    // the same with the final stage's reset
    Cp,          // code provisioning: certificate, data, verification, security configuration
};

void configureCancelJob(ModelPeer& peer, CancelJob job)
{
    if (job == CancelJob::Cp)
    {
        configureCodeProvisioning(peer);
        return;
    }
    configureModelPeer(peer, Regions::None, "", R"("sector_mask":[[true]])");
    // ModelData starts the model with 0 as the second argument. The non-zero value is the sole
    // difference from App, and it makes the block go through the buffer with its mode switches.
    if (job == CancelJob::AppBuffered)
        peer.model->setProgramBuffer(ModelData::kProgramBuffer, 0x0200);
    ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
    if (job == CancelJob::AppReset)
    {
        // This adds the 0x11 command that the reset case waits for.
        ASSERT_TRUE(peer.loader->setParameter("final-stage", "1"));
    }
}

bool isParameterText(const Sent& unit, const std::string& text)
{
    // The whole text has to match, so the active and passive messages, which differ only in their
    // value, are told apart.
    return unit.isParameter() && unit.text() == text;
}

bool startsWith(const Sent& unit, const Words& prefix)
{
    const Words words = unit.words();
    // The size check comes before std::equal, which would otherwise read past the end of a shorter
    // unit. The prefix {0x3D, 3} takes the commit but neither {0x3D, 7} nor a lone 0x3D.
    return !unit.isParameter() && words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

// A cancel in each step ends the job with the run state of that step: cancelled (2) in the adapter set-up, at
// a command's put, at a program block's mode switches, at the reset and at the final switch to passive; failed
// (3) at a payload chunk's mode switches and at a secure-provisioning command's put, where every error fails;
// and without any report while a command waits for its reply. Nothing is sent after the cancel.
TEST(XblEmuC29LoaderCancel, EachStepEndsWithTheRunStateOfItsStep)
{
    const auto canceled = LoaderEvent::makeNoEvent();
    // The occurrence separates units that look the same. Set-up already sends the active text
    // once, so a switch back to active after a block or chunk is the second match.
    const struct
    {
        const char* step;
        CancelJob job;
        std::function<bool(const Sent&)> meets;
        int occurrence;                             // the unit the cancel meets is the n-th that `meets` takes
        bool waitsForReply;                         // the cancel meets the wait for the unit's reply, not its put
        std::optional<std::pair<int, boost::shared_ptr<LoaderEvent>>> end; // none: no final report
    } cases[] = {
        {"set-up message", CancelJob::App, [](const Sent& u) { return isParameterText(u, kBufferText); }, 1, false,
         std::pair(2, canceled)},
        {"ping put", CancelJob::App, [](const Sent& u) { return startsWith(u, {0x3E}); }, 1, false,
         std::pair(2, canceled)},
        {"chip ID put", CancelJob::App, [](const Sent& u) { return startsWith(u, {0x04}); }, 1, false,
         std::pair(2, canceled)},
        {"chip ID reply", CancelJob::App, [](const Sent& u) { return startsWith(u, {0x04}); }, 1, true, std::nullopt},
        {"inline block put", CancelJob::App, [](const Sent& u) { return startsWith(u, {0x23}); }, 1, false,
         std::pair(2, canceled)},
        {"block going passive", CancelJob::AppBuffered, [](const Sent& u) { return isParameterText(u, kPassiveText); },
         1, false, std::pair(2, canceled)},
        {"block going active", CancelJob::AppBuffered, [](const Sent& u) { return isParameterText(u, kActiveText); }, 2,
         false, std::pair(2, canceled)},
        {"buffered block put", CancelJob::AppBuffered, [](const Sent& u) { return startsWith(u, {0x25}); }, 1, false,
         std::pair(2, canceled)},
        {"commit put", CancelJob::App, [](const Sent& u) { return startsWith(u, {0x3D, 3}); }, 1, false,
         std::pair(2, canceled)},
        {"final passive", CancelJob::App, [](const Sent& u) { return isParameterText(u, kPassiveText); }, 1, false,
         std::pair(2, canceled)},
        {"reset put", CancelJob::AppReset, [](const Sent& u) { return startsWith(u, {0x11}); }, 1, false,
         std::pair(2, canceled)},
        {"chunk going passive", CancelJob::Cp, [](const Sent& u) { return isParameterText(u, kPassiveText); }, 1, false,
         std::pair(3, LoaderEvent::makeErrorOccurred("Unable to go passive for chunk loading."))},
        {"chunk going active", CancelJob::Cp, [](const Sent& u) { return isParameterText(u, kActiveText); }, 2, false,
         std::pair(3, LoaderEvent::makeErrorOccurred("Unable to return to active mode."))},
        {"certificate put", CancelJob::Cp, [](const Sent& u) { return startsWith(u, {0x3D, 6}); }, 1, false,
         std::pair(3, LoaderEvent::makeLinkError("No response to certificate processing."))},
        {"data put", CancelJob::Cp, [](const Sent& u) { return startsWith(u, {0x3D, 7}); }, 2, false,
         std::pair(3, LoaderEvent::makeLinkError("No response to data programming."))},
        {"verification put", CancelJob::Cp, [](const Sent& u) { return startsWith(u, {0x3D, 8}); }, 1, false,
         std::pair(3, LoaderEvent::makeLinkError("No response to verification."))},
        {"security configuration put", CancelJob::Cp, [](const Sent& u) { return startsWith(u, {0x3D, 9}); }, 1, false,
         std::pair(3, LoaderEvent::makeLinkError("No response to security configuration programming."))},
        {"certificate reply", CancelJob::Cp, [](const Sent& u) { return startsWith(u, {0x3D, 6}); }, 1, true,
         std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.step);
        ModelPeer peer;
        configureCancelJob(peer, c.job);
        int seen = 0;
        std::optional<std::size_t> met;
        peer.script = [&](const Sent& unit, std::size_t index) -> std::optional<Answer> {
            // The order of the tests matters: seen grows only for units that match, and not after
            // the step was met. With occurrence 2 the first match gives 1 and goes to the model,
            // and the second gives 2 and is held.
            if (met || !c.meets(unit) || ++seen < c.occurrence)
                return std::nullopt;
            met = index;
            // A reply wait stays pending: the put is confirmed and nothing answers.
            return c.waitsForReply ? Answer() : Answer::held();
        };
        // For a reply step the wait must stay open until the cancel, so the peer may not end it.
        peer.endsWaitsAtOnce = !c.waitsForReply;
        peer.start();
        // Stops as soon as the step is really pending. Having met the unit is not enough for a
        // reply step, because its put must be confirmed before the loader waits. A finished job
        // also stops the run, so a missed step cannot hang the test.
        peer.run([&] {
            return peer.finished() ||
                   (met && (c.waitsForReply ? peer.packets->pendingIndications() > 0 : peer.packets->pendingRequests() > 0));
        });
        // Going on without met would dereference an empty optional below. The failure is recorded
        // and the remaining cases still run.
        if (!met || peer.finished())
        {
            ADD_FAILURE() << "the job did not wait in the step";
            continue;
        }
        peer.loader->cancel();
        peer.runDry();
        // met is the index of the unit in sent, so index plus one is the count at the moment of
        // the cancel.
        EXPECT_EQ(peer.sent.size(), *met + 1) << "a unit went out after the cancel";
        if (!c.end)
        {
            EXPECT_EQ(peer.finalReports(), 0);
            continue;
        }
        // This has to come before reports.back(), which is undefined on an empty vector.
        if (peer.finalReports() != 1)
        {
            ADD_FAILURE() << peer.finalReports() << " final reports";
            continue;
        }
        // Reports of the running job may come first, so only the last is compared. Its progress is
        // left out, as it depends on how far the job got.
        const xbltest::Report& last = peer.reports.back();
        EXPECT_EQ(last.state, c.end->first);
        EXPECT_EQ(last.type, c.end->second->type);
        EXPECT_EQ(last.data, c.end->second->data);
    }
}

} // namespace emuc29_transport_test
