#pragma once

#include "security/seccfg/SecurityExplanation.h"

#include <rapidjson/document.h>

#include <string>

// The two forms of a key-provisioning explanation: the text report for people and the "tvx-kp-explain" JSON
// document for programs.
namespace cli {

// Warnings graded LOCKOUT or IRRECOVERABLE.
int severeFindingCount(const SecurityExplanation& explanation);

// The explanation's document with "report" named "tvx-kp-explain" when `ok`, else {"summary": error,
// "report": …}; then "ok", "kp_present", "dry_run" and "severe_findings".
rapidjson::Document kpExplanationDocument(bool ok, const SecurityExplanation& explanation, const std::string& error,
    bool dryRun);

// The header line ("CONSEQUENCES OF PROGRAMMING …" or, for a dry run, "CONSEQUENCES OF A DRY RUN …") followed
// by the explanation's text, without a final line break.
std::string kpExplanationText(const SecurityExplanation& explanation, bool dryRun);

} // namespace cli
