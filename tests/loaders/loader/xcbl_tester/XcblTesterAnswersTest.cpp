// The simulator's answer to each request in each state of the device, over the real network layer.
#include "loaders/loader/xcbl_tester/XcblTesterRig.h"

#include <boost/asio/error.hpp>
#include <gmock/gmock.h>

#include <sstream>

using namespace xcbltester;

namespace {

// These tests send requests to the simulated device and compare everything it sends back, along
// with whether it goes on serving. Most of the protocol is covered by a table: each scenario gets
// a new rig, is configured, started and if asked unlocked, and then runs its steps in order. The
// device keeps its session, lock, download and block counter between steps, so the answer to a
// step depends on those before it. The remaining tests cover what a table of answers cannot show:
// restarts, console output, and the ways in which serving ends with or without a report.
struct Step
{
    Bytes request;
    // Every answer the request gets, in order; none for a suppressed answer.
    std::vector<Bytes> answers;
};

// The steps share one device, so adding, removing or moving one can change the answers expected
// from all later ones.
struct Scenario
{
    const char* name;
    // Programming session and unlocked before the steps.
    bool unlocked;
    std::vector<Step> steps;
};

// The key is appended as it is, whatever its length.
Bytes keyRequest(const Bytes& key)
{
    Bytes request{0x27, 0x02};
    request.insert(request.end(), key.begin(), key.end());
    return request;
}

// The head is taken by value, so the caller's bytes stay as they were and a braced list can be
// passed directly.
Bytes withData(Bytes head, std::size_t count, unsigned char value = 0x00)
{
    head.insert(head.end(), count, value);
    return head;
}

// After 34 00 44 come four bytes of address, 00 08 00 00, and four of size, 00 00 01 00: 0x100
// bytes at 0x80000.
const Bytes kDownload{0x34, 0x00, 0x44, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};

// The size goes out with its highest byte first, so downloadOf(0x100) yields the same bytes as
// kDownload. The address is fixed.
Bytes downloadOf(std::uint32_t size)
{
    return {0x34, 0x00, 0x44, 0x00, 0x08, 0x00, 0x00, static_cast<unsigned char>(size >> 24),
            static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 8),
            static_cast<unsigned char>(size)};
}

// In the session requests the top bit of the second byte asks for no positive answer: 82 is
// session 02 served silently. A refusal is sent all the same, as 85 shows, which is the
// unsupported session 05 with that bit set. A wrong key blocks security access even across a new
// session request, while a session change locks an unlocked device and discards a seed already
// handed out. A reset, in contrast, returns to the default session but leaves the device unlocked.
std::vector<Scenario> scenarios()
{
    // The parentheses matter: they make eight bytes of 11, where braces would make the two bytes
    // 08 and 11.
    const Bytes wrongKey(8, 0x11);
    // The seed is fixed, so the matching key can be worked out before any device has been asked
    // for it.
    const Bytes rightKey = xteaResponse(seed());
    Bytes seedAnswer{0x67, 0x01};
    seedAnswer.insert(seedAnswer.end(), XcblDevice::kSeed.begin(), XcblDevice::kSeed.end());
    // A device that is already unlocked answers a seed request with eight zero bytes instead of
    // its seed.
    const Bytes zeroSeed = withData({0x67, 0x01}, 8);

    // These blocks carry no data, so 256 of them can follow one download without filling its 0x100
    // bytes. Only the counter is under test.
    std::vector<Step> allCounters{{kDownload, {{0x74, 0x20, 0x04, 0x00}}}};
    // The counter is wider than a byte so that the loop can reach 0x100 and end. The cast below
    // turns that last value into 00, the step after FF.
    for (unsigned counter = 1; counter <= 0x100; ++counter)
    {
        const auto c = static_cast<unsigned char>(counter);
        allCounters.push_back({{0x36, c}, {{0x76, c}}});
    }

    // The download scenarios tie counters, sizes and checksums together. In "block counters" the
    // blocks hold 4 and FC bytes, together the 0x100 announced; had the repeated block been taken
    // again, the total would be 4 too high. In "overflowing block" six bytes meet a size of 4, so
    // two pairs are stored, the third is refused, and 84 C0 is the CRC of four zero bytes. The
    // checksum is a CRC-16 that starts at FFFF, which is why a download of size 0 ends with FF FF.
    return {
        {"session control",
         false,
         {{{0x10}, {{0x7F, 0x10, 0x13}}},
          {{0x10, 0x05}, {{0x7F, 0x10, 0x12}}},
          {{0x10, 0x00}, {{0x7F, 0x10, 0x12}}},
          {{0x10, 0x85}, {{0x7F, 0x10, 0x12}}},
          {{0x10, 0x01}, {{0x50, 0x01, 0x00, 0x19, 0x01, 0xF4}}},
          {{0x10, 0x03, 0xAA}, {{0x50, 0x03, 0x00, 0x19, 0x01, 0xF4}}},
          {{0x10, 0x02}, {{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}}},
          // Suppressed: nothing is sent and the next request is served, in the programming session.
          {{0x10, 0x82}, {}},
          {{0x27, 0x01}, {seedAnswer}}}},
        {"security access in the default session",
         false,
         {{{0x27, 0x01}, {{0x7F, 0x27, 0x22}}}, {keyRequest(rightKey), {{0x7F, 0x27, 0x22}}}}},
        {"security access refusals",
         false,
         {{{0x27}, {{0x7F, 0x27, 0x13}}},
          {{0x10, 0x02}, {{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}}},
          {keyRequest(rightKey), {{0x7F, 0x27, 0x24}}},
          {{0x27, 0x03}, {{0x7F, 0x27, 0x12}}},
          {{0x27, 0x81}, {{0x7F, 0x27, 0x12}}},
          {{0x27, 0x01}, {seedAnswer}},
          {{0x27, 0x02, 1, 2, 3, 4, 5, 6, 7}, {{0x7F, 0x27, 0x13}}},
          {keyRequest(rightKey), {{0x67, 0x02}}}}},
        {"one wrong key blocks security access",
         false,
         {{{0x10, 0x02}, {{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}}},
          {{0x27, 0x01}, {seedAnswer}},
          {keyRequest(wrongKey), {{0x7F, 0x27, 0x35}}},
          {keyRequest(rightKey), {{0x7F, 0x27, 0x36}}},
          {{0x10, 0x02}, {{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}}},
          {{0x27, 0x01}, {{0x7F, 0x27, 0x36}}},
          {kDownload, {{0x7F, 0x34, 0x33}}}}},
        {"seed while unlocked", true, {{{0x27, 0x01}, {zeroSeed}}, {keyRequest(wrongKey), {{0x7F, 0x27, 0x35}}}}},
        {"session change locks",
         true,
         {{{0x10, 0x03}, {{0x50, 0x03, 0x00, 0x19, 0x01, 0xF4}}},
          {{0x27, 0x01}, {seedAnswer}},
          {{0x10, 0x02}, {{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}}},
          {keyRequest(rightKey), {{0x7F, 0x27, 0x24}}}}},
        {"verify routine",
         false,
         {{{0x31, 0x01, 0x03, 0x04}, {{0x71, 0x01, 0x03, 0x04, 0x22, 0xFF}}},
          {{0x31, 0x03, 0x03, 0x04}, {{0x7F, 0x31, 0x21}}},
          {{0x31, 0x03, 0x03, 0x04}, {{0x7F, 0x31, 0x21}}},
          {{0x31, 0x03, 0x03, 0x04}, {{0x71, 0x03, 0x03, 0x04, 0x20, 0x02}}},
          {{0x31, 0x03, 0x03, 0x04}, {{0x71, 0x03, 0x03, 0x04, 0x20, 0x02}}},
          {{0x31, 0x02, 0x03, 0x04}, {{0x7F, 0x31, 0x12}}},
          {{0x31, 0x01, 0x12, 0x34}, {{0x7F, 0x31, 0x31}}},
          {{0x31, 0x01, 0x03}, {{0x7F, 0x31, 0x13}}}}},
        {"erase refused while locked",
         false,
         {{{0x31, 0x01, 0xFF, 0x00, 0x01}, {{0x7F, 0x31, 0x33}}}, {{0x31, 0x01, 0xFF, 0x00}, {{0x7F, 0x31, 0x13}}}}},
        {"erase",
         true,
         {{{0x31, 0x01, 0xFF, 0x00, 0x01}, {{0x7F, 0x31, 0x78}, {0x71, 0x01, 0xFF, 0x00, 0x10}}},
          {{0x10, 0x03}, {{0x50, 0x03, 0x00, 0x19, 0x01, 0xF4}}},
          {{0x31, 0x01, 0xFF, 0x00, 0x01}, {{0x7F, 0x31, 0x33}}}}},
        {"erase outside the programming session",
         false,
         {{{0x10, 0x03}, {{0x50, 0x03, 0x00, 0x19, 0x01, 0xF4}}},
          {{0x27, 0x01}, {seedAnswer}},
          {keyRequest(rightKey), {{0x67, 0x02}}},
          {{0x31, 0x01, 0xFF, 0x00, 0x01}, {{0x7F, 0x31, 0x22}}},
          {kDownload, {{0x7F, 0x34, 0x22}}},
          {{0x11, 0x01}, {{0x7F, 0x11, 0x22}}}}},
        {"download",
         true,
         {{{0x34}, {{0x7F, 0x34, 0x13}}},
          {{0x34, 0x00}, {{0x7F, 0x34, 0x13}}},
          {{0x34, 0x00, 0x44, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01}, {{0x7F, 0x34, 0x13}}},
          {kDownload, {{0x74, 0x20, 0x04, 0x00}}},
          {kDownload, {{0x7F, 0x34, 0x22}}},
          {{0x37}, {{0x7F, 0x37, 0x24}}}}},
        {"download refused while locked", false, {{kDownload, {{0x7F, 0x34, 0x33}}}}},
        {"counters run from 1 to FF, then 00", true, allCounters},
        {"block counters",
         true,
         {{{0x36, 0x01}, {{0x7F, 0x36, 0x24}}},
          {kDownload, {{0x74, 0x20, 0x04, 0x00}}},
          {{0x36}, {{0x7F, 0x36, 0x13}}},
          {{0x36, 0x02, 0x00, 0x00}, {{0x7F, 0x36, 0x73}}},
          // A repeated block before the first one: counter 0 is the last one accepted.
          {{0x36, 0x00, 0x00, 0x00}, {{0x76, 0x00}}},
          {{0x36, 0x01, 0x00}, {{0x7F, 0x36, 0x71}}},
          {withData({0x36, 0x01}, 4), {{0x76, 0x01}}},
          // Repeated: not taken again, so the exit after 0x100 bytes in all still matches.
          {withData({0x36, 0x01}, 4), {{0x76, 0x01}}},
          {withData({0x36, 0x02}, 0xFC), {{0x76, 0x02}}},
          {{0x37}, {{0x77, 0x41, 0xE8}}}}},
        {"overflowing block",
         true,
         {{downloadOf(4), {{0x74, 0x20, 0x04, 0x00}}},
          {{0x36, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {{0x7F, 0x36, 0x24}}},
          // The pairs that fit were taken: the exit succeeds with their CRC.
          {{0x37}, {{0x77, 0x84, 0xC0}}}}},
        {"exit CRCs",
         true,
         {{downloadOf(2), {{0x74, 0x20, 0x04, 0x00}}},
          {{0x36, 0x01, 0x00, 0x00}, {{0x76, 0x01}}},
          {{0x37}, {{0x77, 0x1D, 0x0F}}},
          {{0x37}, {{0x7F, 0x37, 0x24}}},
          {downloadOf(8), {{0x74, 0x20, 0x04, 0x00}}},
          {{0x36, 0x01, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}, {{0x76, 0x01}}},
          {{0x37}, {{0x77, 0xA1, 0x2B}}},
          {downloadOf(0), {{0x74, 0x20, 0x04, 0x00}}},
          {{0x37}, {{0x77, 0xFF, 0xFF}}}}},
        {"session change ends the download",
         true,
         {{kDownload, {{0x74, 0x20, 0x04, 0x00}}},
          {{0x10, 0x82}, {}},
          {{0x36, 0x01, 0x00, 0x00}, {{0x7F, 0x36, 0x24}}}}},
        {"reset",
         false,
         {{{0x11}, {{0x7F, 0x11, 0x13}}},
          {{0x11, 0x01}, {{0x7F, 0x11, 0x33}}},
          {{0x10, 0x02}, {{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}}},
          {{0x27, 0x01}, {seedAnswer}},
          {keyRequest(rightKey), {{0x67, 0x02}}},
          {{0x11, 0x03}, {{0x51, 0x03}}},
          // Back in the default session, still unlocked.
          {{0x11, 0x01}, {{0x7F, 0x11, 0x22}}}}},
        {"fixed answers",
         false,
         {{{0x22, 0xF1, 0x90}, {{0x7F, 0x22, 0x31}}},
          {{0x22, 0xF1}, {{0x7F, 0x22, 0x13}}},
          {{0x35, 0x00, 0x44}, {{0x7F, 0x35, 0x33}}},
          {{0x3E}, {{0x7E}}},
          {{0x3E, 0x80, 0x01}, {{0x7E}}}}},
    };
}

TEST(XcblTesterAnswers, EachRequestGetsItsAnswersAndServingGoesOn)
{
    for (const auto& scenario : scenarios())
    {
        SCOPED_TRACE(scenario.name);
        // A new rig for each scenario, because a block after a wrong key or an open download would
        // otherwise leak into the next one.
        TesterRig rig;
        rig.configure(accessJson("DefaultTargetAccess"));
        rig.start();
        if (scenario.unlocked)
            rig.unlock();
        for (std::size_t i = 0; i < scenario.steps.size(); ++i)
        {
            SCOPED_TRACE(i);
            // Compares the complete list, so a missing, extra or reordered answer fails, and an
            // empty list demands silence.
            EXPECT_EQ(rig.exchange(scenario.steps[i].request), scenario.steps[i].answers);
            // A device that has stopped serving would fail each later step as well, so this ends
            // the whole test, whereas a wrong answer lets the steps go on.
            ASSERT_TRUE(rig.waiting());
        }
        // Refused requests are part of normal serving and must not produce a report.
        EXPECT_TRUE(rig.reports.empty());
    }
}

TEST(XcblTesterAnswers, WrongKeyBlocksUntilTheNextStart)
{
    TesterRig rig;
    rig.configure(accessJson("DefaultTargetAccess"));
    rig.start();
    ASSERT_EQ(rig.answer({0x10, 0x02}).size(), 6u);
    ASSERT_EQ(rig.answer({0x27, 0x01}).size(), 10u);
    ASSERT_EQ(rig.answer(keyRequest(Bytes(8, 0x11))), (Bytes{0x7F, 0x27, 0x35}));
    // Shows that the block is in force before the restart; without this the unlock at the end
    // would prove nothing.
    ASSERT_EQ(rig.answer({0x27, 0x01}), (Bytes{0x7F, 0x27, 0x36}));
    rig.tester->cancel();
    // Lets the cancelled wait finish, so that the old run is over before its adapter is replaced.
    rig.settle();
    ASSERT_FALSE(rig.waiting());

    // A fresh adapter, as the engine gives a new job's run.
    auto scripted = boost::make_shared<ScriptedPacketAdapter>(rig.io, false);
    // The plain pointer has to be taken before the move below, which leaves the shared pointer
    // empty. The rig needs it to feed and inspect the new adapter.
    rig.packets = scripted.get();
    std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(std::move(scripted));
    rig.tester->setAdapter(net);
    rig.start();
    // This is the actual check: it needs security access, which was still refused with 36 before
    // the cancel.
    rig.unlock();
}

TEST(XcblTesterAnswers, WithoutATargetAccessModuleEveryKeyIsInvalid)
{
    TesterRig rig;
    // No target access is configured, yet the device still hands out its seed; only the key is
    // bound to fail.
    rig.configure();
    rig.start();
    ASSERT_EQ(rig.answer({0x10, 0x02}).size(), 6u);
    ASSERT_EQ(rig.answer({0x27, 0x01}).size(), 10u);
    // This is the key that unlocks a device with the module configured, so the refusal comes from
    // the missing module.
    EXPECT_EQ(rig.answer(keyRequest(xteaResponse(seed()))), (Bytes{0x7F, 0x27, 0x35}));
    // The reason is now 36 and not 35: the first failed key has already blocked security access,
    // so this one is not judged at all.
    EXPECT_EQ(rig.answer(keyRequest(Bytes(8, 0x00))), (Bytes{0x7F, 0x27, 0x36}));
}

TEST(XcblTesterAnswers, SeedIsFixedAndNotZero)
{
    // A zero seed is the answer of an unlocked device, so a locked one must be distinguishable
    // from it.
    EXPECT_NE(seed(), Bytes(8, 0));
    TesterRig rig;
    rig.configure(accessJson("DefaultTargetAccess"));
    rig.start();
    ASSERT_EQ(rig.answer({0x10, 0x02}).size(), 6u);
    Bytes want{0x67, 0x01};
    want.insert(want.end(), XcblDevice::kSeed.begin(), XcblDevice::kSeed.end());
    EXPECT_EQ(rig.answer({0x27, 0x01}), want);
    // Asking again is allowed and gives the same seed, not a new one.
    EXPECT_EQ(rig.answer({0x27, 0x01}), want);
}

TEST(XcblTesterAnswers, TransferLineGoesToStandardErrorOncePerDownload)
{
    TesterRig rig;
    rig.configure(accessJson("DefaultTargetAccess"));
    rig.start();
    rig.unlock();
    // Capturing begins after the unlock, so only output of the two download requests is collected.
    // Standard output is captured as well to show that the line does not appear there.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig.answer(kDownload), (Bytes{0x74, 0x20, 0x04, 0x00}));
    // Refused because a download is already open, and a refused request must not print a second
    // line.
    EXPECT_EQ(rig.answer(kDownload), (Bytes{0x7F, 0x34, 0x22}));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, testing::HasSubstr("Transfer started at address: 0x80000 of length: 0x100\n"));
    // The first and last occurrence coincide, so there is just one. With no occurrence both
    // searches would also agree, which is why the text is looked for first.
    EXPECT_EQ(err.find("Transfer started"), err.rfind("Transfer started"));
}

TEST(XcblTesterAnswers, EndsOfServing)
{
    struct Case
    {
        const char* name;
        Bytes request;
        Report report;
    };
    // The number is written in lower-case hex, and zero comes without 0x, just as a C++ stream
    // prints it with hex and showbase. An empty request has no service byte to name and is
    // reported as a link error instead.
    const Case cases[] = {
        {"unknown service", {0x55, 0x01}, report(3, E::makeErrorOccurred("Unknown command: 0x55"))},
        {"unknown service 0", {0x00}, report(3, E::makeErrorOccurred("Unknown command: 0"))},
        {"unknown service FF", {0xFF}, report(3, E::makeErrorOccurred("Unknown command: 0xff"))},
        {"empty request", {}, report(3, E::makeLinkError("Zero length message received."))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TesterRig rig;
        rig.configure();
        rig.start();
        // Proves that the device is serving, so that the stop below can be put down to the request
        // under test.
        EXPECT_EQ(rig.answer({0x3E, 0x00}), (Bytes{0x7E}));
        EXPECT_TRUE(rig.exchange(c.request).empty());
        // Comparing the whole list also rules out a second report.
        EXPECT_EQ(rig.reports, (std::vector<Report>{c.report}));
        EXPECT_FALSE(rig.waiting());
    }
}

TEST(XcblTesterAnswers, UnconfirmedAnswerEndsServing)
{
    // The plain answer and the pending answer of the erase routine alike.
    for (const bool erase : {false, true})
    {
        SCOPED_TRACE(erase);
        for (const bool aborted : {false, true})
        {
            SCOPED_TRACE(aborted);
            TesterRig rig;
            rig.configure(accessJson("DefaultTargetAccess"));
            rig.start();
            if (erase)
                rig.unlock();
            const Bytes request = erase ? Bytes{0x31, 0x01, 0xFF, 0x00, 0x01} : Bytes{0x3E, 0x00};
            // The request is fed in directly, not through the rig's exchange, so that the
            // confirmation of the answer stays in the test's hands.
            rig.packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, request, 0, 1));
            rig.settle();
            // The answer is on its way but unconfirmed, the state from which both outcomes start.
            ASSERT_EQ(rig.packets->pendingRequests(), 1u);
            // An aborted put means that the run was cancelled, which ends quietly. A confirmation
            // with an error result is a fault of the link and has to be reported.
            if (aborted)
                rig.packets->confirm(boost::asio::error::operation_aborted, {});
            else
                rig.packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                                           PacketDataUnit::Error, 1, 0));
            rig.settle();
            EXPECT_FALSE(rig.waiting());
            // For the erase this shows that the final 71 answer is not sent once its pending
            // answer has failed.
            EXPECT_EQ(rig.packets->pendingRequests(), 0u);
            if (aborted)
                EXPECT_TRUE(rig.reports.empty());
            else
                EXPECT_EQ(rig.reports, (std::vector<Report>{report(3, E::makeLinkError("Transmission error."))}));
        }
    }
}

TEST(XcblTesterAnswers, FailedWaitEndsServingWithoutReport)
{
    // The three codes are treated alike: a time-out or a closed connection ends serving as quietly
    // as a cancel does.
    for (const boost::system::error_code code : {boost::system::error_code(boost::asio::error::timed_out),
                                                 boost::system::error_code(boost::asio::error::operation_aborted),
                                                 boost::system::error_code(boost::asio::error::eof)})
    {
        SCOPED_TRACE(code.message());
        TesterRig rig;
        rig.configure();
        rig.start();
        ASSERT_TRUE(rig.packets->indicate(code, {}));
        rig.settle();
        EXPECT_FALSE(rig.waiting());
        // Unlike a failed answer, a failed wait leaves no report behind.
        EXPECT_TRUE(rig.reports.empty());
    }
}

} // namespace
