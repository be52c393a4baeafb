/*
 * Brings a CAN interface to a wanted bit timing over netlink. configure() turns the timing into
 * kernel records, with the controller's clock and limits read first if a phase is given in time
 * quanta, and compares it with what the interface runs. Only on a difference does it stop the
 * interface, write the records and start it again, then it compares once more, so success means
 * the timing was read back. Failures end up in lastError, and those of the write or the final
 * comparison quote an equivalent ip link command.
 */
#include "kxcan/can/socket_can/SocketCanLink.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <locale>

namespace {

// In tenths of a percent, the kernel's unit: 800 is 80.0 %.
constexpr std::uint32_t kDefaultSamplePoint = 800;
constexpr std::uint64_t kNanosecondsPerSecond = 1000000000;

// The classic locale keeps digit grouping out of the numbers; a global locale could turn 500000
// into "500,000", which ip would not accept.
boost::format text(const char* format)
{
    return boost::format(format, std::locale::classic());
}

std::string getErrnoText()
{
    const int error = errno;
    return error == 0 ? "unknown error" : std::strerror(error);
}

// A record with tq is written out as segments, otherwise as a rate with the optional values that
// are set. For 500000 bit/s at 800 this gives "bitrate 500000 sample-point 0.800"; the data phase
// puts "d" before each keyword.
std::string getPhaseArguments(const can_bittiming& bt, bool dataPhase)
{
    const char* prefix = dataPhase ? "d" : "";
    if (bt.tq != 0)
        return (text("%1%tq %2% %1%prop-seg %3% %1%phase-seg1 %4% %1%phase-seg2 %5% %1%sjw %6%") % prefix % bt.tq %
                bt.prop_seg % bt.phase_seg1 % bt.phase_seg2 % bt.sjw)
            .str();
    std::string arguments = (text("%1%bitrate %2%") % prefix % bt.bitrate).str();
    // Padding to three digits keeps the value right: 75 becomes "0.075", not "0.75".
    if (bt.sample_point != 0)
        arguments += (text(" %1%sample-point %2%") % prefix % (text("0.%1$03d") % bt.sample_point).str()).str();
    if (bt.sjw != 0)
        arguments += (text(" %1%sjw %2%") % prefix % bt.sjw).str();
    return arguments;
}

} // namespace

SocketCanLink::SocketCanLink(std::string interfaceName, NetlinkCalls& calls)
    : name_(std::move(interfaceName)), link_(calls)
{
}

bool SocketCanLink::configure(const CanBitTiming& wanted)
{
    lastError.clear();
    // A working copy, because computeSegments() leaves its error text in the timing object.
    CanBitTiming timing = wanted;
    const bool fd = timing.isFd();
    can_bittiming nominal{};
    can_bittiming data{};
    can_tdc_setting tdc{};
    bool withTdc = false;
    if (fd)
    {
        std::uint32_t clockHz = 0;
        can_bittiming_const nominalLimits{};
        can_bittiming_const dataLimits{};
        // Clock and limits matter only to a phase given in time quanta; for a plain rate the
        // kernel computes the segments, so a driver that does not report them is no obstacle.
        if ((timing.nominal.tq != 0 || timing.data.tq != 0) && !readLimits(clockHz, nominalLimits, dataLimits))
            return false;
        if (!fillBitTiming(timing, false, clockHz, nominalLimits, nominal, lastError) ||
            !fillBitTiming(timing, true, clockHz, dataLimits, data, lastError))
            return false;
        if (timing.sspConfigured)
        {
            if (!fillTdc(timing, tdc))
                return false;
            withTdc = true;
        }
    }
    else
        nominal.bitrate = timing.nominal.rate;

    // An interface that already runs the timing is left alone: its traffic is not interrupted and
    // no right to change it is needed.
    if (matchesInterface(timing))
        return true;

    const std::string command =
        getIpLinkCommand(name_, timing, &nominal, fd ? &data : nullptr, withTdc ? &tdc : nullptr);
    std::string error;
    if (!apply(fd, nominal, data, withTdc ? &tdc : nullptr, error))
    {
        lastError = (text("Unable to configure the CAN bit timing of interface %1% (%2%); configure the interface "
                          "with '%3%'.") %
                     name_ % error % command)
                        .str();
        return false;
    }
    // An accepted write is not proof enough, since the kernel may settle on a nearby rate or
    // sample point.
    if (!matchesInterface(timing))
    {
        lastError = (text("Interface %1% does not run the CAN bit timing it was configured with; configure the "
                          "interface with '%2%'.") %
                     name_ % command)
                        .str();
        return false;
    }
    return true;
}

bool SocketCanLink::readLimits(
    std::uint32_t& clockHz, can_bittiming_const& nominalLimits, can_bittiming_const& dataLimits)
{
    can_clock clock{};
    // A clock of 0 counts as unreadable, as the segment computation works from this frequency.
    if (link_.getClock(name_.c_str(), &clock) != 0 || clock.freq == 0)
    {
        lastError = (text("Unable to read the CAN clock of interface %1%.") % name_).str();
        return false;
    }
    if (link_.getBitTimingConst(name_.c_str(), &nominalLimits) != 0 ||
        link_.getDataBitTimingConst(name_.c_str(), &dataLimits) != 0)
    {
        lastError = (text("Unable to read the CAN FD bit-timing limits of interface %1%.") % name_).str();
        return false;
    }
    clockHz = clock.freq;
    return true;
}

bool SocketCanLink::fillBitTiming(CanBitTiming& timing, bool dataPhase, std::uint32_t clockHz,
    const can_bittiming_const& limits, can_bittiming& out, std::string& error)
{
    const CanBitTimingPhase& phase = dataPhase ? timing.data : timing.nominal;
    const char* phaseName = dataPhase ? "data" : "nominal";
    out = {};
    // Without tq the record carries only rate, sample point and jump width, and clockHz and limits
    // go unused, so they may be zero here.
    if (phase.tq == 0)
    {
        out.bitrate = phase.rate;
        out.sample_point = phase.samplePoint != 0 ? phase.samplePoint : kDefaultSamplePoint;
        out.sjw = phase.sjw;
        return true;
    }

    CanBitTimingSegments segments;
    const CanBitTimingLimits controller{limits.brp_max, limits.tseg1_max, limits.tseg2_max, limits.sjw_max};
    if (!timing.computeSegments(clockHz, controller, dataPhase, segments))
    {
        error = timing.error;
        return false;
    }
    // The limits passed to computeSegments() hold only maxima, so the minima and the prescaler
    // step are checked here. With brp_inc 2 an odd prescaler is refused; testing for more than 1
    // first also avoids a modulo by 0.
    if (segments.tseg1 < limits.tseg1_min || segments.tseg2 < limits.tseg2_min || segments.brp < limits.brp_min ||
        (limits.brp_inc > 1 && segments.brp % limits.brp_inc != 0))
    {
        error = (text("The %1% timing of %2% time quanta per bit does not fit the limits of the CAN controller.") %
                 phaseName % phase.tq)
                    .str();
        return false;
    }

    // The kernel takes the time quantum in whole nanoseconds and derives the prescaler back from it.
    const std::uint64_t clock = clockHz;
    // Rounded to the nearest nanosecond, then converted back to see that the prescaler survives.
    // At 80 MHz and brp 1 the quantum is 12.5 ns, stored as 13; 13 ns are 1.04 clock cycles, which
    // round back to 1. A quantum that rounds to 0 is refused.
    const std::uint64_t tq = clock == 0 ? 0 : (segments.brp * kNanosecondsPerSecond + clock / 2) / clock;
    if (tq == 0 || tq > UINT32_MAX || (tq * clock + kNanosecondsPerSecond / 2) / kNanosecondsPerSecond != segments.brp)
    {
        error = (text("The %1% MHz CAN clock cannot express the time quantum of the %2% phase in whole "
                      "nanoseconds.") %
                 (clockHz / 1000000.0) % phaseName)
                    .str();
        return false;
    }
    out.tq = std::uint32_t(tq);
    // Splits tseg1 about evenly but keeps phase_seg1 at least as long as the jump width, which
    // shortens that segment when resynchronizing. A tseg1 of 15 gives 8 and 7 with sjw 4, but 10
    // and 5 with sjw 10.
    out.phase_seg1 = std::max((segments.tseg1 + 1) / 2, segments.sjw);
    out.prop_seg = segments.tseg1 - out.phase_seg1;
    out.phase_seg2 = segments.tseg2;
    out.sjw = segments.sjw;
    return true;
}

bool SocketCanLink::fillTdc(const CanBitTiming& timing, can_tdc_setting& setting)
{
    can_tdc_info info{};
    if (link_.getTdcInfo(name_.c_str(), &info) != 0)
    {
        lastError = (text("Interface %1% does not support a secondary sample point; leave out ssp_offset and "
                          "ssp_filter.") %
                     name_)
                        .str();
        return false;
    }
    setting = {timing.sspOffset, timing.sspFilter};
    // Both bounds are inclusive, here and for the filter below.
    if (setting.tdco < info.tdco_min || setting.tdco > info.tdco_max)
    {
        lastError = (text("Interface %1% takes an 'ssp_offset' of %2% to %3% data time quanta.") % name_ %
                     info.tdco_min % info.tdco_max)
                        .str();
        return false;
    }
    if (setting.tdcf < info.tdcf_min || setting.tdcf > info.tdcf_max)
    {
        lastError = (text("Interface %1% takes an 'ssp_filter' of %2% to %3% data time quanta.") % name_ %
                     info.tdcf_min % info.tdcf_max)
                        .str();
        return false;
    }
    return true;
}

// Compares what was asked for with what the kernel reports: the rate must be equal, while tq and
// sjw count only when they were given. A classic timing without a sample point accepts any, an FD
// timing is held to the default.
bool SocketCanLink::matchesBitTiming(const CanBitTiming& timing, bool dataPhase, const can_bittiming& actual)
{
    const CanBitTimingPhase& phase = dataPhase ? timing.data : timing.nominal;
    if (actual.bitrate != phase.rate)
        return false;
    // In 64 bits: a reported sum that wraps to 0 must not divide by zero.
    const std::uint64_t quanta = std::uint64_t(actual.prop_seg) + actual.phase_seg1 + actual.phase_seg2 + 1;
    if (phase.tq != 0 && phase.tq != quanta)
        return false;
    if (phase.sjw != 0 && phase.sjw != actual.sjw)
        return false;
    std::uint32_t wanted = phase.samplePoint;
    if (wanted == 0)
    {
        if (!timing.isFd())
            return true;
        wanted = kDefaultSamplePoint;
    }
    const std::uint64_t difference =
        actual.sample_point > wanted ? actual.sample_point - wanted : wanted - actual.sample_point;
    // Allows half a time quantum plus 2 for rounding, in tenths of a percent. With 80 quanta that
    // is 6 + 2 = 8, so 792 to 808 pass for a wanted 800; with 20 quanta it is 27.
    return difference <= 500 / quanta + 2;
}

// A failed read counts as no match, so configure() goes on to write the timing. For a classic
// timing the nominal phase decides alone, whatever the FD mode.
bool SocketCanLink::matchesInterface(const CanBitTiming& timing)
{
    can_bittiming nominal{};
    if (link_.getBitTiming(name_.c_str(), &nominal) != 0 || !matchesBitTiming(timing, false, nominal))
        return false;
    if (!timing.isFd())
        return true;
    can_ctrlmode ctrlMode{};
    if (link_.getCtrlMode(name_.c_str(), &ctrlMode) != 0 || (ctrlMode.flags & CAN_CTRLMODE_FD) == 0)
        return false;
    can_bittiming data{};
    if (link_.getDataBitTiming(name_.c_str(), &data) != 0 || !matchesBitTiming(timing, true, data))
        return false;
    if (!timing.sspConfigured)
        return true;
    can_tdc_info tdc{};
    return link_.getTdcInfo(name_.c_str(), &tdc) == 0 && tdc.tdco == timing.sspOffset &&
        tdc.tdcf == timing.sspFilter;
}

bool SocketCanLink::apply(
    bool fd, const can_bittiming& nominal, const can_bittiming& data, const can_tdc_setting* tdc, std::string& error)
{
    int state = 0;
    // An unreadable state counts as not running, so the interface is then not restarted after a
    // failed write.
    const bool running = link_.getState(name_.c_str(), &state) == 0 && state != CAN_STATE_STOPPED;

    // Cleared before each call so that a failure that sets no errno reads "unknown error" instead
    // of an older cause.
    errno = 0;
    // The kernel refuses to change the bit timing of an interface that is up.
    if (link_.stop(name_.c_str()) != 0)
    {
        error = getErrnoText();
        return false;
    }
    errno = 0;
    const int written = fd ? link_.setFdBitTiming(name_.c_str(), &nominal, &data, tdc)
                           : link_.setBitrate(name_.c_str(), nominal.bitrate);
    if (written != 0)
    {
        // Fetched before the restart below, which could overwrite errno.
        error = getErrnoText();
        if (running)
            link_.start(name_.c_str());
        return false;
    }
    errno = 0;
    if (link_.start(name_.c_str()) != 0)
    {
        error = getErrnoText();
        return false;
    }
    return true;
}

std::string SocketCanLink::getIpLinkCommand(const std::string& interfaceName, const CanBitTiming& timing,
    const can_bittiming* nominal, const can_bittiming* data, const can_tdc_setting* tdc)
{
    // Used when no nominal record is passed; its tq of 0 selects the bitrate form.
    can_bittiming fromTiming{};
    fromTiming.bitrate = timing.nominal.rate;
    fromTiming.sample_point = timing.nominal.samplePoint;
    std::string arguments = getPhaseArguments(nominal != nullptr ? *nominal : fromTiming, false);
    if (data != nullptr)
    {
        arguments += " " + getPhaseArguments(*data, true);
        if (tdc != nullptr)
            arguments += (text(" tdc-mode auto tdco %1% tdcf %2%") % tdc->tdco % tdc->tdcf).str();
        arguments += " fd on";
    }
    return (text("sudo ip link set %1% down; sudo ip link set %1% type can %2%; sudo ip link set %1% up") %
            interfaceName % arguments)
        .str();
}
