#pragma once

#include "comm/units/NetDataUnit.h"
#include "loaders/loader/LoaderExchange.h"
#include "loaders/loader/cl232_protocol/Cl232Protocol.h"

#include <boost/shared_ptr.hpp>
#include <string>

// One CL232 command on the wire, as a loader's run sends it (LoaderRun::exchange): the request units, and
// the command's time-out, attempts and failure texts. The kernel does not echo: every unit that arrives is
// the reply.
namespace cl232 {

// Request units from the host to `target`.
boost::shared_ptr<NetDataUnit> requestUnit(const Words& words, unsigned char target);
boost::shared_ptr<NetDataUnit> requestUnit(Bytes bytes, unsigned char target);

// The exchange rules of `command` (rulesOf).
loader::ExchangeRules exchangeRules(Command command);

// An adapter parameter message {"param":"baudrate", "value":rate}.
std::string rateMessage(std::uint32_t rate);

} // namespace cl232
