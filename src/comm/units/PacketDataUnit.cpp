/*
 * Defines the PacketDataUnit epoch and the explicit instantiation behind the header's extern
 * template.
 */
#include "comm/units/PacketDataUnit.h"

#include <boost/date_time/posix_time/posix_time.hpp>

const boost::posix_time::ptime PacketDataUnitKinds::mNetEpoch = boost::posix_time::microsec_clock::local_time();

template class DataUnit<PacketDataUnit, PacketDataUnitKinds>;
