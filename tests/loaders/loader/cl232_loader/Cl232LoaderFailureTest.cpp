// How a CL232 run ends when the kernel is silent, answers wrongly or refuses, and when it is cancelled.
#include "loaders/loader/cl232_loader/Cl232KernelFixture.h"

#include <random>

using namespace cl232_test;
using E = LoaderEvent::Type;

namespace {

// Takes the expected data from the event factories, so the checks follow the events' own format
// instead of repeating it. `link` picks the link error or the ordinary error, which lets one
// comparison cover both the text and the kind of failure.
std::string errorData(const std::string& text, bool link)
{
    return (link ? LoaderEvent::makeLinkError(text) : LoaderEvent::makeErrorOccurred(text))->data;
}

// Answers the command `code` (every time) with `answer`.
Cl232Kernel::Script answering(std::uint16_t code, Answer answer)
{
    // Both values are captured by copy because the returned function is stored in `script` and
    // called long after this function's parameters are gone. Returning nullopt leaves the unit to
    // the fixture's normal answer, so the steps before the tested one still succeed.
    return [code, answer](const Packet& unit, std::size_t) -> std::optional<Answer> {
        const Words words = bytesWords(unit->mData);
        // The request check keeps rate messages from being matched by their content, and the empty
        // check has to stand before `words[0]`.
        if (unit->mType == PacketDataUnit::Request && !words.empty() && words[0] == code)
            return answer;
        return std::nullopt;
    };
}

// One reply that holds no bytes. Unlike `Answer::silent()` something does arrive, so a ping
// answered this way ends in "Invalid ping response." and not in "No response to ping."
Answer emptyReply()
{
    Answer answer;
    answer.replies.push_back({});
    return answer;
}

// Adds a standard "bl" job and the checks for a failed run to the kernel fixture. The tests here
// set `script` to spoil one exchange and leave the others to the fixture.
class Cl232Failure : public Cl232Kernel
{
public:
    // The defaults give the smallest job that passes through erase and several program blocks: one
    // sector makes one 0xD1 request, and 48 words in blocks of 16 make three 0xD2 requests. With a
    // single rate in the list no 0xD9 request is sent.
    void configureBl(unsigned imageWords = 48, unsigned address = 0x8000)
    {
        configure(R"("mode":"bl","baudrate":[9600])",
                  accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true]])", imageWords, address);
    }

    // The run ended once, failed with `text`.
    void expectFailed(const std::string& text, bool link)
    {
        EXPECT_EQ(finalReports(), 1);
        EXPECT_TRUE(nothingAfterFinal());
        // `last()` needs at least one report. The ASSERT leaves this helper but not the calling
        // test, so the checks after the call still run.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(last().state, Loader::Failed);
        EXPECT_EQ(last().data, errorData(text, link));
        // A run's failure is told through its final report; `getMessage()` stays empty, unlike
        // after a refused parameter.
        EXPECT_EQ(loader->getMessage(), "");
    }

    // Counts commands as sent, repeats included, so the result for a code is the number of
    // attempts when the job needs that command once.
    std::size_t count(std::uint16_t code) const
    {
        std::size_t n = 0;
        for (const auto c : codes())
            n += c == code;
        return n;
    }
};

// The script stays silent at each ping, so the loader uses up its attempts and then fails with one
// link error.
TEST_F(Cl232Failure, SilentKernelGivesOneNoResponseToPingAfterFortyAttempts)
{
    configureBl();
    script = answering(0xD0, Answer::silent());
    ASSERT_TRUE(run());
    expectFailed("No response to ping.", true);
    // The repeats before it report nothing.
    EXPECT_EQ(reports.size(), 1u);
    // Equal numbers here and in the next check mean that nothing but pings was sent: the job did
    // not go on to the chip ID.
    EXPECT_EQ(count(0xD0), 40u);
    EXPECT_EQ(codes().size(), 40u);
    // Just an upper limit in milliseconds is checked, so a shorter wait passes as well.
    for (const unsigned wait : packets->indicationWaits())
        EXPECT_LE(wait, 250u);
}

// Erase and program are tried twice, unlike the ping with its forty attempts. Each case silences
// one of the two codes and looks at the number of requests and the waits behind them.
TEST_F(Cl232Failure, EraseAndProgramGetTwoAttemptsWithinTheirTimeouts)
{
    const struct
    {
        std::uint16_t code;
        unsigned timeoutMs;
        std::string text;
    } cases[] = {
        {0xD1, 5000, "No response to erase flash."},
        {0xD2, 1000, "No response to program flash."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // One test body runs several jobs, so the fixture is taken down and built again by hand.
        // The reports and the counters of the previous case are cleared too, or its final report
        // would be counted again. gtest calls TearDown once more at the end, which is why a `make`
        // has to follow this one.
        TearDown();
        make(false);
        reports.clear();
        owed.clear();
        held = served = 0;
        configureBl();
        script = answering(c.code, Answer::silent());
        ASSERT_TRUE(run());
        expectFailed(c.text, true);
        EXPECT_EQ(count(c.code), 2u);
        const auto& waits = packets->indicationWaits();
        // Guards the subtractions below: with fewer than two entries the unsigned index would wrap
        // around. The run fails right after its second silent attempt, so the last two waits are
        // the ones that belong to the tested command.
        ASSERT_GE(waits.size(), 2u);
        EXPECT_LE(waits[waits.size() - 1], c.timeoutMs);
        EXPECT_LE(waits[waits.size() - 2], c.timeoutMs);
    }
}

// Shows that a repeat can rescue the run: one program request gets no answer, the same block goes
// out again and the job completes.
TEST_F(Cl232Failure, SilenceOnceIsRepeatedAndTheRunGoesOn)
{
    configureBl();
    bool dropped = false;
    script = [&](const Packet& unit, std::size_t) -> std::optional<Answer> {
        const Words words = bytesWords(unit->mData);
        // `dropped` is captured by reference and keeps its value between calls, so just the first
        // program request is lost and its repeat gets the normal answer.
        if (!dropped && unit->mType == PacketDataUnit::Request && words[0] == 0xD2)
        {
            dropped = true;
            return Answer::silent();
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(last().state, Loader::Completed);
    // Three blocks of 16 words plus one repeat. Before them go 0xD0, 0xD6, 0xD4, 0xD7 and one
    // 0xD1, so the lost block is command 5 and its repeat command 6.
    EXPECT_EQ(count(0xD2), 4u);
    // The same block again.
    EXPECT_EQ(commands()[5], commands()[6]);
}

// These four commands are sent once and not repeated. Silence is a link error for three of them,
// while a silent rate change is reported as an ordinary error.
TEST_F(Cl232Failure, OneAttemptCommandsFailAtTheirFirstSilence)
{
    const struct
    {
        std::uint16_t code;
        std::string text;
        bool link;
    } cases[] = {
        {0xD6, "No response to get chip ID.", true},
        {0xD4, "Security access no response.", true},
        {0xD7, "No response to get flash API.", true},
        {0xD9, "Baudrate change request failed.", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TearDown();
        make(false);
        reports.clear();
        owed.clear();
        held = served = 0;
        // The second rate is what makes the loader send 0xD9. Without a sector mask there is no
        // erase, which none of these cases needs.
        configure(R"("mode":"bl","baudrate":[9600,115200])", accessJson("DirectTargetAccess"));
        script = answering(c.code, Answer::silent());
        ASSERT_TRUE(run());
        expectFailed(c.text, c.link);
        // One request and nothing after it: the command was not repeated and no later step began.
        EXPECT_EQ(count(c.code), 1u);
        EXPECT_EQ(codes().back(), c.code);
    }
}

// Here the kernel does answer, but with the wrong length, code, address or status. Such a reply
// ends the run at once as an ordinary error, not as a link error.
TEST_F(Cl232Failure, WrongRepliesFailWithTheirTexts)
{
    // Status values appear in the texts as decimal numbers and addresses as hex: 0xFFFF becomes
    // 65535. In the long form two words make the address, so 0x0001 and 0x0010 are read as
    // 0x10010, which is not the 0x10000 that was sent.
    const struct
    {
        std::string label;
        std::uint16_t code;
        Answer answer;
        std::string text;
        // An address that fits 16 bits leads to 0xD2 requests. The two 0xD5 cases override it with
        // 0x10000, because the long form is used just above that range.
        unsigned address = 0x8000;
    } cases[] = {
        {"empty ping reply", 0xD0, emptyReply(), "Invalid ping response."},
        {"other code to ping", 0xD0, Answer::words({0xD6}), "Invalid ping response."},
        {"chip ID of two words", 0xD6, Answer::words({0xD6, 0x1234}), "Invalid get chip ID response."},
        {"chip ID of four words", 0xD6, Answer::words({0xD6, 0x1234, 5, 0}), "Invalid get chip ID response."},
        {"baud reply too short", 0xD9, Answer::words({0xD9, 1}), "Invalid request baudrate change response."},
        {"security refused", 0xD4, Answer::words({0xD4, 1}), "Security access denied."},
        {"security reply too long", 0xD4, Answer::words({0xD4, 0, 0}), "Invalid security access response."},
        {"flash API too long", 0xD7, Answer::words({0xD7, 1, 2}), "Invalid get flash API response."},
        {"erase status", 0xD1, Answer::words({0xD1, 42}), "Flash erase error: 42"},
        {"erase too long", 0xD1, Answer::words({0xD1, 0, 0}), "Invalid erase flash response."},
        {"program status", 0xD2, Answer::words({0xD2, 0x8000, 0xFFFF}), "Flash program error at 0x8000: 65535"},
        {"program address", 0xD2, Answer::words({0xD2, 0x8010, 0}), "Address out of sequence."},
        {"program too short", 0xD2, Answer::words({0xD2, 0x8000}), "Invalid program flash response."},
        {"long program address", 0xD5, Answer::words({0xD5, 0x0001, 0x0010, 0}),
         "Address out of sequence (got response to 0x10010 instead of 0x10000).", 0x10000},
        {"long program status", 0xD5, Answer::words({0xD5, 0x0001, 0x0000, 3}), "Flash program error at 0x10000: 3",
         0x10000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        TearDown();
        make(false);
        reports.clear();
        owed.clear();
        held = served = 0;
        // One configuration reaches all the tested commands: the second rate brings 0xD9, the mask
        // 0xD1, and the address chooses between 0xD2 and 0xD5.
        configure(R"("mode":"bl","baudrate":[9600,115200])",
                  accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true]])", 48, c.address);
        script = answering(c.code, c.answer);
        ASSERT_TRUE(run());
        expectFailed(c.text, false);
        // The refused command is the last one sent, so a wrong reply is not retried and the job
        // does not go on past it.
        EXPECT_EQ(codes().back(), c.code);
    }
}

// The put itself fails here, which is a different path from silence. Ping and program then say a
// plain "No response." without naming the step, and security access reports a denial as an
// ordinary error where silence would be a link error.
TEST_F(Cl232Failure, OtherTransportErrors)
{
    const struct
    {
        std::uint16_t code;
        std::string text;
        bool link;
    } cases[] = {
        {0xD0, "No response.", true},
        {0xD4, "Security access denied.", false},
        {0xD9, "Baudrate change request failed.", false},
        {0xD2, "No response.", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TearDown();
        make(false);
        reports.clear();
        owed.clear();
        held = served = 0;
        configure(R"("mode":"bl","baudrate":[9600,115200])", accessJson("DirectTargetAccess"));
        Answer broken;
        broken.putError = boost::asio::error::broken_pipe;
        script = answering(c.code, broken);
        ASSERT_TRUE(run());
        expectFailed(c.text, c.link);
    }
}

// The rate is set up to twice: before the ping, and again after the kernel has agreed to a new
// one. Each of the two messages can be refused or fail to be put, and just the failed second put
// has a text of its own.
TEST_F(Cl232Failure, RateRefusals)
{
    const struct
    {
        std::string label;
        std::size_t parameterIndex; // which rate message is refused
        bool putError;
        std::string text;
    } cases[] = {
        {"first rate refused", 0, false, "Unable to set baudrate."},
        {"first rate put fails", 0, true, "Unable to set baudrate."},
        {"second rate refused", 1, false, "Unable to set baudrate."},
        {"second rate put fails", 1, true, "Baudrate change request failed."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        TearDown();
        make(false);
        reports.clear();
        owed.clear();
        held = served = 0;
        configure(R"("mode":"bl","baudrate":[9600,115200])", accessJson("DirectTargetAccess"));
        // Declared inside the loop so that counting starts at 0 for each case.
        std::size_t parameters = 0;
        script = [&](const Packet& unit, std::size_t) -> std::optional<Answer> {
            // The order of the two conditions matters: `parameters++` runs for rate messages
            // alone, so pings and other requests do not shift the count. With index 1 the first
            // rate message compares 0 and passes, and the second compares 1 and gets the bad
            // answer.
            if (unit->mType != PacketDataUnit::ChangeParameterRequest || parameters++ != c.parameterIndex)
                return std::nullopt;
            Answer answer;
            if (c.putError)
                answer.putError = boost::asio::error::broken_pipe;
            else
                answer.refused = true;
            return answer;
        };
        ASSERT_TRUE(run());
        expectFailed(c.text, false);
    }
}

// A missing setting is not noticed at the start but at the step that needs it, so how far the job
// gets differs between the two halves.
TEST_F(Cl232Failure, MissingRateOrModuleFailsAtItsStep)
{
    // No settings are given, hence no rate. Setting it is the first step, so the run fails before
    // a single packet goes out.
    ASSERT_TRUE(loader->setProgData(image(16)));
    ASSERT_TRUE(run());
    expectFailed("Unable to set baudrate.", false);
    EXPECT_TRUE(packets->requests().empty());

    TearDown();
    make(false);
    reports.clear();
    // There is a rate but no target access module. Ping and chip ID need none, so both are sent,
    // and the run stops before 0xD4.
    configure(R"("mode":"bl","baudrate":[9600])");
    ASSERT_TRUE(run());
    expectFailed("Invalid target access configured.", false);
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xD6}));
}

// Repeats the same job and cancels it one answer later each time, which moves the cancel through
// the steps in turn.
TEST_F(Cl232Failure, CancelInAnyExchangeEndsCancelledWithoutText)
{
    // Every unit the job sends is held once; a cancel then ends it, whatever step it is at.
    int length = 0;
    {
        // An undisturbed run measures the job first: `served` then gives the length from which the
        // loop limit below is taken.
        configure(R"("mode":"bl","baudrate":[9600,115200])",
                  accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true,true]])", 32);
        ASSERT_TRUE(run());
        ASSERT_EQ(last().state, Loader::Completed);
        length = static_cast<int>(served);
    }
    // Keeps the test from passing on a job so short that hardly any step would be cancelled.
    ASSERT_GT(length, 10);
    // The loop normally leaves through the `break`, as soon as `cancelAfter` returns false. Twice
    // the length is a ceiling against running on without end.
    for (int answers = 0; answers < 2 * length; ++answers)
    {
        SCOPED_TRACE(answers);
        TearDown();
        make(false);
        reports.clear();
        owed.clear();
        held = served = 0;
        configure(R"("mode":"bl","baudrate":[9600,115200])",
                  accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true,true]])", 32);
        if (!cancelAfter(*this, answers, [this] { return kernel(); }))
            break;
        // A cancelled run carries the data of an empty event, so no error text from the
        // interrupted exchange may show through.
        EXPECT_EQ(last().data, LoaderEvent::makeNoEvent()->data);
    }
}

TEST_F(Cl232Failure, CancelWhileAPutIsHeld)
{
    configureBl();
    // The lambda is called on the spot and yields the finished Answer, with `hold` set;
    // `answering` takes a value, not a function.
    script = answering(0xD6, [] {
        Answer answer;
        answer.hold = true;
        return answer;
    }());
    start();
    pump([this] { return kernel(); }, 200);
    // Makes sure the job is really stuck at the chip ID request; otherwise the cancel would meet a
    // run that had already ended.
    ASSERT_FALSE(finished());
    loader->cancel();
    settle();
    EXPECT_EQ(finalReports(), 1);
    EXPECT_EQ(last().state, Loader::Canceled);
    EXPECT_EQ(last().type, E::NoEvent);
}

// Mixes good and random answers and checks the rules that hold for any outcome: no more than one
// final report, and nothing after it.
TEST_F(Cl232Failure, RandomRepliesNeverCrashAndEndAtMostOnce)
{
    // A fixed seed gives the same sequence on each run of the test, so a failing round number can
    // be reproduced.
    std::mt19937 random(51);
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE(round);
        TearDown();
        make(false);
        reports.clear();
        // A third of the rounds use the short "mbl" job; the others take the longer path with
        // ping, rate change and security access.
        configure(round % 3 == 0 ? R"("mode":"mbl","baudrate":[9600])" : R"("mode":"bl","baudrate":[9600,115200])",
                  accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true,false,true]])", 48);
        start();
        // Mostly good answers, so that later steps are reached too.
        for (int step = 0; step < 400 && !finished(); ++step)
        {
            settle();
            if (finished())
                break;
            // About one step in four gets a random completion. Otherwise the kernel answers
            // normally, and the round stops when `kernel()` returns false.
            if (random() % 4 == 0)
                completeRandomly(random);
            else if (!kernel())
                break;
        }
        settle();
        // Not exactly one, because a round may stop at the step limit or with nothing left to
        // answer while the run is still open.
        EXPECT_LE(finalReports(), 1);
        EXPECT_TRUE(nothingAfterFinal());
    }
}

} // namespace

namespace {

// A request put just before the cancel reaches the network layer after it and is dropped without an
// answer; the run still ends cancelled, once.
TEST_F(Cl232Failure, CancelRightBehindAPutStillEndsTheRun)
{
    configureBl();
    // Nothing is pumped between start and cancel, so the cancel follows directly on whatever the
    // start has put.
    start();
    loader->cancel();
    settle();
    EXPECT_EQ(finalReports(), 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(last().state, Loader::Canceled);
    EXPECT_EQ(last().type, E::NoEvent);
    // Cancelling again after the end reports nothing more.
    loader->cancel();
    settle();
    // The total is one: the cancelled run reported no progress before its end, and the second
    // cancel added nothing.
    EXPECT_EQ(reports.size(), 1u);
}

// Without a run there is nothing to end, so a cancel must not produce a final report of its own.
TEST_F(Cl232Failure, CancelBeforeStartReportsNothing)
{
    configureBl();
    loader->cancel();
    settle();
    EXPECT_TRUE(reports.empty());
}

} // namespace
