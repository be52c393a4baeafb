#pragma once

#include "security/seccfg/SecurityExplanation.h"

#include <cstdint>
#include <string>
#include <vector>

// What a C29 key-provisioning payload (one certificate, or a secondary followed by the primary) burns into
// the device's eFuses, as a SecurityExplanation graded INFO to IRRECOVERABLE. Signatures are not checked
// and no secret is decoded: the AES-encrypted fields are reported by their flags only.
namespace cli {

// The four bytes of a field's action flags, each 0x5A (set) or 0xA5 (clear).
struct KpActionFlags
{
    bool writeProtect = false; // bits 31-24
    bool readProtect = false;  // bits 23-16
    bool override = false;     // bits 15-8
    bool program = false;      // bits 7-0
    bool recognised = false;   // every byte is 0x5A or 0xA5
};

KpActionFlags decodeActionFlags(uint32_t flags);

// The rows (bits 0 to 12) the mask selects, ascending; runs of two or more as "first-last", joined by ", ".
std::string formatOtpRowList(uint64_t mask);

// Fills `explanation` (empty on entry) and answers true; false with `error` set and nothing added. A dry run
// describes a run that writes nothing: no irreversible items, every warning at CAUTION at most.
bool explainKpCertificate(const std::vector<uint8_t>& payload, bool dryRun, SecurityExplanation& explanation,
    std::string& error);

} // namespace cli
