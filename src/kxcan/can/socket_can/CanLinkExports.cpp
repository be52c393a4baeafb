// The exported CAN link functions, compiled into the plug-in itself (a static library's symbols stay
// private to the plug-in). Each runs on the real system calls.
#include "kxcan/can/socket_can/CanLinkClient.h"
#include "kxcan/can/socket_can/CanLinkFunctions.h"
#include "utils/Export.h"

namespace {

// Builds a fresh client for each call. It holds only a reference to the system calls, so the
// exported functions share no socket or setting through it.
canlink::CanLinkClient systemLink()
{
    return canlink::CanLinkClient(systemNetlinkCalls());
}

} // namespace

TVX_EXPORT int can_do_start(const char* name)
{
    return systemLink().start(name);
}

TVX_EXPORT int can_do_stop(const char* name)
{
    return systemLink().stop(name);
}

// Takes up to three netlink exchanges: the state, the restart delay, then the restart itself. The
// state may change in between, in which case the kernel has the last word.
TVX_EXPORT int can_do_restart(const char* name)
{
    return systemLink().restart(name);
}

TVX_EXPORT int can_set_restart_ms(const char* name, uint32_t restart_ms)
{
    return systemLink().setRestartMs(name, restart_ms);
}

// A null ctrlmode gives EINVAL before a socket is opened.
TVX_EXPORT int can_set_ctrlmode(const char* name, const struct can_ctrlmode* ctrlmode)
{
    return systemLink().setCtrlMode(name, ctrlmode);
}

// Hands over the whole struct as the caller filled it; null gives EINVAL, as for the control mode.
TVX_EXPORT int can_set_bittiming(const char* name, const struct can_bittiming* bittiming)
{
    return systemLink().setBitTiming(name, bittiming);
}

TVX_EXPORT int can_set_bitrate(const char* name, uint32_t bitrate)
{
    return systemLink().setBitrate(name, bitrate);
}

// For 500 kbit/s sampled at 87.5 %, pass 500000 and 875.
TVX_EXPORT int can_set_bitrate_samplepoint(const char* name, uint32_t bitrate, uint32_t sample_point)
{
    return systemLink().setBitrateSamplePoint(name, bitrate, sample_point);
}

// Both timings are required, and a null one gives EINVAL. Only tdc may be null, which switches
// delay compensation off.
TVX_EXPORT int can_set_fd_bittiming(const char* name, const struct can_bittiming* bittiming,
    const struct can_bittiming* data_bittiming, const struct can_tdc_setting* tdc)
{
    return systemLink().setFdBitTiming(name, bittiming, data_bittiming, tdc);
}

// The value is one of the kernel's CAN_STATE_ numbers, such as CAN_STATE_BUS_OFF.
TVX_EXPORT int can_get_state(const char* name, int* state)
{
    return systemLink().getState(name, state);
}

// A delay of 0 means that the interface does not restart by itself after bus-off.
TVX_EXPORT int can_get_restart_ms(const char* name, uint32_t* restart_ms)
{
    return systemLink().getRestartMs(name, restart_ms);
}

TVX_EXPORT int can_get_bittiming(const char* name, struct can_bittiming* bittiming)
{
    return systemLink().getBitTiming(name, bittiming);
}

TVX_EXPORT int can_get_ctrlmode(const char* name, struct can_ctrlmode* ctrlmode)
{
    return systemLink().getCtrlMode(name, ctrlmode);
}

TVX_EXPORT int can_get_clock(const char* name, struct can_clock* clock)
{
    return systemLink().getClock(name, clock);
}

TVX_EXPORT int can_get_bittiming_const(const char* name, struct can_bittiming_const* limits)
{
    return systemLink().getBitTimingConst(name, limits);
}

TVX_EXPORT int can_get_berr_counter(const char* name, struct can_berr_counter* counter)
{
    return systemLink().getBerrCounter(name, counter);
}

// Counts CAN events such as bus-off and restarts; the packet and byte totals come from
// can_get_link_stats.
TVX_EXPORT int can_get_device_stats(const char* name, struct can_device_stats* stats)
{
    return systemLink().getDeviceStats(name, stats);
}

TVX_EXPORT int can_get_link_stats(const char* name, struct rtnl_link_stats64* stats)
{
    return systemLink().getLinkStats(name, stats);
}

// The data phase of CAN FD, where can_get_bittiming covers the arbitration phase.
TVX_EXPORT int can_get_data_bittiming(const char* name, struct can_bittiming* bittiming)
{
    return systemLink().getDataBitTiming(name, bittiming);
}

TVX_EXPORT int can_get_data_bittiming_const(const char* name, struct can_bittiming_const* limits)
{
    return systemLink().getDataBitTimingConst(name, limits);
}

// The struct is zeroed once the name and pointer have passed the null check, so earlier contents
// are lost even if the read then fails.
TVX_EXPORT int can_get_tdc_info(const char* name, struct can_tdc_info* info)
{
    return systemLink().getTdcInfo(name, info);
}
