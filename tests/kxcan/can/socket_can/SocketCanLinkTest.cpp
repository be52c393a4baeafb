// SocketCanLink through the scripted kernel: when it leaves an interface alone, how it stops, writes and
// starts one, the messages and commands it leaves, and how it turns a phase into the kernel's record.
#include "FakeNetlinkKernel.h"
#include "kxcan/can/socket_can/SocketCanLink.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace netlinkfake;

namespace {

// The command that the messages suggest for the timing "500000". It names no sample point because
// that timing gives none.
const char* const kClassicCommand =
    "sudo ip link set can0 down; sudo ip link set can0 type can bitrate 500000; sudo ip link set can0 up";

CanBitTiming timingOf(const std::string& text)
{
    CanBitTiming timing;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. After
    // a parse error the test goes on with the timing as it is.
    EXPECT_TRUE(timing.parse(text)) << timing.error;
    return timing;
}

// Sample points are in tenths of a percent, so 875 is 87.5 %. The default of 16 quanta gives a
// prop_seg of 11. A count below 5 would wrap around, as the fields are unsigned.
can_bittiming running(std::uint32_t bitrate, std::uint32_t samplePoint, std::uint32_t quanta = 16)
{
    // prop_seg + phase_seg1 + phase_seg2 + 1 = quanta
    return {bitrate, samplePoint, 50, quanta - 5, 2, 2, 1, 4};
}

// First segment 1 to 256, second segment 1 to 128, jump width up to 128, prescaler 1 to 1024 in
// steps of 1. Tests of refusals narrow one of these at a time.
can_bittiming_const wideLimits()
{
    return {"fake", 1, 256, 1, 128, 128, 1, 1024, 1};
}

// The device starts at 250 kbit/s and reports 500 kbit/s once written, so configure("500000") has
// a reason to change it and finds the wanted timing afterwards. Tests bend single fields of the
// device from there.
class SocketCanLinkConfigure : public testing::Test
{
protected:
    SocketCanLinkConfigure()
    {
        kernel.device.emplace();
        device().bitTiming = running(250000, 875);
        device().bitTimingAfterWrite = running(500000, 875);
        device().limits = wideLimits();
        device().dataLimits = wideLimits();
    }

    // Valid only while kernel.device holds a value; a test that resets it must use scripted
    // replies instead.
    FakeCanDevice& device() { return *kernel.device; }

    // Each call uses a new link, so what carries over between calls is the state of the fake
    // kernel. The error is copied out because the link ends with the call.
    bool configure(const std::string& timing)
    {
        SocketCanLink link("can0", kernel);
        const bool configured = link.configure(timingOf(timing));
        lastError = link.lastError;
        return configured;
    }

    // Reads are left out, which makes an empty list mean that the interface was not touched. The
    // requests add up over calls until a test clears them.
    std::vector<std::string> changes() const
    {
        std::vector<std::string> kinds;
        for (const auto& kind : kernel.requestKinds())
            if (kind != "get")
                kinds.push_back(kind);
        return kinds;
    }

    FakeNetlinkKernel kernel;
    std::string lastError;
};

using Changes = std::vector<std::string>;

} // namespace

TEST_F(SocketCanLinkConfigure, AnInterfaceThatRunsTheTimingSeesNoChange)
{
    device().bitTiming = running(500000, 875);
    EXPECT_TRUE(configure("500000"));
    EXPECT_EQ(changes(), Changes{});
    EXPECT_EQ(lastError, "");

    // Classic timing on an interface with CAN FD switched on still matches.
    device().ctrlMode = {CAN_CTRLMODE_FD, CAN_CTRLMODE_FD};
    device().dataBitTiming = running(2000000, 750);
    EXPECT_TRUE(configure("500000"));

    // In a timing with a data phase, a phase without a sample point is expected at 80 %, hence 800
    // here where the classic timing above accepted 875.
    device().bitTiming = running(500000, 800);
    device().dataBitTiming = running(2000000, 800);
    // The first four numbers are the ranges of the offset and the filter, the last two the values
    // in use. The offset of 10 is the one asked for, so nothing has to be written.
    device().tdc = can_tdc_info{1, 63, 0, 0, 10, 0};
    EXPECT_TRUE(configure(R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":10}})"));
    EXPECT_EQ(changes(), Changes{});
}

TEST_F(SocketCanLinkConfigure, OtherwiseItStopsWritesAndStarts)
{
    EXPECT_TRUE(configure("500000")) << lastError;
    EXPECT_EQ(changes(), (Changes{"down", "write", "up"}));
    EXPECT_EQ(device().bitTiming.bitrate, 500000u);
    EXPECT_EQ(lastError, "");
}

TEST_F(SocketCanLinkConfigure, AFailedWriteRestartsOnlyARunningInterface)
{
    // The stop succeeds and the write fails, so the link has to bring the interface up again
    // before it reports the error.
    device().writeError = EOPNOTSUPP;
    const std::string expected = std::string("Unable to configure the CAN bit timing of interface can0 (Operation not "
                                             "supported); configure the interface with '") +
        kClassicCommand + "'.";
    EXPECT_FALSE(configure("500000"));
    EXPECT_EQ(changes(), (Changes{"down", "write", "up"}));
    EXPECT_EQ(lastError, expected);

    // Without this, changes() would list the requests of the first run too.
    kernel.requests.clear();
    // An interface that was stopped beforehand stays stopped after the failed write: no "up"
    // follows, and the message is the same.
    device().state = CAN_STATE_STOPPED;
    EXPECT_FALSE(configure("500000"));
    EXPECT_EQ(changes(), (Changes{"down", "write"}));
    EXPECT_EQ(lastError, expected);
}

TEST_F(SocketCanLinkConfigure, AFailedStopTriesNothingMore)
{
    // The stop is the first change, so its failure leaves the old bit rate in place, and there is
    // nothing to start again.
    device().stopError = EPERM;
    EXPECT_FALSE(configure("500000"));
    EXPECT_EQ(changes(), Changes{"down"});
    EXPECT_EQ(lastError,
        std::string("Unable to configure the CAN bit timing of interface can0 (Operation not permitted); "
                    "configure the interface with '") +
            kClassicCommand + "'.");
    EXPECT_EQ(device().bitTiming.bitrate, 250000u);
}

TEST_F(SocketCanLinkConfigure, AFailedStartAndATimingNotTakenAreReported)
{
    device().startError = ENETDOWN;
    EXPECT_FALSE(configure("500000"));
    EXPECT_EQ(lastError,
        std::string("Unable to configure the CAN bit timing of interface can0 (Network is down); configure the "
                    "interface with '") +
            kClassicCommand + "'.");

    // The first half left the device at 500 kbit/s. Both timings go back to 250 kbit/s, so that a
    // change is needed and the write has no effect: all three requests succeed and only reading
    // the timing back shows the mismatch.
    device().startError = 0;
    device().bitTiming = running(250000, 875);
    device().bitTimingAfterWrite = running(250000, 875);
    kernel.requests.clear();
    EXPECT_FALSE(configure("500000"));
    EXPECT_EQ(changes(), (Changes{"down", "write", "up"}));
    EXPECT_EQ(lastError,
        std::string("Interface can0 does not run the CAN bit timing it was configured with; configure the interface "
                    "with '") +
            kClassicCommand + "'.");
}

TEST_F(SocketCanLinkConfigure, CanFdWithoutSamplePointsIsWrittenAndComparedAtEightyPercent)
{
    // The failing write serves to get the command into lastError, where the sample points can be
    // checked.
    device().writeError = EOPNOTSUPP;
    EXPECT_FALSE(configure("500000/2000000"));
    EXPECT_NE(lastError.find("'sudo ip link set can0 down; sudo ip link set can0 type can bitrate 500000 "
                             "sample-point 0.800 dbitrate 2000000 dsample-point 0.800 fd on; sudo ip link set can0 "
                             "up'"),
        std::string::npos)
        << lastError;
    // The records written carry 800 in both phases (bytes 8 to 11 of each timing's payload).
    const Bytes& written = kernel.requests.at(kernel.requests.size() - 2);
    // Numbers are in little-endian order: 20a10700 is 500000, 80841e00 is 2000000 and 20030000 is
    // 800.
    EXPECT_NE(hex(written).find(hex(fromHex("2400 0100 20a10700 20030000"))), std::string::npos);
    EXPECT_NE(hex(written).find(hex(fromHex("2400 0900 80841e00 20030000"))), std::string::npos);

    device().writeError = 0;
    device().ctrlModeAfterWrite = {CAN_CTRLMODE_FD, CAN_CTRLMODE_FD};
    // Both phases come back 10 tenths away from 800, in opposite directions, and still count as
    // the timing asked for.
    device().bitTimingAfterWrite = running(500000, 810);
    device().dataBitTimingAfterWrite = running(2000000, 790);
    EXPECT_TRUE(configure("500000/2000000")) << lastError;
    // 80.0 % is compared with a tolerance of 500 / 16 + 2 = 33 tenths.
    kernel.requests.clear();
    // 833 is 33 above 800 and just passes without a change; 834 is one too far and leads to a new
    // configuration.
    device().bitTiming = running(500000, 833);
    EXPECT_TRUE(configure("500000/2000000"));
    EXPECT_EQ(changes(), Changes{});
    device().bitTiming = running(500000, 834);
    // The device keeps 834 after the write as well, so the check after the start fails too.
    device().bitTimingAfterWrite = running(500000, 834);
    EXPECT_FALSE(configure("500000/2000000"));
    EXPECT_EQ(changes(), (Changes{"down", "write", "up"}));
    EXPECT_EQ(lastError.find("Interface can0 does not run the CAN bit timing it was configured with;"), 0u);
}

TEST_F(SocketCanLinkConfigure, SecondarySamplePoint)
{
    const std::string timing = R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":10,"ssp_filter":20}})";
    device().writeError = EOPNOTSUPP;
    // Offset 1 to 127 and filter 0 to 63 both admit the requested 10 and 20, so configuring gets
    // as far as the write.
    device().tdc = can_tdc_info{1, 127, 0, 63, 0, 0};
    EXPECT_FALSE(configure(timing));
    EXPECT_NE(lastError.find("dbitrate 2000000 dsample-point 0.800 tdc-mode auto tdco 10 tdcf 20 fd on;"),
        std::string::npos)
        << lastError;

    struct TdcCase
    {
        std::optional<can_tdc_info> tdc;
        const char* error;
    };
    // Most rows move one limit just past the request: a minimum of 11 or a maximum of 9 for the
    // offset 10, a minimum of 21 for the filter 20.
    const std::vector<TdcCase> cases{
        {std::nullopt,
            "Interface can0 does not support a secondary sample point; leave out ssp_offset and ssp_filter."},
        {can_tdc_info{11, 127, 0, 63, 0, 0}, "Interface can0 takes an 'ssp_offset' of 11 to 127 data time quanta."},
        {can_tdc_info{1, 9, 0, 63, 0, 0}, "Interface can0 takes an 'ssp_offset' of 1 to 9 data time quanta."},
        {can_tdc_info{1, 127, 21, 63, 0, 0}, "Interface can0 takes an 'ssp_filter' of 21 to 63 data time quanta."},
        // Without a TDCF range only a filter of 0 passes.
        {can_tdc_info{1, 127, 0, 0, 0, 0}, "Interface can0 takes an 'ssp_filter' of 0 to 0 data time quanta."},
    };
    for (const auto& c : cases)
    {
        kernel.requests.clear();
        device().tdc = c.tdc;
        EXPECT_FALSE(configure(timing));
        EXPECT_EQ(lastError, c.error);
        // The ranges are checked before the interface is stopped, so a refused request does not
        // interrupt its traffic.
        EXPECT_EQ(changes(), Changes{});
    }

    device().writeError = 0;
    device().tdc = can_tdc_info{1, 127, 0, 63, 0, 0};
    // For the timing to match after the write, the device has to report CAN FD and automatic delay
    // compensation as switched on, 80 % in both phases, and the offset 10 and filter 20 in use.
    device().ctrlModeAfterWrite = {CAN_CTRLMODE_FD, CAN_CTRLMODE_FD | CAN_CTRLMODE_TDC_AUTO};
    device().bitTimingAfterWrite = running(500000, 800);
    device().dataBitTimingAfterWrite = running(2000000, 800);
    device().tdcAfterWrite = can_tdc_info{1, 127, 0, 63, 10, 20};
    EXPECT_TRUE(configure(timing)) << lastError;
}

TEST_F(SocketCanLinkConfigure, TimeQuantaNeedTheControllersClockAndLimits)
{
    const std::string timing = R"({"nominal":{"rate":500000,"tq":40},"data":{"rate":2000000}})";
    // A clock of 0 counts as unreadable, since no prescaler can be worked out from it.
    device().clock = {0};
    EXPECT_FALSE(configure(timing));
    EXPECT_EQ(lastError, "Unable to read the CAN clock of interface can0.");

    device().clock = {80000000};
    device().writeError = EOPNOTSUPP;
    EXPECT_FALSE(configure(timing));
    // 80 MHz / (500000 * 40) gives a prescaler of 4, and 4 clock ticks last 50 ns. The segments
    // make 1 + 15 + 16 + 8 = 40 quanta with the sample point after 32 of them, at 80 %. The jump
    // width, not given, comes out as 8, like the second phase segment.
    EXPECT_NE(lastError.find("type can tq 50 prop-seg 15 phase-seg1 16 phase-seg2 8 sjw 8 dbitrate 2000000 "
                             "dsample-point 0.800 fd on;"),
        std::string::npos)
        << lastError;

    // A controller that reports no data-phase limits is not a CAN FD controller.
    kernel.device.reset();
    // With the device gone, these replies supply the clock, then the nominal limits, then a link
    // without any limits, which is where the data phase fails.
    kernel.replies = {{canLink(7, "can0", {recordAttribute(IFLA_CAN_CLOCK, can_clock{80000000})})},
        {canLink(7, "can0", {recordAttribute(IFLA_CAN_BITTIMING_CONST, wideLimits())})},
        {canLink(7, "can0", {})}};
    EXPECT_FALSE(configure(timing));
    EXPECT_EQ(lastError, "Unable to read the CAN FD bit-timing limits of interface can0.");
}

TEST(SocketCanLinkMatch, SamplePointToleranceIsHalfAQuantumPlusTwo)
{
    // 500 / 16 is 31 in whole numbers, plus 2 makes 33, so 87.5 % accepts 842 to 908. The bit rate
    // has no tolerance.
    const CanBitTiming wanted = timingOf("500000@87.5/2000000");
    EXPECT_TRUE(SocketCanLink::matchesBitTiming(wanted, false, running(500000, 842)));
    EXPECT_FALSE(SocketCanLink::matchesBitTiming(wanted, false, running(500000, 841)));
    EXPECT_TRUE(SocketCanLink::matchesBitTiming(wanted, false, running(500000, 908)));
    EXPECT_FALSE(SocketCanLink::matchesBitTiming(wanted, false, running(500000, 909)));
    EXPECT_FALSE(SocketCanLink::matchesBitTiming(wanted, false, running(250000, 875)));

    // Once time quanta are given, their number per bit and the jump width have to match as well:
    // 20 quanta instead of 16, or a jump width of 2 instead of 1, is another timing even at the
    // same rate and sample point.
    const CanBitTiming quanta = timingOf(R"({"nominal":{"rate":500000,"tq":16,"sjw":1},"data":{"rate":2000000}})");
    EXPECT_TRUE(SocketCanLink::matchesBitTiming(quanta, false, running(500000, 800, 16)));
    EXPECT_FALSE(SocketCanLink::matchesBitTiming(quanta, false, running(500000, 800, 20)));
    can_bittiming otherJump = running(500000, 800, 16);
    otherJump.sjw = 2;
    EXPECT_FALSE(SocketCanLink::matchesBitTiming(quanta, false, otherJump));

    // Segments that wrap to zero quanta in 32 bits do not divide by zero: 2^32 quanta leave a tolerance of 2.
    can_bittiming wrapped = running(500000, 877);
    // 0xFFFFFFFF + 0 + 0 + 1 is 0 in 32 bits. With the tolerance of 2, 877 is the last value
    // accepted for 875.
    wrapped.prop_seg = 0xFFFFFFFF;
    wrapped.phase_seg1 = 0;
    wrapped.phase_seg2 = 0;
    EXPECT_TRUE(SocketCanLink::matchesBitTiming(wanted, false, wrapped));
    wrapped.sample_point = 878;
    EXPECT_FALSE(SocketCanLink::matchesBitTiming(wanted, false, wrapped));
}

TEST(SocketCanLinkFill, PhasesBecomeKernelRecords)
{
    struct FillCase
    {
        const char* what;
        std::uint32_t rate;
        std::uint32_t samplePoint;
        std::uint32_t tq;
        std::uint32_t sjw;
        std::uint32_t clock;
        can_bittiming expected; // bitrate, sample_point, tq, prop_seg, phase_seg1, phase_seg2, sjw, brp
    };
    // Without tq the record carries rate and sample point, 800 if none is given; with tq it
    // carries segments and leaves both at 0. In the fourth row 76 MHz / (1000000 * 19) is a
    // prescaler of 4, or 52.6 ns, taken as 53. 57.9 % of 19 quanta is 11, so the segments before
    // the sample point have 10: phase_seg1 holds the jump width of 8, and 2 remain for prop_seg.
    const std::vector<FillCase> cases{
        {"rate only", 2000000, 0, 0, 0, 0, {2000000, 800, 0, 0, 0, 0, 0, 0}},
        {"rate, sample point and jump width", 2000000, 750, 0, 3, 0, {2000000, 750, 0, 0, 0, 0, 3, 0}},
        {"tseg1 31, sjw 8", 500000, 0, 40, 0, 80000000, {0, 0, 50, 15, 16, 8, 8, 0}},
        {"tseg1 10, sjw 8", 1000000, 579, 19, 8, 76000000, {0, 0, 53, 2, 8, 8, 8, 0}},
        {"12.5 ns taken as 13 ns", 2000000, 0, 40, 0, 80000000, {0, 0, 13, 15, 16, 8, 8, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CanBitTiming timing = timingOf("500000/2000000");
        // Replaces the parsed data phase with the row's rate, sample point, quanta and jump width;
        // the flag true below selects this phase.
        timing.data = {c.rate, c.samplePoint, c.tq, c.sjw};
        can_bittiming out;
        std::string error;
        ASSERT_TRUE(SocketCanLink::fillBitTiming(timing, true, c.clock, wideLimits(), out, error)) << error;
        // Comparing the bytes covers all eight 32-bit fields at once, including those that must be
        // 0, and prints both records when they differ.
        EXPECT_EQ(hex(Bytes(reinterpret_cast<const std::uint8_t*>(&out), reinterpret_cast<const std::uint8_t*>(&out + 1))),
            hex(Bytes(reinterpret_cast<const std::uint8_t*>(&c.expected),
                reinterpret_cast<const std::uint8_t*>(&c.expected + 1))));
    }
}

TEST(SocketCanLinkFill, RefusedPhases)
{
    struct RefusedCase
    {
        const char* what;
        std::uint32_t clock;
        std::uint32_t rate;
        std::uint32_t tq;
        can_bittiming_const limits;
        const char* error;
    };
    // The first three rows ask for 40 quanta at 500 kbit/s from 80 MHz, which needs a prescaler of
    // 4 and 31 quanta between the first quantum and the sample point. A step of 3, a minimum of 32
    // for that segment and a minimum prescaler of 5 each rule this out.
    can_bittiming_const stepOfThree = wideLimits();
    stepOfThree.brp_inc = 3;
    can_bittiming_const longFirstSegment = wideLimits();
    longFirstSegment.tseg1_min = 32;
    can_bittiming_const largePrescaler = wideLimits();
    largePrescaler.brp_min = 5;
    // At 1.5 GHz the prescaler is 1 and a quantum would last two thirds of a nanosecond. For 33
    // quanta, 80 MHz / (500000 * 33) is about 4.85, which is no whole prescaler.
    const std::vector<RefusedCase> cases{
        {"prescaler not a step of brp_inc", 80000000, 500000, 40, stepOfThree,
            "The nominal timing of 40 time quanta per bit does not fit the limits of the CAN controller."},
        {"tseg1 below its minimum", 80000000, 500000, 40, longFirstSegment,
            "The nominal timing of 40 time quanta per bit does not fit the limits of the CAN controller."},
        {"prescaler below its minimum", 80000000, 500000, 40, largePrescaler,
            "The nominal timing of 40 time quanta per bit does not fit the limits of the CAN controller."},
        {"1.5 GHz", 1500000000, 50000000, 30, wideLimits(),
            "The 1500 MHz CAN clock cannot express the time quantum of the nominal phase in whole nanoseconds."},
        {"no prescaler fits", 80000000, 500000, 33, wideLimits(),
            "The CAN adapter's 80 MHz clock cannot run the nominal phase at 500000 bit/s with 33 time quanta per "
            "bit."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CanBitTiming timing = timingOf("500000");
        timing.nominal = {c.rate, 0, c.tq, 0};
        can_bittiming out;
        std::string error;
        EXPECT_FALSE(SocketCanLink::fillBitTiming(timing, false, c.clock, c.limits, out, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(SocketCanLinkCommand, ArgumentsOfEachPhase)
{
    const CanBitTiming classic = timingOf("500000@87.5/2000000");
    // Without records the nominal arguments come from the timing, and the data phase is left out
    // although this timing has one.
    EXPECT_EQ(SocketCanLink::getIpLinkCommand("can1", classic, nullptr, nullptr, nullptr),
        "sudo ip link set can1 down; sudo ip link set can1 type can bitrate 500000 sample-point 0.875; sudo ip link "
        "set can1 up");
    // Given records take the place of the timing: 250000 is printed, not 500000. A sample point of
    // 80 tenths of a percent becomes 0.080, with its leading zero kept.
    const can_bittiming nominal{250000, 80, 0, 0, 0, 0, 2, 0};
    // A tq other than 0 switches the phase to quanta and segments, so no dbitrate appears. A tdcf
    // of 0 is still printed once a tdc record is given.
    const can_bittiming data{0, 0, 25, 3, 4, 2, 1, 0};
    const can_tdc_setting tdc{7, 0};
    EXPECT_EQ(SocketCanLink::getIpLinkCommand("can1", classic, &nominal, &data, &tdc),
        "sudo ip link set can1 down; sudo ip link set can1 type can bitrate 250000 sample-point 0.080 sjw 2 dtq 25 "
        "dprop-seg 3 dphase-seg1 4 dphase-seg2 2 dsjw 1 tdc-mode auto tdco 7 tdcf 0 fd on; sudo ip link set can1 up");
}
