// Whole jobs on the engine's stack for the loader (pass-through layer, RA frames, the emulator serial
// plug-in) against the XBL-C29 kernel model behind the mailbox, in both mailbox protocols: programming an
// srec_cat image, keys, secure provisioning, a silent kernel, and random replies and cancels.
#include "XblEmuC29MailboxJob.h"

#include "support/XblC29MailboxKernel.h"

#include <gmock/gmock.h>

#include <random>

namespace emuc29_job_test {

using namespace emuc29test;
using emu_test::XblC29KernelModel;
using emu_test::XblC29MailboxKernel;
using testing::ElementsAre;
using ModelJob = BasicMailboxJob<XblC29MailboxKernel>;
using Protocol = emu_test::MailboxKernel::Protocol;

constexpr std::uint32_t kBigBuffer = 0x20010000;
// The settings below give this address in decimal as 537788416, and the commands carry it as two
// words, 0x200E and 0x0000.
constexpr std::uint32_t kHsmBuffer = 0x200E0000;

// A job whose kernel has a program buffer of `bufferWords` (0: none) and an HSM runtime buffer, with
// probe calls of 1 ms.
struct Job
{
    // The kernel is prepared here, before the test starts the job, so its buffers exist by the
    // time the first command arrives.
    Job(Protocol protocol, const std::string& members, std::uint16_t bufferWords = 0,
        Regions regions = Regions::None, const std::string& global = "")
        : job(protocol, members, regions, global)
    {
        job.kernel().setCallDuration(std::chrono::milliseconds(1));
        job.kernel().addBuffer(kBigBuffer, 1024);
        job.kernel().addBuffer(kHsmBuffer, 0x8000);
        // The address is passed even when there is no program buffer; a size of 0 is what says so.
        job.kernel().model().setProgramBuffer(kBigBuffer, bufferWords);
    }

    XblC29KernelModel& model() { return job.kernel().model(); }

    ModelJob job;
};

// Returns the first report that is not Running and ignores what follows it, so it does not prove
// that the job ended only once; the random test checks that. Without a final report the result is
// a default one.
xbltest::Report finalOf(const std::vector<xbltest::Report>& reports)
{
    for (const auto& report : reports)
        if (report.state != Loader::Running)
            return report;
    return {};
}

// The parameter is the mailbox protocol, so each TEST_P runs once with Continuous and once with
// Stepped.
class XblEmuC29LoaderJob : public testing::TestWithParam<Protocol>
{
};

TEST_P(XblEmuC29LoaderJob, ApplicationImageInlineAndThroughTheBuffer)
{
    // The same image goes through both ways of programming: size 0 forces the data into the
    // commands themselves, 0x0200 lets the loader use the buffer.
    for (const std::uint16_t bufferWords : {std::uint16_t{0}, std::uint16_t{0x0200}})
    {
        SCOPED_TRACE(bufferWords);
        c29test::Images images;
        auto image = images.make("-generate 0x10001000 0x10001500 -repeat-data 0x11 0x22 0x33 "
                                 "-generate 0x10002800 0x10002880 -repeat-string torvex");
        ASSERT_TRUE(image);
        Job job(GetParam(), "", bufferWords, Regions::None, R"("sector_mask":[[true,false,true]])");
        ASSERT_TRUE(job.job.loader().setProgData(image));
        job.job.run();
        EXPECT_EQ(finalOf(job.job.reports()), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
        const auto flash = job.model().flash();
        for (const auto& [start, end] : {std::pair<std::uint32_t, std::uint32_t>{0x10001000, 0x10001500},
                                         std::pair<std::uint32_t, std::uint32_t>{0x10002800, 0x10002880}})
        {
            const std::vector<std::uint8_t> expectedBytes = images.bytes(start, end);
            std::vector<std::uint8_t> programmed;
            // An address the kernel never wrote reads as 0xFF, like erased flash. Neither pattern
            // in the image contains 0xFF, so a missed byte shows up as a difference.
            for (std::uint32_t address = start; address < start + expectedBytes.size(); ++address)
                programmed.push_back(flash.count(address) ? flash.at(address) : 0xFF);
            EXPECT_EQ(programmed, expectedBytes);
        }
        // The mask [true, false, true] selects sectors 0 and 2, and the middle one must stay
        // untouched.
        EXPECT_THAT(job.model().erasedSectors(), ElementsAre(0, 2));
        EXPECT_EQ(job.model().crcErrors(), 0);
        const auto codes = job.job.kernel().commands();
        std::size_t buffered = 0;
        for (const auto& words : codes)
            buffered += words[0] == 0x25;
        // Checks both directions: no such command without a buffer, and at least one with it.
        EXPECT_EQ(buffered > 0, bufferWords != 0);
    }
}

// Five key bytes with an alignment of 4 are sent as eight, the last three being 0xFF. The key
// command that follows still gives the true length.
TEST_P(XblEmuC29LoaderJob, KeysThroughTheBufferPaddedToTheAlignment)
{
    Job job(GetParam(), R"("mode":"kp","hsm_rt_buf_addr":537788416,"hsm_rt_buf_align":4)", 0x0200);
    auto image = boost::make_shared<ProgData>(true, 1);
    ASSERT_TRUE(image->addSegment(0, std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x40, 0x50}));
    ASSERT_TRUE(job.job.loader().setProgData(image));
    job.job.run();
    EXPECT_EQ(finalOf(job.job.reports()), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    const auto received = job.model().received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x40, 0x50, 0xFF, 0xFF, 0xFF}));
    // The transfer states the padded length of 8, and the next command the 5 bytes that are really
    // key data.
    EXPECT_EQ(received[0].command.at(3), 8u);
    EXPECT_EQ(job.model().crcErrors(), 0);
    EXPECT_EQ(received[1].command, (Words{0x3D, 5, 0x200E, 0x0000, 5, 1}));
}

TEST_P(XblEmuC29LoaderJob, SecureProvisioningChunksReachTheHsmBuffer)
{
    // In hex the blocks are 100 bytes at 0x10001000 for the certificate and 20000 bytes at
    // 0x10010000 for the data, matching the two segments of the image. The data exceeds one
    // 16384-byte chunk and is split into 16384 + 3616.
    Job job(GetParam(),
            R"("mode":"cp","hsm_rt_buf_addr":537788416,"certified_blocks":{"HSM":[268439552,100,268500992,20000]})");
    auto image = c29test::bytesImage(0x10001000, 100);
    ASSERT_TRUE(image->addSegment(0x10010000, std::vector<std::uint8_t>(20000, 0x5A)));
    ASSERT_TRUE(job.job.loader().setProgData(image));
    job.job.run();
    EXPECT_EQ(finalOf(job.job.reports()), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    std::vector<std::vector<std::uint8_t>> read;
    // Commands that bring no bytes are skipped, so that what remains compares one to one with the
    // payload's chunks, in order.
    for (const auto& received : job.model().received())
        if (!received.bytes.empty())
            read.push_back(received.bytes);
    EXPECT_EQ(read, job.job.loader().payload().chunks);
}

INSTANTIATE_TEST_SUITE_P(Protocols, XblEmuC29LoaderJob, testing::Values(Protocol::Continuous, Protocol::Stepped));

// Ten pings of 1000 ms each go unanswered: the job fails after about ten seconds.
TEST(XblEmuC29LoaderSlowJob, TenSilentPingsGiveThePingText)
{
    Job job(Protocol::Continuous, "");
    ASSERT_TRUE(job.job.loader().setProgData(c29test::bytesImage(0x10001000, 8)));
    // Silences as many pings as the loader sends before it gives up; an eleventh would be
    // answered.
    job.model().silence(0x3E, 10);
    const auto started = std::chrono::steady_clock::now();
    job.job.start();
    ASSERT_TRUE(job.job.waitForEnd(std::chrono::seconds(60)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(finalOf(job.job.reports()),
              expected(3, 0,
                       LoaderEvent::makeLinkError(
                           "No response to ping. The flasher was downloaded but did not answer within 10000 ms (10 "
                           "attempts, 1000 ms apart), so the device booted and accepted the download but the flasher "
                           "did not start or could not reply.")));
    // Ten waits of 1000 ms make 10000; the bound leaves 100 ms for timer tolerance.
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    // Nothing may follow the last ping, neither another attempt nor the next step of the job.
    EXPECT_EQ(job.job.kernel().commands().size(), 10u);
}

// Random replies at random commands, and a cancel from this thread at a random moment: every job ends with
// at most one final report and nothing after it, its loader thread runs out of work, and the probe is never
// called twice at once or outside the mailbox and the buffers.
TEST(XblEmuC29LoaderRandomJob, RandomRepliesAndCancels)
{
    // A fixed seed repeats the same settings and replies in each run, though the moment of a
    // cancel still depends on the threads.
    std::mt19937 random(20261218);
    // Twelve rounds give each of the four modes three turns, one without a program buffer and two
    // with it. The protocol alternates with the round, so app and kp run with Continuous, hsmrt
    // and cp with Stepped.
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE(round);
        const Protocol protocol = round % 2 == 0 ? Protocol::Continuous : Protocol::Stepped;
        const char* const modes[] = {"app", "hsmrt", "kp", "cp"};
        Job job(protocol,
                std::string(R"("mode":")") + modes[round % 4] +
                    R"(","hsm_rt_buf_addr":537788416,"hsm_rt_base_addr":537788416,"certified_blocks":{"HSM":[268439552,16,268439568,64]})",
                    static_cast<std::uint16_t>(round % 3 == 0 ? 0 : 0x0200), Regions::None,
                R"("sector_mask":[[true]])");
        ASSERT_TRUE(job.job.loader().setProgData(c29test::bytesImage(0x10001000, 100)));
        // Drawn here and captured by value, so that the override does not touch `random`, which
        // this thread goes on using while the job runs.
        const unsigned seed = random();
        job.model().setOverride([seed](const Words& command, int) -> std::optional<XblC29KernelModel::Override> {
            // The draw depends only on the seed, the code and the length of the command. A
            // repeated command therefore meets the same fate within a round, whatever the order of
            // the calls.
            std::mt19937 draw(seed ^ (command.empty() ? 0u : command[0] * 7919u + command.size()));
            // About two commands in three are left to the model, so that jobs get past their first
            // steps.
            if (draw() % 3 != 0)
                return std::nullopt;
            XblC29KernelModel::Override override;
            // Zero replies is a case of its own: the command is then met with silence.
            const unsigned replies = draw() % 3;
            for (unsigned r = 0; r < replies; ++r)
            {
                Words reply;
                // Mostly the right reply code, so that the words after it count.
                reply.push_back(draw() % 2 ? static_cast<std::uint16_t>(command[0] + 0x40)
                                           : static_cast<std::uint16_t>(draw()));
                // Up to nine words, three quarters of them between 0 and 3, since small values are
                // more likely to pass as a status than wholly random ones.
                for (unsigned w = draw() % 10; w > 0; --w)
                    reply.push_back(static_cast<std::uint16_t>(draw() % 4 == 0 ? draw() : draw() % 4));
                override.replies.push_back(reply);
            }
            override.late = draw() % 5 == 0;
            return override;
        });
        job.job.start();
        // The result is ignored on purpose: the job may have ended by itself or still be running,
        // and the cancel that follows has to work in both cases.
        job.job.waitForEnd(std::chrono::milliseconds(random() % 400));
        job.job.loader().cancel();
        // Has to come before the reports are read, or a late one could still arrive after the
        // count.
        EXPECT_TRUE(job.job.waitForIdle()) << "the loader thread did not run out of work";
        const auto reports = job.job.reports();
        int finals = 0;
        for (const auto& report : reports)
        {
            // Checked before the current report is counted, so anything that comes after a final
            // report fails, even another final one.
            EXPECT_EQ(finals, 0) << "a report after the final one";
            finals += report.state != Loader::Running;
        }
        // None is allowed as well, because a cancelled job need not report its end.
        EXPECT_LE(finals, 1);
    }
}

} // namespace emuc29_job_test
