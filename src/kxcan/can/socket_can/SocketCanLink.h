#pragma once

#include "kxcan/can/CanBitTiming.h"
#include "kxcan/can/socket_can/CanLinkClient.h"
#include "kxcan/can/socket_can/CanLinkRecords.h"
#include "kxcan/can/socket_can/NetlinkCalls.h"

#include <cstdint>
#include <string>

// Makes one Linux CAN interface run a wanted bit timing: reads what it runs and what its controller allows,
// and only when it differs stops the interface, writes the timing and starts it again. Made for one
// configuration attempt; when it fails, lastError says why and carries the ip link commands that would do it.
class SocketCanLink
{
public:
    explicit SocketCanLink(std::string interfaceName, NetlinkCalls& calls = systemNetlinkCalls());

    bool configure(const CanBitTiming& timing);

    // The steps of configure.
    bool readLimits(std::uint32_t& clockHz, can_bittiming_const& nominalLimits, can_bittiming_const& dataLimits);
    // The kernel record of one phase: rate and sample point for the kernel to compute, or with tq the
    // segments computed here within the controller's limits.
    static bool fillBitTiming(CanBitTiming& timing, bool dataPhase, std::uint32_t clockHz,
        const can_bittiming_const& limits, can_bittiming& out, std::string& error);
    bool fillTdc(const CanBitTiming& timing, can_tdc_setting& setting);
    static bool matchesBitTiming(const CanBitTiming& timing, bool dataPhase, const can_bittiming& actual);
    bool matchesInterface(const CanBitTiming& timing);
    bool apply(bool fd, const can_bittiming& nominal, const can_bittiming& data, const can_tdc_setting* tdc,
        std::string& error);
    static std::string getIpLinkCommand(const std::string& interfaceName, const CanBitTiming& timing,
        const can_bittiming* nominal, const can_bittiming* data, const can_tdc_setting* tdc);

    std::string lastError;

private:
    std::string name_;
    canlink::CanLinkClient link_;
};
