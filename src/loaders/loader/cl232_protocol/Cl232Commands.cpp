#include "loaders/loader/cl232_protocol/Cl232Commands.h"

#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>

namespace cl232 {

namespace {

bool isAborted(const boost::system::error_code& code)
{
    return code == boost::asio::error::operation_aborted;
}

} // namespace

boost::shared_ptr<NetDataUnit> requestUnit(const Words& words, unsigned char target)
{
    return xbl::request(words, target);
}

boost::shared_ptr<NetDataUnit> requestUnit(Bytes bytes, unsigned char target)
{
    return xbl::requestBytes(std::move(bytes), target);
}

void exchange(NetAdapter& net, const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs,
              std::function<void(const boost::system::error_code&, const boost::shared_ptr<NetDataUnit>&)> onReply)
{
    xbl::ExchangeHandlers handlers;
    // Every unit that arrives is the reply; the kernel does not echo.
    handlers.classify = [](const std::vector<std::uint16_t>&) { return xbl::ReplyKind::Reply; };
    handlers.aborted = [onReply] { onReply(boost::asio::error::operation_aborted, {}); };
    handlers.reply = onReply;
    xbl::startExchange(net, request, timeoutMs, std::move(handlers));
}

void sendCommand(NetAdapter& net, Command command, const boost::shared_ptr<NetDataUnit>& request,
                 const Outcome& outcome, std::function<void(const Words&)> onReply)
{
    sendCommand(net, command, request, outcome, std::move(onReply), rulesOf(command).attempts);
}

void sendCommand(NetAdapter& net, Command command, const boost::shared_ptr<NetDataUnit>& request,
                 const Outcome& outcome, std::function<void(const Words&)> onReply, unsigned attempts)
{
    // A cancelled adapter drops requests without an answer.
    if (net.isCanceled())
    {
        outcome.canceled();
        return;
    }
    const CommandRules& rules = rulesOf(command);
    exchange(net, request, rules.timeoutMs,
             [&net, command, request, outcome, onReply = std::move(onReply),
              attempts](const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit) {
                 const CommandRules& rules = rulesOf(command);
                 // A failure that arrives while the adapter is being cancelled is the cancellation.
                 if (isAborted(code) || (code && net.isCanceled()))
                 {
                     outcome.canceled();
                     return;
                 }
                 if (code == boost::asio::error::timed_out)
                 {
                     if (attempts > 1)
                         sendCommand(net, command, request, outcome, onReply, attempts - 1);
                     else
                         outcome.fail(rules.noReply, rules.noReplyIsLink);
                     return;
                 }
                 if (code || !unit)
                 {
                     outcome.fail(rules.otherError, rules.otherErrorIsLink);
                     return;
                 }
                 onReply(unit->getData16());
             });
}

std::string rateMessage(std::uint32_t rate)
{
    return xbl::parameterJson("baudrate", rate);
}

void changeParameter(NetAdapter& net, const std::string& json, std::function<void()> canceled,
                     std::function<void(const boost::system::error_code&)> refused, std::function<void()> taken)
{
    if (net.isCanceled())
    {
        canceled();
        return;
    }
    net.asyncPutRequest(xbl::parameterMessage(json),
                        [&net, canceled = std::move(canceled), refused = std::move(refused), taken = std::move(taken)](
                            const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> confirmation) {
                            if (isAborted(code) || (code && net.isCanceled()))
                                canceled();
                            else if (code || !confirmation || confirmation->mResult != NetDataUnit::Ok)
                                refused(code);
                            else
                                taken();
                        });
}

} // namespace cl232
