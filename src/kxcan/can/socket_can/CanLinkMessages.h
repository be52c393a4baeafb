#pragma once

#include "kxcan/can/socket_can/CanLinkRecords.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The rtnetlink messages of the CAN link functions, built and read as bytes; no system call here.
namespace canlink {

// What one read request copies; the numbers are those the read routine takes.
enum class ReadKind : int
{
    State = 1,             // int (IFLA_CAN_STATE)
    RestartMs = 2,         // uint32_t
    BitTiming = 3,         // can_bittiming
    CtrlMode = 4,          // can_ctrlmode
    Clock = 5,             // can_clock
    BitTimingConst = 6,    // can_bittiming_const
    BerrCounter = 7,       // can_berr_counter
    DeviceStats = 8,       // can_device_stats (IFLA_INFO_XSTATS)
    LinkStats = 9,         // rtnl_link_stats64 (IFLA_STATS64; any kind of link)
    DataBitTiming = 10,    // can_bittiming
    DataBitTimingConst = 11, // can_bittiming_const
    Tdc = 12,              // can_tdc_info
};

// The interface flags a link change sets; the numbers are those the change routine takes.
enum class LinkChange : int
{
    AttributesOnly = 0,
    Up = 1,
    Down = 2,
};

// The bytes of a result of that kind.
std::size_t resultSize(ReadKind kind);

// RTM_GETLINK for one interface index: 32 bytes, NLM_F_REQUEST only, sequence 0, family AF_PACKET.
std::vector<std::uint8_t> makeGetLinkRequest(int interfaceIndex);

// RTM_NEWLINK with NLM_F_REQUEST | NLM_F_ACK and the request's attributes (none when it is null); false for
// a change number other than those of LinkChange.
bool makeLinkChange(
    int change, int interfaceIndex, const can_link_request* request, std::vector<std::uint8_t>& message);

enum class Progress
{
    More,      // nothing decided: receive the next reply
    Succeeded, // the result was copied, or the kernel acknowledged the change
    Failed,    // errno says why
};

// One reply to makeGetLinkRequest: copies the value of `kind` from the first RTM_NEWLINK of interface `name`
// into `result` (resultSize(kind) bytes). Reads only within `size` bytes and each attribute's payload.
Progress readLinkReply(const std::uint8_t* data, std::size_t size, ReadKind kind, const char* name, void* result);

// One reply to makeLinkChange: the kernel's NLMSG_ERROR acknowledgement, errno set from its code.
Progress readAcknowledgement(const std::uint8_t* data, std::size_t size);

} // namespace canlink
