#pragma once

#include "image/ProgData.h"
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

// {"chip":{...}}: builds the chip definition from the member (LoaderFields::readChip).
bool applyChip(const std::string& json, ChipDef& chip, std::string& message);

// A decimal integer with an optional sign. False when the text is no integer (`message` untouched);
// otherwise true with `supported` telling whether it is 0 or 1, and `mode` the value then.
bool parseRunMode(const std::string& text, bool& supported, unsigned& mode);

// The "runmode" parameter: `mode` takes the value when it is 0 or 1; another integer is refused with
// "Run mode not supported.", a text that is no integer without a message.
bool applyRunMode(const std::string& text, unsigned& mode, std::string& message);

// Cuts the image into program requests of at most 32 bytes. Program requests carry whole words, so an
// image with an odd-length block is refused rather than sent without its last byte.
bool prepareProgramBlocks(const boost::shared_ptr<ProgData>& image, ProgramBlocks& blocks, std::string& message);

} // namespace xbl
