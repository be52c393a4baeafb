/*
 * Builds the JSON texts that set the CAN packet adapter's bit rate and identifiers;
 * XcblLoader::configureAdapter sends them one at a time with sendParameter.
 */
#include "loaders/loader/xcbl_loader/XcblCanParameters.h"

#include <boost/format.hpp>

namespace xcbl {

std::string baudRateParameter(std::uint32_t rate)
{
    return (boost::format(R"({"param":"baudrate", "value":%1%})") % rate).str();
}

std::string canIdParameter(unsigned source, unsigned target, std::int32_t id, bool extended)
{
    return (boost::format(R"({"param":"canid", "sa":%1%, "ta":%2%, "id":%3%, "isext":%4%})") % source % target % id %
            (extended ? "true" : "false"))
        .str();
}

} // namespace xcbl
