#pragma once

#include <cstdint>
#include <string>

// The parameter messages with which both ends of a UDS-over-CAN link set up their CAN packet adapter.
namespace xcbl {

// The bit rate: {"param":"baudrate", "value":rate}.
std::string baudRateParameter(std::uint32_t rate);
// Which identifier carries the units from `source` to `target` (and back to that pair).
std::string canIdParameter(unsigned source, unsigned target, std::int32_t id, bool extended);
inline constexpr const char* kBusOnParameter = R"({"param":"buson", "value":true})";

} // namespace xcbl
