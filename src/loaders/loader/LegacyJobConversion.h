#pragma once

#include "loaders/loader/LoaderEngineConfig.h"

#include <cstdint>
#include <string>
#include <vector>

// Rewrites a job of the older generation (loader identifiers beginning with "JAVA.") in place into the
// current form: each stage's "loader" object becomes {"id":...,"settings":{...}}, and the global note
// gains a "target_access" entry in place of "keys". False ends it at the first fault, with the reason in
// legacyConversionError(); notes already rewritten stay rewritten. `portOptionsAtFault` tells whether
// the fault lies in the port options; `bitrateFromPortOptions` whether they gave the CAN bit rate.
// Conversions must not run at the same time.
bool convertLegacyJob(const LoaderStageList& stages, const std::string& document, bool& portOptionsAtFault,
                      bool& bitrateFromPortOptions);

// The reason of the last failed conversion.
std::string legacyConversionError();

// {"module":<module>,"params":{"key":[<bytes>]}} as compact JSON.
std::string makeTargetAccessEntry(const std::string& module, const std::vector<std::uint8_t>& keyBytes);

// A CAN identifier text: decimal, or hexadecimal after "0x" or "$"; a final "x" marks a 29-bit
// identifier. Letter case does not matter. False for any other character or a value beyond 32 bits.
bool parseCanId(const std::string& text, std::uint32_t& id, bool& extended);
