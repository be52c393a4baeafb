// The simulator's answer to each request: its reply words and its reports, then whether it serves on.
#include "loaders/loader/xbl_tester/XblTesterRig.h"

#include <boost/asio/error.hpp>

using namespace xbltester;

namespace {

// The request's first word is its code. Each listed event is expected as a running report with
// progress 0.
struct ReplyCase
{
    const char* name;
    Words request;
    Words reply;
    std::vector<boost::shared_ptr<LoaderEvent>> events;
};

TEST(XblTesterReplies, EachRequestGetsItsReplyAndReportsAndServingGoesOn)
{
    // A positive reply starts with the request code plus 0x40, so 0x21 is answered by 0x61. A
    // refusal is 0x7F, the request code and a reason. Erase masks come low word first: 0x0005
    // selects sectors 0 and 2, and bit 0 of the second word is sector 16. More than four mask
    // words are refused even if the extra ones are zero, and a program request without its full
    // address is refused too.
    const std::vector<ReplyCase> cases = {
        {"ping", {0x3E}, {0x7E}, {E::makeConnectionEstablished()}},
        {"challenge", {0x02}, {0x42, 0x0000, 0x0001, 0x0002, 0x0003}, {}},
        {"key", {0x03, 0x1122, 0x3344, 0x5566, 0x7788}, {0x43, 0x0000}, {E::makeAccessAuthorized()}},
        {"chip id", {0x04}, {0x44, 0x0000, 0x0000}, {E::makeTargetIdentified("0x0", "0")}},
        {"flash api", {0x20}, {0x60, 0x0100}, {E::makeFlashApiIdentified("1.0")}},
        {"long program size", {0x26}, {0x66, 0x0082}, {}},
        {"erase sectors 0 and 2", {0x21, 0x0005, 0x0000}, {0x61, 0x0000}, {E::makeSomeFlashErased({"S0", "S2"})}},
        {"erase without mask", {0x21}, {0x61, 0x0000}, {E::makeSomeFlashErased({})}},
        // Bits above the chip's sectors have no tag; bit 63 comes from the fourth mask word.
        {"erase four mask words", {0x21, 0x0020, 0x0001, 0x0000, 0x8000}, {0x61, 0x0000},
         {E::makeSomeFlashErased({"S5", "?", "?"})}},
        {"erase five mask words", {0x21, 1, 0, 0, 0, 0}, {0x7F, 0x0021, 0x0015}, {}},
        {"erase six mask words", {0x21, 1, 0, 0, 0, 0, 0}, {0x7F, 0x0021, 0x0015}, {}},
        {"program two words", {0x23, 0x0000}, {0x7F, 0x0023, 0x0013}, {}},
        {"program code alone", {0x23}, {0x7F, 0x0023, 0x0013}, {}},
        {"run step alone", {0x11}, {0x51, 0x0000}, {}},
        {"run step verify", {0x11, 0x0002}, {0x51, 0x0002, 0x0000}, {E::makeImageVerified()}},
        {"run step other", {0x11, 0x0007}, {0x51, 0x0007}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case has its own simulator and sends no ping first, so each request is answered as
        // the very first one of a session.
        TesterRig rig;
        rig.configure();
        rig.start();
        EXPECT_TRUE(rig.reports.empty());
        const auto reply = rig.send(c.request);
        // An ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.reply);
        std::vector<Report> expected;
        for (const auto& event : c.events)
            expected.push_back(report(1, 0.0, event));
        EXPECT_EQ(rig.reports, expected);
        EXPECT_TRUE(rig.waiting());
    }
}

TEST(XblTesterReplies, UntaggedSectorsAreNamedWithAQuestionMark)
{
    TesterRig rig;
    // The chip has no flash sectors, but the mask is still followed: bits 0 and 2 give two
    // question marks, not an empty list.
    rig.configure("", {}, false);
    rig.start();
    EXPECT_EQ(rig.send({0x21, 0x0005, 0x0000}), (Words{0x61, 0x0000}));
    EXPECT_EQ(rig.reports, (std::vector<Report>{report(1, 0.0, E::makeSomeFlashErased({"?", "?"}))}));
}

TEST(XblTesterReplies, RepliesGoFromTheOwnAddressToAddressZero)
{
    // The own address is one above loadnode, so 2 gives 3, and without the setting it is 1.
    for (const auto& [settings, own] : std::vector<std::pair<std::string, unsigned>>{{"", 1}, {R"("loadnode":2)", 3}})
    {
        SCOPED_TRACE(settings);
        TesterRig rig;
        rig.configure(settings);
        rig.start();
        // A ping, a size query and a program request that is refused: refusals must carry the same
        // addresses as positive replies.
        for (const Words& request : {Words{0x3E}, Words{0x26}, Words{0x23, 0x0000}})
        {
            ASSERT_TRUE(rig.send(request).has_value());
            EXPECT_EQ(rig.lastReply->mType, PacketDataUnit::Request);
            EXPECT_EQ(rig.lastReply->mSA, own);
            EXPECT_EQ(rig.lastReply->mTA, 0u);
        }
    }
}

TEST(XblTesterReplies, UnknownCommandEndsServingWithoutReply)
{
    // The code is printed in lower-case hexadecimal without leading zeros, and zero appears as a
    // plain 0 without the 0x prefix.
    for (const auto& [code, text] : std::vector<std::pair<std::uint16_t, std::string>>{
             {0x01, "Unknown command: 0x1"},
             {0x10, "Unknown command: 0x10"},
             {0x50, "Unknown command: 0x50"},
             {0x00, "Unknown command: 0"},
             {0xABCD, "Unknown command: 0xabcd"}})
    {
        SCOPED_TRACE(text);
        TesterRig rig;
        rig.configure();
        rig.start();
        // The ping shows that the simulator was serving before the unknown code stopped it, and it
        // accounts for the first of the two reports counted below.
        EXPECT_EQ(rig.send({0x3E}), (Words{0x7E}));
        EXPECT_FALSE(rig.send({code, 0x0001, 0x0002}).has_value());
        EXPECT_EQ(rig.reports.back(), report(3, 0.0, E::makeErrorOccurred(text)));
        EXPECT_EQ(rig.reports.size(), 2u);
        EXPECT_FALSE(rig.waiting());
    }
}

TEST(XblTesterReplies, ResetRunStepLaunchesWithoutReplyAndEndsServing)
{
    TesterRig rig;
    rig.configure();
    rig.start();
    // Run step 1 is the one that ends the session. The launch is reported with state 0 and
    // progress 1.0 although nothing was programmed.
    EXPECT_FALSE(rig.send({0x11, 0x0001}).has_value());
    EXPECT_EQ(rig.reports, (std::vector<Report>{report(0, 1.0, E::makeApplicationLaunched())}));
    EXPECT_FALSE(rig.waiting());
}

TEST(XblTesterReplies, UnitWithoutDataEndsServingSilently)
{
    TesterRig rig;
    rig.configure();
    rig.start();
    // An empty unit has not even a code word. It ends serving with no reply and no error report,
    // unlike an unknown code.
    EXPECT_FALSE(rig.sendBytes({}).has_value());
    EXPECT_TRUE(rig.reports.empty());
    EXPECT_FALSE(rig.waiting());
}

TEST(XblTesterReplies, CancelWhileWaitingEndsServingWithoutReport)
{
    TesterRig rig;
    rig.configure();
    rig.start();
    ASSERT_TRUE(rig.waiting());
    rig.tester->cancel();
    rig.settle();
    EXPECT_FALSE(rig.waiting());
    EXPECT_TRUE(rig.reports.empty());
    // Counted before the rig is destroyed, since its destructor cancels the simulator once more.
    EXPECT_EQ(rig.packets->cancelCalls(), 1);
}

TEST(XblTesterReplies, FailedWaitEndsServingWithoutReport)
{
    for (const boost::system::error_code code : {boost::system::error_code(boost::asio::error::timed_out),
                                                 boost::system::error_code(boost::asio::error::eof),
                                                 boost::system::error_code(boost::asio::error::broken_pipe)})
    {
        SCOPED_TRACE(code.message());
        TesterRig rig;
        rig.configure();
        rig.start();
        // The wait completes with an error and no unit. Timeout, end of stream and broken pipe are
        // handled alike: the simulator starts no further wait and reports nothing.
        ASSERT_TRUE(rig.packets->indicate(code, {}));
        rig.settle();
        EXPECT_FALSE(rig.waiting());
        EXPECT_TRUE(rig.reports.empty());
    }
}

TEST(XblTesterReplies, FailedReplyServesOnAbortedReplyStops)
{
    TesterRig rig;
    rig.configure();
    rig.start();
    // The unit is handed over directly because the rig's send would confirm the reply as
    // successful, and this test needs the reply to fail.
    rig.packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, wordBytes({0x3E}), 1, 0));
    rig.settle();
    ASSERT_EQ(rig.packets->pendingRequests(), 1u);
    // An ordinary send error costs only this reply; the simulator goes back to waiting for the
    // next request.
    rig.packets->confirm(boost::asio::error::broken_pipe, {});
    rig.settle();
    EXPECT_TRUE(rig.waiting());

    rig.packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, wordBytes({0x26}), 1, 0));
    rig.settle();
    ASSERT_EQ(rig.packets->pendingRequests(), 1u);
    // An aborted send is treated as a stop, so no new wait follows.
    rig.packets->confirm(boost::asio::error::operation_aborted, {});
    rig.settle();
    EXPECT_FALSE(rig.waiting());
    // The ping's report stands although its reply failed, and the program-size request adds none.
    EXPECT_EQ(rig.reports, (std::vector<Report>{report(1, 0.0, E::makeConnectionEstablished())}));
}

} // namespace
