#pragma once

#include "comm/net/NetAdapter.h"
#include "loaders/loader/LoaderEvent.h"

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <functional>
#include <string>

// One request and its reply on the wire: the request is put, then units are awaited until one is the reply
// or the deadline passes, the deadline counted from the start of the exchange. Every step runs on the
// adapter's I/O context. A loader's run sends through LoaderRun::exchange, which adds resends, failure
// texts and the cancel; this is the exchange underneath, for protocols that judge their units.
namespace loader
{

using Clock = std::chrono::steady_clock;
using Unit = boost::shared_ptr<NetDataUnit>;

// What a protocol says of one received unit.
struct Verdict
{
    enum Kind
    {
        Reply,   // the reply: the exchange ends with it
        Skip,    // not for this exchange (an echo, an empty unit): wait on until the same deadline
        Refusal, // the device refused the request: the exchange ends, the run fails with `refusal`
    };
    Kind kind = Reply;
    // The final report of a refusal.
    boost::shared_ptr<LoaderEvent> refusal;
};

// Judges each received unit; empty: every unit is the reply.
using ReplyJudge = std::function<Verdict(const NetDataUnit& unit)>;

struct ExchangeHandlers
{
    // The reply, or the error of the put or of the wait (timed_out once the deadline passed,
    // operation_aborted when the adapter was cancelled). Not called after a refusal.
    std::function<void(const boost::system::error_code& code, const Unit& reply)> reply;
    // Once the request is put, before the wait for its reply; may be empty.
    std::function<void()> sent;
    ReplyJudge judge;
    // A unit judged a refusal.
    std::function<void(const Verdict& verdict)> refused;
    // The clock of the deadline; empty for the steady clock.
    std::function<Clock::time_point()> now;
};

// The adapter must outlive every step of the exchange (the loader owns both and cancels before leaving).
void exchange(NetAdapter& net, const Unit& request, unsigned timeoutMs, ExchangeHandlers handlers);

// A failure text, and whether it is a failure of the communication link.
struct Failure
{
    std::string text;
    bool link = false;
};

// How an exchange that gets no reply fails.
struct Failures
{
    // After the last time-out.
    Failure noReply;
    // For any other error of the put or the wait.
    Failure otherError;
    // The cancel of the put fails the run with otherError, where the run reports the cancel of a put at all
    // (LoaderRun's RunOptions), instead of ending it as cancelled.
    bool putCancelFails = false;
};

// How one request waits for its reply in a loader's run (LoaderRun::exchange).
struct ExchangeRules
{
    // The time for the put and the reply together.
    unsigned timeoutMs = 1000;
    // Tries in all: after a time-out the same request is sent again while tries are left.
    unsigned attempts = 1;
    Failures failures;
    // Judges the received units; empty: the first unit is the reply.
    ReplyJudge judge;
};

// An adapter parameter message: the JSON text, for the packet adapter (target address 15) from the host (0).
Unit parameterUnit(const std::string& json);

// Whole milliseconds from `now` to `deadline`, fractions dropped, never less than 1: a wait of 0 would
// wait for ever.
unsigned millisecondsLeft(Clock::time_point now, Clock::time_point deadline);

} // namespace loader
