/*
 * Thin adapters that wrap CL232 payloads into link units through the XBL helpers and turn a
 * command's row of rules into the form an exchange takes.
 */
#include "loaders/loader/cl232_protocol/Cl232Commands.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

namespace cl232 {

boost::shared_ptr<NetDataUnit> requestUnit(const Words& words, unsigned char target)
{
    return xbl::request(words, target);
}

boost::shared_ptr<NetDataUnit> requestUnit(Bytes bytes, unsigned char target)
{
    return xbl::requestBytes(std::move(bytes), target);
}

loader::ExchangeRules exchangeRules(Command command)
{
    const CommandRules& rules = rulesOf(command);
    // The pair for silence precedes the pair for other transport errors; invalidReply stays
    // behind, since the reply checks use it.
    return {rules.timeoutMs,
            rules.attempts,
            {{rules.noReply, rules.noReplyIsLink}, {rules.otherError, rules.otherErrorIsLink}},
            {}};
}

std::string rateMessage(std::uint32_t rate)
{
    return xbl::parameterJson("baudrate", rate);
}

} // namespace cl232
