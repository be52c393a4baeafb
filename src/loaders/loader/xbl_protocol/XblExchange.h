#pragma once

#include "comm/net/NetAdapter.h"
#include "loaders/loader/LoaderExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <cstdint>
#include <functional>
#include <vector>

// The XBL rules of an exchange (a request, then its reply within one deadline): echoes and empty units are
// skipped until the deadline; a negative reply refuses the request at once (only the refusal of the long
// program size request counts as its reply: classifyReply). Runs on the adapter's I/O context.
namespace xbl {

using Clock = loader::Clock;
using loader::millisecondsLeft;

// The words a received unit carries; a transport may wrap them (the Modbus PDU).
using UnitWords = std::function<std::vector<std::uint16_t>(const NetDataUnit&)>;

// The XBL judge for LoaderRun::ExchangeRules: a refusal ends the run with the negative-acknowledge report of
// the refused command and the reason. Empty `words`: the unit's data as words. `longSizeRefusalIsReply` as
// classifyReply.
loader::ReplyJudge replyJudge(UnitWords words = {}, bool longSizeRefusalIsReply = true);
// The judge of a request whose command is `command`: replyJudge's, and unless the request is a ping, a ping's
// reply is skipped. Pings are resent until the target answers one, so a slow target may answer two, and the
// later answer arrives after the ping step has ended: it answers no later request.
loader::ReplyJudge replyJudgeFor(std::uint16_t command, UnitWords words = {}, bool longSizeRefusalIsReply = true);

struct ExchangeHandlers
{
    // The reply unit, or the error of the put or the wait (never operation_aborted: a cancelled exchange
    // reports nothing).
    std::function<void(const boost::system::error_code&, const boost::shared_ptr<NetDataUnit>&)> reply;
    // The refused command code and the reason code of a negative reply.
    std::function<void(std::uint16_t command, std::uint16_t reason)> negative;
    // The time source for the deadline; empty for the steady clock.
    std::function<Clock::time_point()> now;
};

// One XBL exchange outside a loader's run. The adapter must outlive every step of the exchange.
void startExchange(NetAdapter& net, const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs,
                   ExchangeHandlers handlers);

} // namespace xbl
