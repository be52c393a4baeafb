// The loader on the engine's stack for it (pass-through layer, RA frames, the emulator serial plug-in)
// against a flasher kernel behind the mailbox in the probe's RAM.
#include "XblEmuC29TestSupport.h"

#include "XblEmuC29MailboxJob.h"

#include <gmock/gmock.h>

namespace emuc29_mailbox_test {

using namespace emuc29test;
using emu_test::FakeProbe;
using emu_test::MailboxKernel;
using testing::ElementsAre;

using emuc29test::MailboxJob;
using emuc29test::kProgramBuffer;

class XblEmuC29LoaderMailbox : public testing::TestWithParam<MailboxKernel::Protocol>
{
};

TEST_P(XblEmuC29LoaderMailbox, SetUpAndPingThroughTheMailbox)
{
    MailboxJob job(GetParam(), "");
    job.run();
    // This kernel answers only the ping.
    EXPECT_THAT(job.reports(),
                ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                            expected(3, 0, LoaderEvent::makeLinkError("No response to get program buf info."))));
    EXPECT_THAT(job.kernel().commands(), ElementsAre(Words{0x3E}, Words{0x24}));
}

TEST_P(XblEmuC29LoaderMailbox, NegativeAcknowledgeThroughTheMailbox)
{
    MailboxJob job(GetParam(), "");
    job.kernel().setScript([](const Words&) { return std::vector<Words>{{0x3E}, {0x7F, 0x3E, 0x01}}; });
    job.run();
    EXPECT_THAT(job.reports(), ElementsAre(expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x3E, 0x01))));
}

// Passive, the block in one probe write, active; then a command goes through the mailbox again.
TEST_P(XblEmuC29LoaderMailbox, KeyBlockStraightIntoTheProgramBuffer)
{
    MailboxJob job(GetParam(), R"("mode":"kp","hsm_rt_buf_align":4)");
    std::vector<std::uint16_t> result;
    XblEmuC29Loader& loader = job.loader();
    job.run([&] {
        Access::writeBlock(loader, {0x10, 0x20, 0x30, 0x40, 0x50}, [&](std::uint16_t units, std::uint16_t crc) {
            result = {units, crc};
            Access::sendCommand(loader, {0x3E}, 5000, [&](const Words&) { Access::finish(loader); });
        });
    });
    EXPECT_THAT(job.reports(), ElementsAre(expected(0, 0, LoaderEvent::makeNoEvent())));
    const std::vector<std::uint16_t> written{0x10, 0x20, 0x30, 0x40, 0x50, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(job.kernel().peek(kProgramBuffer, 8), written);
    int bufferWrites = 0;
    for (const auto& access : job.kernel().log())
        if (access.kind == FakeProbe::Kind::Write && access.address == kProgramBuffer)
        {
            ++bufferWrites;
            EXPECT_EQ(access.words, written);
        }
    EXPECT_EQ(bufferWrites, 1);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], 8u);
    EXPECT_THAT(job.kernel().commands(), ElementsAre(Words{0x3E}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, XblEmuC29LoaderMailbox,
                         testing::Values(MailboxKernel::Protocol::Continuous, MailboxKernel::Protocol::Stepped));

} // namespace emuc29_mailbox_test
