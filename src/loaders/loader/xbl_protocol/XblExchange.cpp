/*
 * Turns received units into verdicts for the shared exchange code: refusal, skip or accepted
 * reply, all resting on classifyReply. The judges for a loader's run build the refusal event
 * themselves, whereas startExchange hands the refused command and reason to a callback. Both kinds
 * keep their callables inside the returned or passed functions, because these run after the call
 * that made them has returned.
 */
#include "loaders/loader/xbl_protocol/XblExchange.h"

#include <boost/asio/error.hpp>

namespace xbl {

namespace {

std::vector<std::uint16_t> wordsOf(const UnitWords& words, const NetDataUnit& unit)
{
    return words ? words(unit) : unit.getData16();
}

} // namespace

loader::ReplyJudge replyJudge(UnitWords words, bool longSizeRefusalIsReply)
{
    return [words = std::move(words), longSizeRefusalIsReply](const NetDataUnit& unit)
    {
        const std::vector<std::uint16_t> data = wordsOf(words, unit);
        switch (classifyReply(data, longSizeRefusalIsReply))
        {
        case ReplyKind::Negative:
            // Words 1 and 2 exist here, since classifyReply returns Negative only for three words
            // or more.
            return loader::Verdict{loader::Verdict::Refusal, LoaderEvent::makeNegativeAcknowledge(data[1], data[2])};
        case ReplyKind::Skip:
            return loader::Verdict{loader::Verdict::Skip, {}};
        case ReplyKind::Reply:
            break;
        }
        return loader::Verdict{};
    };
}

loader::ReplyJudge replyJudgeFor(std::uint16_t command, UnitWords words, bool longSizeRefusalIsReply)
{
    // `words` is copied here, not moved, because the lambda below still needs it.
    loader::ReplyJudge judge = replyJudge(words, longSizeRefusalIsReply);
    // A ping must keep the plain judge, or the filter below would skip its own answer.
    if (command == Ping)
        return judge;
    return [words = std::move(words), judge = std::move(judge)](const NetDataUnit& unit)
    {
        const std::vector<std::uint16_t> data = wordsOf(words, unit);
        // A ping's answer starts with 0x7E. A refusal starts with 0x7F, so it passes this filter
        // and still reaches the judge.
        if (!data.empty() && data[0] == replyCode(Ping))
            return loader::Verdict{loader::Verdict::Skip, {}};
        return judge(unit);
    };
}

void startExchange(NetAdapter& net, const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs,
                   ExchangeHandlers handlers)
{
    loader::ExchangeHandlers steps;
    steps.now = handlers.now;
    auto negative = handlers.negative;
    steps.judge = [negative](const NetDataUnit& unit)
    {
        // Takes the unit's data directly, with no unwrapping, so this path suits transports whose
        // units carry the bare XBL words.
        const std::vector<std::uint16_t> data = unit.getData16();
        switch (classifyReply(data))
        {
        case ReplyKind::Negative:
            if (negative)
                negative(data[1], data[2]);
            return loader::Verdict{loader::Verdict::Refusal, {}};
        case ReplyKind::Skip:
            return loader::Verdict{loader::Verdict::Skip, {}};
        case ReplyKind::Reply:
            break;
        }
        return loader::Verdict{};
    };
    steps.reply = [reply = std::move(handlers.reply)](const boost::system::error_code& code, const loader::Unit& unit)
    {
        // `reply` must be set by the caller: unlike `negative`, it is called without a check for
        // empty.
        if (code != boost::asio::error::operation_aborted)
            reply(code, unit);
    };
    loader::exchange(net, request, timeoutMs, std::move(steps));
}

} // namespace xbl
