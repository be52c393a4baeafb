/*
 * Runs one request and its reply as a chain of asynchronous steps: put, then wait, then received,
 * which ends the exchange or waits again. The handlers and the deadline live in an Exchange object
 * that the pending callback keeps alive through a shared pointer. The deadline is fixed before the
 * put, so skipped units do not extend it.
 */
#include "loaders/loader/LoaderExchange.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <memory>

namespace loader
{

namespace
{

constexpr unsigned char kParameterAddress = 15;
constexpr unsigned char kHostAddress = 0;

// Must be owned by a shared_ptr before put or wait is called, because both use shared_from_this.
struct Exchange : std::enable_shared_from_this<Exchange>
{
    Exchange(NetAdapter& adapter, ExchangeHandlers h) : net(adapter), handlers(std::move(h)) {}

    Clock::time_point now() const { return handlers.now ? handlers.now() : Clock::now(); }

    void put(const Unit& request)
    {
        auto self = shared_from_this();
        net.asyncPutRequest(request,
                            [self](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit>)
                            {
                                if (code)
                                {
                                    // A failed put ends the exchange here: `sent` is not called
                                    // and no wait starts.
                                    self->handlers.reply(code, Unit());
                                    return;
                                }
                                if (self->handlers.sent)
                                    self->handlers.sent();
                                // The layer starts the wait in a step of its own.
                                self->wait();
                            });
    }

    // The remaining time is worked out anew for each wait. With a time-out of 1000 ms and a unit
    // skipped after 300 ms, the next wait gets 700 ms.
    void wait()
    {
        auto self = shared_from_this();
        net.asyncGetIndication(millisecondsLeft(now(), deadline),
                               [self](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit)
                               { self->received(code, unit); });
    }

    void received(const boost::system::error_code& code, const Unit& unit)
    {
        // A wait that ends without an error but also without a unit is reported as timed_out; a
        // real error code is passed on as it is.
        if (code || !unit)
        {
            handlers.reply(code ? code : boost::asio::error::make_error_code(boost::asio::error::timed_out), Unit());
            return;
        }
        const Verdict verdict = handlers.judge ? handlers.judge(*unit) : Verdict();
        switch (verdict.kind)
        {
        // The reply handler stays silent after a refusal, so `refused` is the only notice that the
        // exchange has ended.
        case Verdict::Refusal:
            if (handlers.refused)
                handlers.refused(verdict);
            return;
        case Verdict::Skip:
            wait();
            return;
        case Verdict::Reply:
            handlers.reply(boost::system::error_code(), unit);
            return;
        }
    }

    NetAdapter& net;
    ExchangeHandlers handlers;
    Clock::time_point deadline;
};

} // namespace

unsigned millisecondsLeft(Clock::time_point now, Clock::time_point deadline)
{
    if (deadline <= now)
        return 1;
    // The division drops fractions, so 2.7 ms gives 2 and 0.4 ms gives 0, which the next line
    // raises to 1.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<unsigned>(std::max<long long>(left, 1));
}

Unit parameterUnit(const std::string& json)
{
    return NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, json, kParameterAddress, kHostAddress);
}

void exchange(NetAdapter& net, const Unit& request, unsigned timeoutMs, ExchangeHandlers handlers)
{
    auto exchange = std::make_shared<Exchange>(net, std::move(handlers));
    // Set before the put so that the time the put takes counts too, and read through the exchange
    // so that a clock supplied by the caller is used.
    exchange->deadline = exchange->now() + std::chrono::milliseconds(timeoutMs);
    exchange->put(request);
}

} // namespace loader
