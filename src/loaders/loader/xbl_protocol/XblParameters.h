#pragma once

#include "image/ProgData.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The job parameters and the image preparation that the XBL loaders (serial and Modbus) share. Each
// returns false with the refusal text in `message`.
namespace xbl {

using ProgramBlocks = std::map<unsigned int, std::vector<std::uint8_t>>;

// Where the members of "global" go.
struct GlobalTargets
{
    boost::shared_ptr<TargetAccess>& targetAccess;
    std::uint64_t& sectorMask;
    std::uint64_t& imageErasableSectorMask;
    std::uint16_t& imageOtpSectorMask;
};

// {"global":{...}}: "target_access", "sector_mask", "image_erasable_sector_mask", "image_otp_sector_mask",
// each only if present, in this order; the first refusal stops. A "global" that is no object is refused
// with `notObjectText`.
bool applyGlobal(const std::string& json, const GlobalTargets& targets, const char* notObjectText,
                 std::string& message);

// {"chip":{...}}: builds the chip definition from the member.
bool applyChip(const std::string& json, ChipDef& chip, std::string& message);

// A decimal integer with an optional sign. False when the text is no integer (`message` untouched);
// otherwise true with `supported` telling whether it is 0 or 1, and `mode` the value then.
bool parseRunMode(const std::string& text, bool& supported, unsigned& mode);

// Cuts the image into program requests of at most 32 bytes. Program requests carry whole words, so an
// image with an odd-length block is refused rather than sent without its last byte.
bool prepareProgramBlocks(const boost::shared_ptr<ProgData>& image, ProgramBlocks& blocks, std::string& message);

} // namespace xbl
