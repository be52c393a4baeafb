#pragma once

#include "comm/units/NetDataUnit.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <sstream>
#include <string>

// What a session reports to its network adapter: its key, an error code and the unit for the loader.
using Iso15765SessionHandler =
    boost::function<void(unsigned short, const boost::system::error_code&, boost::shared_ptr<NetDataUnit>)>;

// Where a session writes its log lines: text and level.
using Iso15765LogFunction = boost::function<void(const std::string&, int)>;

// The text form of a data unit for the log.
template <class Unit> std::string unitText(const boost::shared_ptr<Unit>& unit)
{
    std::ostringstream text;
    text << unit;
    return text.str();
}
