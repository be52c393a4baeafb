// How a run of the CL232 loader through a debug probe ends when the kernel is silent, answers wrongly or
// refuses, when the probe or the link switch fails, and when it is cancelled.
#include "Cl232EmuKernel.h"

#include <chrono>
#include <random>
#include <thread>

using namespace cl232emu_test;
using E = LoaderEvent::Type;

namespace cl232emu_failure_cases
{

// Gives the loader a module that can unlock the target, so runs in "bl" mode get past the security
// step and reach erasing and programming.
const std::string kUnlock = accessJson("DirectTargetAccess");

// One reply that carries no words. This differs from Answer::silent(): the loader does receive
// something here, so it reports an invalid response instead of a missing one.
Answer emptyReply()
{
    Answer answer;
    answer.replies.push_back({});
    return answer;
}

// The send itself fails with broken_pipe and no reply is queued, so a command can end on the put's
// error without waiting for an answer.
Answer putError()
{
    Answer answer;
    answer.putError = boost::asio::error::broken_pipe;
    return answer;
}

class Cl232EmuFailure : public Cl232EmuKernel
{
public:
    // Sets up the longest chain: ping, buffer info, chip ID, security, flash API, one erase for
    // the single mask sector, then programming. Any of these commands can thus be made to fail by
    // its code. The default 48 words make three inline blocks of 16 words, and an address above
    // 0xFFFF switches those blocks from 0xD2 to 0xD5.
    void configureBl(unsigned imageWords = 48, unsigned address = 0x8000)
    {
        configureEmu(R"("mode":"bl")", kUnlock + R"(,"sector_mask":[[true]])", imageWords, address);
    }
};

// Ping is the command with many tries. Forty sends and forty codes in total show that nothing else
// went out, and the single report is the failure itself, with no connection event before it.
TEST_F(Cl232EmuFailure, SilentKernelGivesNoResponseToPingAfterTheFortiethTry)
{
    configureBl();
    script = answering(0xD0, Answer::silent());
    ASSERT_TRUE(run());
    expectFailed("No response to ping.", true);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(count(0xD0), 40u);
    EXPECT_EQ(codes().size(), 40u);
    // The 250 ms are an upper bound, not an exact value, because time already spent in the put is
    // taken off the wait.
    for (const unsigned wait : packets->indicationWaits())
        EXPECT_LE(wait, 250u);
}

// Only the erase and the inline block are sent a second time when the kernel stays silent. A block
// in the program buffer (0xDB) gets a single try, like the queries and the security command.
TEST_F(Cl232EmuFailure, SilenceEndsEachCommandAfterItsTries)
{
    const struct
    {
        std::uint16_t code;
        std::string text;
        std::size_t sends;
        unsigned timeoutMs;
        bool buffered = false;
    } cases[] = {
        {0xDA, "No response to get program buf info.", 1, 200}, {0xD6, "No response to get chip ID.", 1, 200},
        {0xD4, "Security access no response.", 1, 200},         {0xD7, "No response to get flash API.", 1, 200},
        {0xD1, "No response to erase flash.", 2, 5000},         {0xD2, "No response to program flash.", 2, 1000},
        {0xDB, "No response to program flash.", 1, 1000, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        renew();
        configureBl();
        script = answering(c.code, Answer::silent());
        // Without a program buffer the loader would use 0xD2 and 0xDB would not be sent. The 256
        // words hold the whole 48-word image, so there is a single 0xDB to count.
        if (c.buffered)
            programBuffer(0x3F8000, 256);
        ASSERT_TRUE(run());
        expectFailed(c.text, true);
        // The count is that of one command's tries: the mask has one sector, so two 0xD1 are the
        // same erase twice, and two 0xD2 are the first block twice, since the run ends before the
        // second block.
        EXPECT_EQ(count(c.code), c.sends);
        EXPECT_EQ(codes().back(), c.code);
        const auto& waits = packets->indicationWaits();
        ASSERT_GE(waits.size(), c.sends);
        // Walks backwards from the last wait, because the failing command is the last one sent.
        // For 0xD2 these are the last two waits, each at most 1000 ms. The assertion above keeps
        // the index from running below zero.
        for (std::size_t i = 0; i < c.sends; ++i)
            EXPECT_LE(waits[waits.size() - 1 - i], c.timeoutMs);
    }
}

// A reply that arrives but is wrong counts as a refusal by the kernel and not as a link failure,
// hence the false given to expectFailed for each row.
TEST_F(Cl232EmuFailure, WrongRepliesFailWithTheirTexts)
{
    // 0xD2 answers with code, 16-bit address and status; 0xD5 and 0xDB answer with code, high
    // word, low word and status. The order of the checks differs too. For the 0xD2 block at
    // 0x8000, the reply 0x8010 with status 7 reports the status, at the reply's own address. For
    // the 0xD5 block at 0x10000, the reply 0x0001, 0x0010 with status 3 reports the address, and
    // the status is not mentioned.
    const struct
    {
        std::string label;
        std::uint16_t code;
        Answer answer;
        std::string text;
        // Chooses the inline form: a block at 0x8000 goes out as 0xD2, one at 0x10000 needs the
        // two address words of 0xD5.
        unsigned address = 0x8000;
        bool buffered = false;
    } cases[] = {
        {"empty ping reply", 0xD0, emptyReply(), "Invalid ping response."},
        {"other code to ping", 0xD0, Answer::words({0xD6}), "Invalid ping response."},
        {"buffer info of 3 words", 0xDA, Answer::words({0xDA, 0, 0}), "Invalid get program buf info response."},
        {"buffer info of 5 words", 0xDA, Answer::words({0xDA, 0, 0, 0, 0}), "Invalid get program buf info response."},
        {"chip ID of 2 words", 0xD6, Answer::words({0xD6, 0x1234}), "Invalid get chip ID response."},
        {"chip ID of 4 words", 0xD6, Answer::words({0xD6, 0x1234, 5, 0}), "Invalid get chip ID response."},
        {"security of 1 word", 0xD4, Answer::words({0xD4}), "Invalid security access response."},
        {"security of 3 words", 0xD4, Answer::words({0xD4, 0, 0}), "Invalid security access response."},
        {"security refused", 0xD4, Answer::words({0xD4, 1}), "Security access denied."},
        {"flash API of 1 word", 0xD7, Answer::words({0xD7}), "Invalid get flash API response."},
        {"flash API of 3 words", 0xD7, Answer::words({0xD7, 1, 2}), "Invalid get flash API response."},
        {"erase of 1 word", 0xD1, Answer::words({0xD1}), "Invalid erase flash response."},
        {"erase of 3 words", 0xD1, Answer::words({0xD1, 0, 0}), "Invalid erase flash response."},
        {"erase status", 0xD1, Answer::words({0xD1, 5}), "Flash erase error: 5"},
        {"0xD2 status before address", 0xD2, Answer::words({0xD2, 0x8010, 7}), "Flash program error at 0x8010: 7"},
        {"0xD2 address", 0xD2, Answer::words({0xD2, 0x8010, 0}), "Address out of sequence."},
        {"0xD2 too short", 0xD2, Answer::words({0xD2, 0x8000}), "Invalid program flash response."},
        {"0xD5 address before status", 0xD5, Answer::words({0xD5, 0x0001, 0x0010, 3}), "Address out of sequence.",
         0x10000},
        {"0xD5 status", 0xD5, Answer::words({0xD5, 0x0001, 0x0000, 65535}), "Flash program error at 0x10000: 65535",
         0x10000},
        {"0xD5 too short", 0xD5, Answer::words({0xD5, 0x0001, 0x0000}), "Invalid program flash response.", 0x10000},
        {"0xDB address before status", 0xDB, Answer::words({0xDB, 0x0000, 0x8100, 3}), "Address out of sequence.",
         0x8000, true},
        {"0xDB status", 0xDB, Answer::words({0xDB, 0x0000, 0x8000, 9}), "Flash program error at 0x8000: 9", 0x8000,
         true},
        {"0xDB other code", 0xDB, Answer::words({0xD5, 0x0000, 0x8000, 0}), "Invalid program flash response.", 0x8000,
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        renew();
        configureBl(48, c.address);
        script = answering(c.code, c.answer);
        if (c.buffered)
            programBuffer(0x3F8000, 256);
        ASSERT_TRUE(run());
        expectFailed(c.text, false);
        // The failing command must be the last one sent, so no later step of the chain starts
        // after a bad reply.
        EXPECT_EQ(codes().back(), c.code);
    }
}

// A failed put is final at once. Ping, which is tried forty times against silence, is sent once
// here, as are the erase and the inline block that silence would repeat.
TEST_F(Cl232EmuFailure, PutErrorsAreLinkFailuresButSecurityIsDenied)
{
    const struct
    {
        std::uint16_t code;
        std::string text;
        // Whether the failure counts as one of the link. Only the security row has false: its put
        // error gives the same text as a key the kernel refuses.
        bool link;
    } cases[] = {
        {0xD0, "No response.", true}, {0xDA, "No response.", true},
        {0xD6, "No response.", true}, {0xD4, "Security access denied.", false},
        {0xD7, "No response.", true}, {0xD1, "No response.", true},
        {0xD2, "No response.", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        renew();
        configureBl();
        script = answering(c.code, putError());
        ASSERT_TRUE(run());
        expectFailed(c.text, c.link);
        EXPECT_EQ(count(c.code), 1u);
    }
}

TEST_F(Cl232EmuFailure, ParameterRefusals)
{
    // Which parameter message fails, how, and with which text; the buffer's blocks have four each.
    const struct
    {
        std::string label;
        // Position among the parameter messages, counted from 0: the mailbox, the first switch to
        // active, then passive and active again around the probe's write.
        std::size_t index;
        bool error;
        std::string text;
    } cases[] = {
        {"buffer refused", 0, false, "Unable to set parameter: " + kBufferMessage},
        {"buffer put fails", 0, true, "Unable to set parameter: " + kBufferMessage},
        {"active refused", 1, false, "Unable to set parameter: " + kActive},
        {"active put fails", 1, true, "Unable to set parameter: " + kActive},
        {"passive refused", 2, false, "Unable to go passive."},
        {"passive put fails", 2, true, "Unable to go passive."},
        {"back to active refused", 3, false, "Unable to go passive."},
        {"back to active put fails", 3, true, "Unable to go passive."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        renew();
        // 256 words fill the 256-word buffer exactly once, so a run has one block and exactly the
        // four parameter messages the table counts on.
        configureEmu(R"("mode":"mbl")", "", 256);
        std::size_t parameters = 0;
        // The counter moves only for parameter messages: the type is tested first, so data
        // commands skip the increment. With index 2, the messages numbered 0 and 1 get the
        // kernel's usual answer and the third one fails.
        script = [&](const Packet& unit, std::size_t) -> std::optional<Answer>
        {
            if (unit->mType != PacketDataUnit::ChangeParameterRequest || parameters++ != c.index)
                return std::nullopt;
            if (c.error)
                return putError();
            Answer answer;
            answer.refused = true;
            return answer;
        };
        programBuffer(0x3F8000, 256);
        ASSERT_TRUE(run());
        // Unlike a failed put of a data command, a failed put of a parameter message does not
        // count as a link failure, so both kinds of row expect false.
        expectFailed(c.text, false);
        // One more than the index means that the failed message was the last parameter message: it
        // was not repeated and none followed.
        EXPECT_EQ(parameters, c.index + 1);
        // The probe wrote only before a refused switch back.
        EXPECT_EQ(probe->writes.size(), c.index == 3 ? 1u : 0u);
    }
}

// When the probe cannot write, the run ends between the two switches. The last parameter message
// is still the one to passive, and no 0xDB asks the kernel to program a buffer that was not
// filled.
TEST_F(Cl232EmuFailure, FailedBufferWriteLeavesTheLinkPassive)
{
    configureEmu(R"("mode":"mbl")", "", 256);
    programBuffer(0x3F8000, 256);
    probe->failWrites = true;
    ASSERT_TRUE(run());
    expectFailed("Unable to write memory.", true);
    EXPECT_EQ(parameterMessages().back(), kPassive);
    EXPECT_EQ(count(0xDB), 0u);
}

TEST_F(Cl232EmuFailure, BufferedBlockWithoutAProbeFailsToWrite)
{
    // Calls configure directly with a mailbox of its own, 0x9000 and 0x9100 in decimal. The
    // mailbox check therefore passes and the run gets as far as the write, which has no probe to
    // go through.
    configure(R"("emubuf":[36864,37120],"mode":"mbl")", "", 256);
    programBuffer(0x3F8000, 256);
    ASSERT_TRUE(run());
    expectFailed("Unable to write memory.", true);
}

// A lost answer to an inline block is repaired by sending the same block again, after which the
// run goes on to completion.
TEST_F(Cl232EmuFailure, SilenceOnceRepeatsAnInlineBlockOnly)
{
    configureBl();
    // Limits the silence to the first 0xD2. The repeat and the later blocks get the usual answer,
    // because the script returns nothing for them.
    bool dropped = false;
    script = [&](const Packet& unit, std::size_t) -> std::optional<Answer>
    {
        const Words words = bytesWords(unit->mData);
        if (!dropped && unit->mType == PacketDataUnit::Request && words[0] == 0xD2)
        {
            dropped = true;
            return Answer::silent();
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(last().state, Loader::Completed);
    // 48 words make three blocks, and the first is sent twice: four in all.
    EXPECT_EQ(count(0xD2), 4u);
    const auto sent = commands();
    // The last four commands are first block, its repeat, second block, third block. Comparing the
    // fourth and third from the end shows that the repeat has the same address and data.
    EXPECT_EQ(sent[sent.size() - 3], sent[sent.size() - 4]);
}

TEST_F(Cl232EmuFailure, MissingMailboxOrModuleFailsAtItsStep)
{
    // The mailbox needs exactly two numbers. None, one and three are each accepted as a setting
    // and refused only when the run starts.
    for (const char* settings :
         {R"("mode":"bl")", R"("mode":"bl","emubuf":[36864])", R"("mode":"bl","emubuf":[36864,37120,1])"})
    {
        SCOPED_TRACE(settings);
        renew();
        ASSERT_TRUE(loader->setParameter("settings", std::string(R"({"settings":{)") + settings + "}}"));
        ASSERT_TRUE(loader->setProgData(image(16)));
        ASSERT_TRUE(run());
        expectFailed("Emulator buffer not configured.", false);
        // Not even a parameter message goes out, so the mailbox is checked before the first send.
        EXPECT_TRUE(packets->requests().empty());
    }

    // No module: fails at the security step, nothing sent for it.
    renew();
    configureEmu(R"("mode":"bl")");
    ASSERT_TRUE(run());
    expectFailed("Invalid target access configured.", false);
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xDA, 0xD6}));
}

// The time a command may take runs from before its put, so a slow put shortens the wait for the
// answer instead of adding to it.
TEST_F(Cl232EmuFailure, TheWaitAfterASlowPutKeepsTheCommandsDeadline)
{
    configureBl(16);
    // The ping's put is confirmed after its 250 ms have passed, the block's 750 ms into its 1000 ms.
    std::size_t pingWait = 0, blockWait = 0;
    // Sleeping inside the script holds up the put's confirmation, since the script runs before the
    // answer is given.
    script = [&](const Packet& unit, std::size_t) -> std::optional<Answer>
    {
        const Words words = bytesWords(unit->mData);
        if (unit->mType != PacketDataUnit::Request || words.empty())
            return std::nullopt;
        if (words[0] == 0xD0)
        {
            // The number of waits so far is the index that this command's own wait will get,
            // because the loader starts waiting only after the put is confirmed.
            pingWait = packets->indicationWaits().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (words[0] == 0xD2)
        {
            blockWait = packets->indicationWaits().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(750));
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(last().state, Loader::Completed);
    const auto& waits = packets->indicationWaits();
    ASSERT_GT(waits.size(), blockWait);
    // After 300 ms nothing is left of the ping's 250 ms. The wait is then 1 ms, not zero or a
    // negative number turned into a huge unsigned one, and the answer already there is still
    // taken.
    EXPECT_EQ(waits[pingWait], 1u);
    EXPECT_GE(waits[blockWait], 1u);
    // 1000 ms less at least 750 ms of sleep leaves at most 250 ms. A wait that started afresh
    // would be near 1000 ms.
    EXPECT_LE(waits[blockWait], 250u);
}

// Sweeps the moment of the cancel over a whole run, once with inline blocks and once through a
// program buffer, so that it falls into each kind of step.
TEST_F(Cl232EmuFailure, CancelAtAnyPointEndsCancelledWithoutText)
{
    int length = 0;
    for (const bool buffered : {false, true})
    {
        SCOPED_TRACE(buffered);
        renew();
        configureBl(64);
        if (buffered)
            programBuffer(0x3F8000, 16);
        ASSERT_TRUE(run());
        ASSERT_EQ(last().state, Loader::Completed);
        // An undisturbed run first gives the number of answers the kernel served, which sets the
        // scale for the sweep. For 64 words the inline run alone has ten data commands: six before
        // programming and four blocks.
        length = static_cast<int>(served);
        ASSERT_GT(length, 8);
        // The limit of twice the length is only a stop for a run that does not end; the sweep is
        // meant to leave through the break below.
        for (int answers = 0; answers < 2 * length; ++answers)
        {
            SCOPED_TRACE(answers);
            renew();
            configureBl(64);
            if (buffered)
                programBuffer(0x3F8000, 16);
            if (!cancelAfter(*this, answers, [this] { return kernel(); }))
                break;
            // The final report must carry the data of an empty event, so no failure text left from
            // the interrupted step shows up.
            EXPECT_EQ(last().data, LoaderEvent::makeNoEvent()->data);
        }
    }
}

// A cancel from the probe's write itself: the switch back to active is not sent.
class CancellingProbe : public BufferProbe
{
public:
    // The callback runs before the base class records the write, so a cancel arrives while the
    // link is passive. The write is still carried out and its result returned to the loader.
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override
    {
        if (onWrite)
            onWrite();
        return BufferProbe::writeMemory(address, buffer, count);
    }
    // May stay empty: it is tested before the call, as calling an empty std::function throws.
    std::function<void()> onWrite;
};

TEST_F(Cl232EmuFailure, CancelDuringABufferWriteSendsNothingMore)
{
    auto* cancelling = new CancellingProbe;
    // The handle takes ownership of the new probe and lets go of the old one. The fixture's bare
    // pointer is moved along with it, or it would still point to the former probe.
    handle.reset(cancelling);
    probe = cancelling;
    configureEmu(R"("mode":"mbl")", "", 256);
    programBuffer(0x3F8000, 256);
    cancelling->onWrite = [this] { loader->cancel(); };
    start();
    pump([this] { return kernel(); });
    settle();
    // Counted once everything has settled after the cancel, then compared after settling again, so
    // a message sent late would show as a difference.
    const std::size_t sent = packets->requests().size();
    EXPECT_EQ(finalReports(), 1);
    EXPECT_EQ(last().state, Loader::Canceled);
    EXPECT_EQ(last().data, LoaderEvent::makeNoEvent()->data);
    EXPECT_EQ(parameterMessages().back(), kPassive);
    settle();
    EXPECT_EQ(packets->requests().size(), sent);
}

TEST_F(Cl232EmuFailure, RandomRepliesNeverCrashAndEndAtMostOnce)
{
    // The seed is fixed and mt19937 gives the same numbers on every platform, so a failing round
    // can be repeated.
    std::mt19937 random(82);
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE(round);
        renew();
        // Dividing the round by 3 chooses the mode and by 2 the program buffer, so any six rounds
        // in a row cover both modes with and without a buffer.
        configureEmu(round % 3 == 0 ? R"("mode":"mbl")" : R"("mode":"bl")",
                     kUnlock + R"(,"sector_mask":[[true,false,true]])", 48);
        if (round % 2)
            programBuffer(0x3F8000, 16);
        start();
        for (int step = 0; step < 400 && !finished(); ++step)
        {
            settle();
            if (finished())
                break;
            // About one step in four gets a random completion, the others the kernel's proper
            // answer. That lets runs get deep into the chain before something odd happens. The
            // round ends when the kernel has nothing to answer.
            if (random() % 4 == 0)
                completeRandomly(random);
            else if (!kernel())
                break;
        }
        settle();
        // At most one and not exactly one: a round may stop at the step limit or with nothing left
        // to answer, before a final report.
        EXPECT_LE(finalReports(), 1);
        EXPECT_TRUE(nothingAfterFinal());
    }
}

} // namespace cl232emu_failure_cases
