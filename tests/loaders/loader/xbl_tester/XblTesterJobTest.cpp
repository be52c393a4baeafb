// The simulator's bookkeeping over a job: erase completion, programming progress against the image size,
// the reset by a ping, and requests of random bytes.
#include "loaders/loader/xbl_tester/XblTesterRig.h"

#include <random>

using namespace xbltester;

namespace {

// A program request of `dataWords` data words at `address`.
Words program(std::uint32_t address, unsigned dataWords)
{
    Words words{0x23, static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address)};
    words.resize(3 + dataWords, 0xA5A5);
    return words;
}

TEST(XblTesterJob, SixtyFourByteImageInTwoRequests)
{
    TesterRig rig;
    rig.configure("", image(32));
    rig.start();
    EXPECT_EQ(rig.send(program(0x8000, 16)), (Words{0x63, 0x0000, 0x8000, 0x0000}));
    EXPECT_EQ(rig.send(program(0x8010, 16)), (Words{0x63, 0x0000, 0x8010, 0x0000}));
    EXPECT_EQ(rig.reports, (std::vector<Report>{
                               report(1, 0.0, E::makeFlashEraseCompleted()),
                               report(1, 0.5, E::makeSomeMemoryProgrammed(0x8000, 32)),
                               report(1, 1.0, E::makeMemoryProgrammingCompleted()),
                           }));
    EXPECT_TRUE(rig.waiting());
}

TEST(XblTesterJob, WithoutImageTheFirstProgramRequestCompletes)
{
    TesterRig rig;
    rig.configure();
    rig.start();
    EXPECT_EQ(rig.send(program(0x12345678, 4)), (Words{0x63, 0x1234, 0x5678, 0x0000}));
    EXPECT_EQ(rig.reports, (std::vector<Report>{
                               report(1, 0.0, E::makeFlashEraseCompleted()),
                               report(1, 1.0, E::makeMemoryProgrammingCompleted()),
                           }));
}

TEST(XblTesterJob, RefusedProgramRequestChangesNoCount)
{
    TesterRig rig;
    rig.configure("", image(32));
    rig.start();
    EXPECT_EQ(rig.send({0x23, 0x0000}), (Words{0x7F, 0x0023, 0x0013}));
    EXPECT_TRUE(rig.reports.empty());
    // Still the first data: erase completion first, and half of 64 bytes.
    rig.send(program(0x8000, 16));
    EXPECT_EQ(rig.reports, (std::vector<Report>{
                               report(1, 0.0, E::makeFlashEraseCompleted()),
                               report(1, 0.5, E::makeSomeMemoryProgrammed(0x8000, 32)),
                           }));
}

TEST(XblTesterJob, PingStartsTheCountAndProgressAgain)
{
    TesterRig rig;
    rig.configure("", image(32));
    rig.start();
    rig.send({0x3E});
    rig.send(program(0x8000, 16));
    rig.send({0x3E});
    rig.send(program(0x8000, 16));
    EXPECT_EQ(rig.reports, (std::vector<Report>{
                               report(1, 0.0, E::makeConnectionEstablished()),
                               report(1, 0.0, E::makeFlashEraseCompleted()),
                               report(1, 0.5, E::makeSomeMemoryProgrammed(0x8000, 32)),
                               report(1, 0.0, E::makeConnectionEstablished()),
                               report(1, 0.0, E::makeFlashEraseCompleted()),
                               report(1, 0.5, E::makeSomeMemoryProgrammed(0x8000, 32)),
                           }));
}

TEST(XblTesterJob, ASecondStartServesAgain)
{
    TesterRig rig;
    rig.configure("", image(32));
    rig.start();
    rig.send(program(0x8000, 16));
    EXPECT_FALSE(rig.send({0x11, 0x0001}).has_value());
    ASSERT_FALSE(rig.waiting());
    // Started again, the simulator keeps its progress until the next ping.
    rig.start();
    EXPECT_EQ(rig.send({0x04}), (Words{0x44, 0x0000, 0x0000}));
    EXPECT_EQ(rig.reports.back(), report(1, 1.0, E::makeTargetIdentified("0x0", "0")));
}

// Random units: each is answered (its code + 0x40), refused with a negative reply, or ends the serving with
// "Unknown command"; nothing is reported after the final report.
TEST(XblTesterJob, RandomRequestsNeverBreakTheSimulator)
{
    std::mt19937 random(4242);
    const std::vector<std::uint16_t> codes{0x3E, 0x02, 0x03, 0x04, 0x20, 0x26, 0x21, 0x23, 0x11};
    int answered = 0, refused = 0, ended = 0;
    for (int job = 0; job < 60; ++job)
    {
        TesterRig rig;
        rig.configure("", image(1 + random() % 200));
        rig.start();
        for (int i = 0; i < 40 && rig.waiting(); ++i)
        {
            Bytes unit(1 + random() % 24);
            for (auto& byte : unit)
                byte = static_cast<unsigned char>(random());
            // Mostly known codes, so the handlers see odd lengths and values too.
            if (random() % 4 != 0 && unit.size() >= 2)
            {
                const std::uint16_t code = codes[random() % codes.size()];
                unit[0] = static_cast<unsigned char>(code >> 8);
                unit[1] = static_cast<unsigned char>(code);
            }
            const std::size_t reportsBefore = rig.reports.size();
            const auto reply = rig.sendBytes(unit);
            const std::uint16_t code = static_cast<std::uint16_t>(unit[0] << 8 | (unit.size() > 1 ? unit[1] : 0));
            if (reply)
            {
                ASSERT_FALSE(reply->empty());
                if ((*reply)[0] == 0x7F)
                {
                    ++refused;
                    EXPECT_EQ(reply->at(1), code);
                }
                else
                {
                    ++answered;
                    EXPECT_EQ((*reply)[0], code + 0x40);
                }
                EXPECT_TRUE(rig.waiting());
                for (std::size_t r = reportsBefore; r < rig.reports.size(); ++r)
                    EXPECT_EQ(rig.reports[r].state, 1);
            }
            else if (!rig.waiting() && rig.reports.size() > reportsBefore && rig.reports.back().state != 1)
            {
                ++ended;
                EXPECT_TRUE(rig.reports.back().state == 3 || rig.reports.back().state == 0);
            }
        }
        // Whatever ended the serving made at most one final report, the last one.
        int finals = 0;
        for (const auto& r : rig.reports)
            finals += r.state != 1;
        EXPECT_LE(finals, 1);
        if (finals == 1)
        {
            EXPECT_NE(rig.reports.back().state, 1);
        }
    }
    // The seed reaches all three outcomes.
    EXPECT_GT(answered, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(ended, 0);
}

} // namespace
