#pragma once

#include "comm/net/NetAdapter.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// One XBL exchange: a request, then the reply within one deadline. Echoes and empty units are skipped
// until the deadline; a negative reply fails the job at once (only the refusal of the long program size
// request counts as a reply). A cancelled exchange reports nothing unless asked to. Runs on the adapter's io_context.
namespace xbl {

using Clock = std::chrono::steady_clock;

struct ExchangeHandlers
{
    // The reply unit, or the error of the put or the wait (never operation_aborted).
    std::function<void(const boost::system::error_code&, const boost::shared_ptr<NetDataUnit>&)> reply;
    // The refused command code and the reason code of a negative reply.
    std::function<void(std::uint16_t command, std::uint16_t reason)> negative;
    // The words a received unit carries (a transport may wrap them); empty for the unit's data as words.
    std::function<std::vector<std::uint16_t>(const NetDataUnit&)> words;
    // The time source for the deadline; empty for the steady clock.
    std::function<Clock::time_point()> now;
    // How a received unit's words count; empty for the XBL rules (classifyReply). A kernel whose replies
    // repeat the command code passes every unit on as the reply.
    std::function<ReplyKind(const std::vector<std::uint16_t>&)> classify;
    // Called when the put or the wait ends with operation_aborted; empty: a cancelled exchange reports
    // nothing.
    std::function<void()> aborted;
};

// The adapter must outlive every step of the exchange (the loader owns both and cancels before leaving).
void startExchange(NetAdapter& net, const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs,
                   ExchangeHandlers handlers);

// Whole milliseconds from `now` to `deadline`, fractions dropped, never less than 1.
unsigned millisecondsLeft(Clock::time_point now, Clock::time_point deadline);

} // namespace xbl
