#include "loaders/loader/xbl_protocol/XblExchange.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <memory>

namespace xbl {

namespace {

struct Exchange : std::enable_shared_from_this<Exchange>
{
    Exchange(NetAdapter& adapter, ExchangeHandlers h) : net(adapter), handlers(std::move(h)) {}

    Clock::time_point now() const { return handlers.now ? handlers.now() : Clock::now(); }

    void put(const boost::shared_ptr<NetDataUnit>& request)
    {
        auto self = shared_from_this();
        net.asyncPutRequest(request, [self](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit>) {
            if (code == boost::asio::error::operation_aborted)
            {
                self->abort();
                return;
            }
            if (code)
            {
                self->handlers.reply(code, boost::shared_ptr<NetDataUnit>());
                return;
            }
            boost::asio::post(*self->net.getIoContext(), [self] { self->wait(); });
        });
    }

    void wait()
    {
        auto self = shared_from_this();
        net.asyncGetIndication(millisecondsLeft(now(), deadline),
                               [self](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit) {
                                   self->received(code, unit);
                               });
    }

    void abort()
    {
        if (handlers.aborted)
            handlers.aborted();
    }

    void received(const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit)
    {
        if (code == boost::asio::error::operation_aborted)
        {
            abort();
            return;
        }
        if (code || !unit)
        {
            handlers.reply(code ? code : boost::asio::error::make_error_code(boost::asio::error::timed_out),
                           boost::shared_ptr<NetDataUnit>());
            return;
        }
        const std::vector<std::uint16_t> words = handlers.words ? handlers.words(*unit) : unit->getData16();
        switch (handlers.classify ? handlers.classify(words) : classifyReply(words))
        {
        case ReplyKind::Negative:
            handlers.negative(words[1], words[2]);
            return;
        case ReplyKind::Skip:
            wait();
            return;
        case ReplyKind::Reply:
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<unsigned>(std::max<long long>(left, 1));
}

void startExchange(NetAdapter& net, const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs,
                   ExchangeHandlers handlers)
{
    auto exchange = std::make_shared<Exchange>(net, std::move(handlers));
    exchange->deadline = exchange->now() + std::chrono::milliseconds(timeoutMs);
    exchange->put(request);
}

} // namespace xbl
