#pragma once

#include "target_access/TargetAccess.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The job parameters of the CL232 loaders and of the template loader. Each returns false with the
// refusal text in `message`.
namespace cl232 {

enum Mode : int
{
    ModeSbl = 0,
    ModeMbl = 1,
    ModeBl = 2,
};

// {"global":{...}}: "target_access" and "sector_mask", each only if present. A mask with a sector from
// `maxSectors` up is refused ("Only up to <maxSectors> sectors supported."), masks of more than 32
// sectors always; `sectorMask` changes only when the whole value is taken.
// `notObject` is the text for a "global" member that is no object.
bool applyGlobal(const std::string& json, unsigned maxSectors, boost::shared_ptr<TargetAccess>& access,
                 std::uint32_t& sectorMask, std::string& message, const char* notObject = "Global expected.");

// The "mode" names: "sbl", "mbl", "bl".
const std::map<std::string, int>& modeNames();

struct Settings
{
    int mode = ModeSbl;
    unsigned char targetAddress = 1;
    // Element 0 is set at start; element 1, when there is one, is switched to after the ping.
    std::vector<std::uint32_t> baudRates;
};

// {"settings":{...}}: "mode" when a string ("sbl", "mbl", "bl"), "loadnode" when an integer, "baudrate"
// when an array of integers, appended in order. Other types are ignored.
bool applySettings(const std::string& json, Settings& settings, std::string& message);

// {"settings":...} whose content is not read.
bool checkSettings(const std::string& json, std::string& message);

} // namespace cl232
