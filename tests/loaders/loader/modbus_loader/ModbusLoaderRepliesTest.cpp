// The device's replies at every step: refusals, error statuses, negative replies, echoes, silence and
// failed sends, each with the one final report it must give; then random replies that must never give
// more than one.
#include "loaders/loader/modbus_loader/ModbusDevicePeer.h"

#include <gmock/gmock.h>

#include <random>

using namespace modbustest;
using xbltest::operator==;
using xbltest::operator<<;

namespace {

// The request that a case answers: a command code to the device, or the n-th unit sent.
struct Case
{
    const char* name;
    // Picks the request by its content. runCase uses the first unit that matches, so a predicate
    // may also fit later ones.
    std::function<bool(const Sent&)> at;
    Answer answer;
    // The event expected in the last report, compared by type and data.
    boost::shared_ptr<LoaderEvent> final;
    // State 3 is the failed end of a job, which the rows here share. A job that succeeds ends in
    // 0.
    int state = 3;
};

// Matches a command sent to the device's own address. The check for address 0 keeps out the
// wake-ups, which also begin with 0x3E but are broadcast, and the check for parameter messages
// keeps out units that hold JSON text instead of a command.
std::function<bool(const Sent&)> command(std::uint16_t code)
{
    return [code](const Sent& unit) { return unit.ta != 0 && !unit.isParameter() && unit.words().at(0) == code; };
}

// Words 1 and 2 of a program request are the high and low half of the address. The first block, at
// 0x80000, has 0x0008 and 0x0000, while the next one has 0x0010 in word 2 and does not match.
std::function<bool(const Sent&)> firstProgram()
{
    return [](const Sent& unit) {
        return unit.ta != 0 && unit.words().at(0) == 0x23 && unit.words().at(2) == 0x0000;
    };
}

// A default Answer lets the send succeed and brings no reply, so the job runs into its own
// timeout.
Answer silence()
{
    return Answer{};
}

// Here the send itself fails, unlike silence(). The default broken_pipe is number 32 on Linux,
// which is the "generic:32" in the text of the failed wake-up.
Answer putFails(boost::system::errc::errc_t code = boost::system::errc::broken_pipe)
{
    return Answer::putFails(boost::system::errc::make_error_code(code));
}

// Runs a whole job in which one request gets the case's answer and the others get the peer's usual
// one, then returns the last report.
Report runCase(const Case& c, DevicePeer& peer)
{
    configure(*peer.loader, kQuickSettings, defaultAccess());
    bool used = false;
    peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // The answer is given once only. A request that is sent again after it gets the usual
        // reply, so a case shows the effect of a single disturbance.
        if (!used && c.at(unit))
        {
            used = true;
            return c.answer;
        }
        return std::nullopt;
    };
    peer.start();
    peer.run();
    // Fails when the job never sent the request that the case is about; the expected text would
    // then have another cause.
    EXPECT_TRUE(used);
    EXPECT_EQ(peer.finalReports(), 1);
    return peer.reports.empty() ? Report{} : peer.reports.back();
}

TEST(ModbusLoaderReplies, EachStepFailsWithItsText)
{
    const auto link = [](const char* text) { return LoaderEvent::makeLinkError(text); };
    const auto error = [](const std::string& text) { return LoaderEvent::makeErrorOccurred(text); };
    // Looks for a part of the JSON text, so "rtu_break" is enough to find the rtu_break_timeout_ms
    // message.
    const auto parameterSent = [](const char* param) {
        return [param](const Sent& unit) { return unit.isParameter() && unit.text().find(param) != std::string::npos; };
    };
    // This fits the launch as well, which is also a six-byte broadcast. The wake-ups come first,
    // and runCase takes the first match.
    const auto wakeUp = [](const Sent& unit) { return unit.ta == 0 && unit.pdu.size() == 6; };
    // The length is tested before pdu[3] is read, so shorter units are never indexed out of range.
    const auto launch = [](const Sent& unit) { return unit.ta == 0 && unit.pdu.size() == 6 && unit.pdu[3] == 0x11; };
    // The third byte counts what follows it: here 8, for the code 0x42 and seven challenge bytes.
    // The next PDU has the full eight challenge bytes, but the code 0x43 where 0x42 belongs.
    Bytes challenge9{0x64, 0, 8, 0x42, 1, 2, 3, 4, 5, 6, 7};
    Bytes challengeWrongCode{0x64, 0, 9, 0x43, 1, 2, 3, 4, 5, 6, 7, 8};
    // The error text repeats the parameter message to the letter, including the single blank after
    // the comma. The value 100 is 0x64, the first byte of the PDUs in this file.
    const std::string functionCode = R"({"param":"function_code", "value":100})";
    const std::string rtuBreak = R"({"param":"rtu_break_timeout_ms", "value":10})";

    // The rows follow the order of the job. A good reply carries the request's code plus 0x40, so
    // 0x04 is answered by 0x44. A negative one is 0x7F, the refused code and a reason; one that
    // names another command, as 0x26 does for the chip ID, counts as an invalid response. A
    // program reply carries the address in two words: 0x0008 and 0x0010 are 0x80010, which is out
    // of sequence for the block at 0x80000.
    const std::vector<Case> cases = {
        {"function code refused", parameterSent("function_code"), Answer::refusal(),
         error("Unable to set parameter: " + functionCode)},
        {"break put fails", parameterSent("rtu_break"), putFails(), error("Unable to set parameter: " + rtuBreak)},
        {"baud rate refused", parameterSent("baudrate"), Answer::refusal(), error("Unable to set baudrate.")},
        {"wake-up put fails", wakeUp, putFails(), error("Unexpected error: generic:32")},
        {"ping put fails", command(0x3E), putFails(), link("No response.")},
        {"ping wrong code", command(0x3E), reply({0x7D}), error("Invalid ping response.")},
        {"challenge silent", command(0x02), silence(), link("Security access no response.")},
        {"challenge put fails", command(0x02), putFails(), error("Security access denied.")},
        {"challenge 9 bytes", command(0x02), raw({challenge9}), error("Invalid security access response.")},
        {"challenge wrong code", command(0x02), raw({challengeWrongCode}), error("Invalid security access response.")},
        {"key status 1", command(0x03), reply({0x43, 1}), error("Security access denied.")},
        {"key 3 words", command(0x03), reply({0x43, 0, 0}), error("Invalid security access response.")},
        {"key silent", command(0x03), silence(), link("Security access no response.")},
        {"chip ID silent", command(0x04), silence(), link("No response to get chip ID.")},
        {"chip ID 4 words", command(0x04), reply({0x44, 1, 2, 3}), error("Invalid get chip ID response.")},
        {"chip ID handed a 0x26 refusal", command(0x04), reply({0x7F, 0x26, 0x11}),
         error("Invalid get chip ID response.")},
        {"flash API silent", command(0x20), silence(), link("No response to get flash API.")},
        {"flash API put fails", command(0x20), putFails(), link("No response.")},
        {"flash API echo only", command(0x20), reply({0x20}), link("No response to get flash API.")},
        {"flash API 3 words", command(0x20), reply({0x60, 1, 2}), error("Invalid get flash API response.")},
        {"program negative", firstProgram(), reply({0x7F, 0x23, 0x31}), LoaderEvent::makeNegativeAcknowledge(0x23, 0x31)},
        {"program silent", firstProgram(), silence(), link("No response to program flash.")},
        {"program other address", firstProgram(), reply({0x63, 0x0008, 0x0010, 0}),
         error("Address out of sequence (got response to 0x80010 instead of 0x80000).")},
        {"program status", firstProgram(), reply({0x63, 0x0008, 0x0000, 7}),
         error("Flash program error at 0x80000: 7")},
        {"program status and detail", firstProgram(), reply({0x63, 0x0008, 0x0000, 7, 9}),
         error("Flash program error at 0x80000: 7/9")},
        {"program 3 words", firstProgram(), reply({0x63, 0x0008, 0x0000}), error("Invalid program flash response.")},
        {"verify error", command(0x11), reply({0x51, 2, 1}), error("Image verify error.")},
        {"verify other step", command(0x11), reply({0x51, 3, 0}), error("Invalid get program flash response.")},
        {"verify 2 words", command(0x11), reply({0x51, 2}), error("Invalid get program flash response.")},
        {"verify wrong code", command(0x11), reply({0x52, 2, 0}), error("Invalid get program flash response.")},
        {"verify silent", command(0x11), silence(), link("No response to reset step.")},
        {"launch put fails", launch, putFails(), link("No response.")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new device and loader for each row, since a job that has failed leaves both in the
        // middle of a run.
        DevicePeer peer;
        const Report got = runCase(c, peer);
        // The progress is taken from the report itself, so these rows check the state and the
        // event but not how far the job had come.
        EXPECT_EQ(got, xbltest::expected(c.state, got.progress, c.final));
    }
}

TEST(ModbusLoaderReplies, EraseFailures)
{
    const auto error = [](const std::string& text) { return LoaderEvent::makeErrorOccurred(text); };
    // The erase reply is 0x61 and a status, optionally with a detail word that is printed after a
    // slash: 5 and 7 give "5/7". Four words are too many.
    const std::vector<Case> cases = {
        {"status", command(0x21), reply({0x61, 5}), error("Flash erase error: 5")},
        {"status and detail", command(0x21), reply({0x61, 5, 7}), error("Flash erase error: 5/7")},
        {"4 words", command(0x21), reply({0x61, 0, 0, 0}), error("Invalid erase flash response.")},
        {"silent", command(0x21), silence(), LoaderEvent::makeLinkError("No response to erase flash.")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DevicePeer peer;
        // Sets the mask that makes the job erase at all. runCase configures the loader again
        // without a mask, so the test needs this one to survive that call; otherwise no 0x21 would
        // be sent and the check of `used` would fail.
        configure(*peer.loader, kQuickSettings, defaultAccess() + R"(,"sector_mask":[[true]])");
        const Report got = runCase(c, peer);
        EXPECT_EQ(got, xbltest::expected(3, 0, c.final));
    }
}

TEST(ModbusLoaderReplies, RepliesThatLetTheJobGoOn)
{
    // In the seven-word chip ID reply, words 3 and 4 join to 0x12345 and the last word gives the
    // revision "7". The flash API version is one word with its high byte before the dot and its
    // low byte after it, in hex without leading zeros: 0x0102 is "1.2" and 0xAB0C is "AB.C".
    const struct
    {
        const char* name;
        std::uint16_t code;
        // Given in order to the matching requests. Once they are used up, the peer answers as
        // usual, which is how the second ping succeeds after the first got silence.
        std::vector<Answer> answers;
        boost::shared_ptr<LoaderEvent> event;
    } cases[] = {
        {"chip ID 0 0", 0x04, {reply({0x44, 0, 0})}, LoaderEvent::makeNoEvent()},
        {"chip ID 7 words", 0x04, {reply({0x44, 0xFFFF, 0, 0x0001, 0x2345, 0, 7})},
         LoaderEvent::makeTargetIdentified("0x12345", "7")},
        {"unsupported revision", 0x04, {reply({0x44, 0, 1, 0, 0, 0, 0})},
         LoaderEvent::makeInfo("Unsupported chip revision.")},
        {"flash API 1.2", 0x20, {reply({0x60, 0x0102})}, LoaderEvent::makeFlashApiIdentified("1.2")},
        {"flash API AB.C", 0x20, {reply({0x60, 0xAB0C})}, LoaderEvent::makeFlashApiIdentified("AB.C")},
        // An echo of the request, then a short unit, before the reply: both dropped.
        {"echo first", 0x20, {raw({Bytes{0x64, 0, 1, 0x20}, Bytes{0x64, 0, 1}, replyPdu({0, 0x60, 0x02, 0x03})})},
         LoaderEvent::makeFlashApiIdentified("2.3")},
        // A late first ping: the second attempt takes the reply.
        {"ping late", 0x3E, {Answer{}}, LoaderEvent::makeConnectionEstablished()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DevicePeer peer;
        configure(*peer.loader, kQuickSettings, defaultAccess());
        std::size_t used = 0;
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer> {
            if (used < c.answers.size() && command(c.code)(unit))
                return c.answers[used++];
            return std::nullopt;
        };
        peer.start();
        peer.run();
        ASSERT_FALSE(peer.reports.empty());
        EXPECT_EQ(peer.last().state, 0) << peer.last();
        EXPECT_EQ(peer.finalReports(), 1);
        // The event is searched for in the whole list, because the job goes on and later reports
        // follow it.
        const auto hit = std::find_if(peer.reports.begin(), peer.reports.end(), [&](const Report& r) {
            return r.type == c.event->type && r.data == c.event->data;
        });
        // Must stop the test when nothing was found, as the lines below dereference the iterator.
        ASSERT_NE(hit, peer.reports.end());
        // State 1 is a report from a running job: the odd reply was noted but did not end it.
        EXPECT_EQ(hit->state, 1);
        if (c.code == 0x04)
        {
            // The identity report (or what stands for it) comes between the unlock and the flash API.
            EXPECT_EQ(std::prev(hit)->type, LoaderEvent::AccessAuthorized);
            EXPECT_EQ(std::next(hit)->type, LoaderEvent::FlashApiIdentified);
        }
    }
}

TEST(ModbusLoaderReplies, AnEchoKeepsTheWaitToItsDeadline)
{
    DevicePeer peer;
    configure(*peer.loader, kQuickSettings, defaultAccess());
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // The only answer to the chip ID request is a one-byte PDU with a code that is not the
        // awaited 0x44. It must be dropped without ending the wait or starting it afresh.
        if (command(0x04)(unit))
            return raw({Bytes{0x64, 0, 1, 0x23}});
        return std::nullopt;
    };
    peer.start();
    peer.run();
    EXPECT_EQ(peer.last(), xbltest::expected(3, 0, LoaderEvent::makeLinkError("No response to get chip ID.")));
    // The chip ID exchange waited twice: for the echo, then, on the same deadline, until it passed.
    const auto& waits = peer.packets->indicationWaits();
    // Guards the two subtractions below, which would wrap around with fewer than two recorded
    // waits.
    ASSERT_GE(waits.size(), 2u);
    // After the echo only the rest of the time may be waited for, so the second wait cannot be
    // longer than the first.
    EXPECT_LE(waits[waits.size() - 1], waits[waits.size() - 2]);
    EXPECT_LE(waits.back(), 200u);
}

TEST(ModbusLoaderReplies, AModuleWithoutChallengeOrNoneIsRefused)
{
    // The first value names a module that offers no challenge. The second is empty and gives a
    // "global" object without any target access.
    for (const std::string& global : {xbltest::accessJson("DirectTargetAccess"), std::string()})
    {
        SCOPED_TRACE(global);
        DevicePeer peer;
        configure(*peer.loader, kQuickSettings, global);
        peer.start();
        peer.run();
        EXPECT_EQ(peer.last(), xbltest::expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid target access configured.")));
        // The ping still goes out, since the access module matters only after the connection
        // stands. No challenge request 0x02 may follow it.
        EXPECT_EQ(peer.commandCodes(), (std::vector<std::uint16_t>{0x3E}));
    }
}

// Random reply PDUs at every step: short, odd-length, wrong codes, negative replies.
TEST(ModbusLoaderReplies, RandomRepliesGiveAtMostOneFinalReport)
{
    // The fixed seed gives the same replies on each run, so a failing round can be repeated by its
    // number.
    std::mt19937 random(4711);
    for (int round = 0; round < 120; ++round)
    {
        SCOPED_TRACE(round);
        DevicePeer peer;
        configure(*peer.loader, kQuickSettings, defaultAccess() + R"(,"sector_mask":[[true,true]])");
        // The undisturbed job sends eleven addressed commands: ping, challenge, key, chip ID,
        // flash API, two erases, three program blocks and the verify. Targets 0 to 10 therefore
        // spoil one of them, and 11 lets the job pass untouched.
        const std::size_t target = random() % 12;
        std::size_t seen = 0;
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer> {
            // The order of the tests matters: `seen` counts only addressed commands, because
            // parameter messages and broadcasts leave the condition before it is increased.
            if (unit.isParameter() || unit.ta == 0 || seen++ != target)
                return std::nullopt;
            // Lengths from 0 to 13, so empty PDUs and ones that end within the three leading bytes
            // occur too.
            Bytes pdu(random() % 14);
            for (auto& byte : pdu)
                byte = static_cast<unsigned char>(random() % 4 == 0 ? 0x7F : random());
            // Half of the PDUs long enough to have a code get the right one, the request's plus
            // 0x40. Purely random codes would mostly be dropped or refused before the rest of the
            // reply is looked at.
            if (pdu.size() > 3 && random() % 2)
                pdu[3] = static_cast<unsigned char>(unit.words().at(0) + 0x40);
            return raw({pdu});
        };
        peer.start();
        peer.run();
        // Cancelling a job that has already ended and then running what is still queued must not
        // bring out a second final report.
        peer.loader->cancel();
        peer.runDry();
        EXPECT_EQ(peer.finalReports(), 1);
        EXPECT_NE(peer.last().state, 1);
    }
}

} // namespace
