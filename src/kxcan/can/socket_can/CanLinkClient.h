#pragma once

#include "kxcan/can/socket_can/CanLinkMessages.h"
#include "kxcan/can/socket_can/CanLinkRecords.h"
#include "kxcan/can/socket_can/NetlinkCalls.h"

#include <cstdint>
#include <vector>

namespace canlink {

// The four routines behind the CAN link functions, over the given system calls. Each returns -1 with errno
// set on failure.
// A route netlink socket bound to the kernel's netlink address (port chosen by the kernel).
int open_nl_sock(NetlinkCalls& calls);
// One read request of `kind` for interface `name`; `result` takes resultSize(kind) bytes. 0 once copied.
int do_get_nl_link(NetlinkCalls& calls, int fd, int kind, const char* name, void* result);
// One link change (a LinkChange number) with the request's attributes, acknowledged by the kernel.
int do_set_nl_link(NetlinkCalls& calls, int fd, int change, const char* name, const can_link_request* request);
// Sends a change and waits for the kernel's acknowledgement; 0 when it accepted the change.
int send_mod_request(NetlinkCalls& calls, int fd, const std::vector<std::uint8_t>& message);

// The operations of the exported C functions (see CanLinkFunctions.h), each on its own socket.
class CanLinkClient
{
public:
    explicit CanLinkClient(NetlinkCalls& calls = systemNetlinkCalls()) : calls_(calls) {}

    int start(const char* name);
    int stop(const char* name);
    int restart(const char* name);

    int setRestartMs(const char* name, std::uint32_t restartMs);
    int setCtrlMode(const char* name, const can_ctrlmode* ctrlMode);
    int setBitTiming(const char* name, const can_bittiming* bitTiming);
    int setBitrate(const char* name, std::uint32_t bitrate);
    int setBitrateSamplePoint(const char* name, std::uint32_t bitrate, std::uint32_t samplePoint);
    int setFdBitTiming(
        const char* name, const can_bittiming* bitTiming, const can_bittiming* dataBitTiming, const can_tdc_setting* tdc);

    int getState(const char* name, int* state);
    int getRestartMs(const char* name, std::uint32_t* restartMs);
    int getBitTiming(const char* name, can_bittiming* bitTiming);
    int getCtrlMode(const char* name, can_ctrlmode* ctrlMode);
    int getClock(const char* name, can_clock* clock);
    int getBitTimingConst(const char* name, can_bittiming_const* limits);
    int getBerrCounter(const char* name, can_berr_counter* counter);
    int getDeviceStats(const char* name, can_device_stats* stats);
    int getLinkStats(const char* name, rtnl_link_stats64* stats);
    int getDataBitTiming(const char* name, can_bittiming* bitTiming);
    int getDataBitTimingConst(const char* name, can_bittiming_const* limits);
    int getTdcInfo(const char* name, can_tdc_info* info);

private:
    int get(const char* name, ReadKind kind, void* result);
    int change(const char* name, LinkChange change, const can_link_request* request);

    NetlinkCalls& calls_;
};

} // namespace canlink
