#pragma once

#include "security/seccfg/SecurityExplanation.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

// Renderings of a SecurityExplanation and the operations that complete one. None throws for any content.

// The "tvx-seccfg-explain" report; members appear in insertion order.
rapidjson::Document explanationToJson(const SecurityExplanation& explanation);
// The text report, without a final line break.
std::string explanationToText(const SecurityExplanation& explanation);
// One object per finding: "title", "detail" and, with `withSeverity`, "severity".
rapidjson::Document findingsToJson(const std::vector<SecurityFinding>& findings, bool withSeverity);
// Continuation lines indented by four blanks, trailing blanks and line feeds removed.
std::string indentValidationError(const std::string& error);
// "none", or "LINKn" joined by ",".
std::string linkListNames(const std::vector<int>& links);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string imageSha256(const std::vector<uint8_t>& bytes);
// "OK", "BLOCKED", "NOT_ENFORCED", or "UNKNOWN" for any other value.
std::string reflashVerdictName(int verdict);
// The generator's wildcard yields as one CAUTION warning.
void appendWildcardYields(SecurityExplanation& explanation, const std::vector<std::string>& yields);
// The generator's notes as INFO warnings.
void appendGenerationNotes(SecurityExplanation& explanation, const std::vector<std::string>& notes);
