#pragma once

#include "security/seccfg/SecurityAprMap.h"

#include <string>
#include <utility>
#include <vector>

// The human-oriented account of one SECCFG image: what it does, what becomes permanent, graded warnings,
// the decoded access-protection maps and whether the device can still be reflashed. Plain values, built
// by TiC29SecurityConfig::explainSecurityConfig and completed by the caller before rendering.

// Finding severities.
constexpr int SEVERITY_INFO = 0;
constexpr int SEVERITY_CAUTION = 1;
constexpr int SEVERITY_LOCKOUT = 2;
constexpr int SEVERITY_IRRECOVERABLE = 3;

// Reflash verdicts; any other value reads as UNKNOWN.
constexpr int VERDICT_OK = 0;
constexpr int VERDICT_BLOCKED = 1;
constexpr int VERDICT_NOT_ENFORCED = 2;
constexpr int VERDICT_UNKNOWN = 3;

struct SecurityFinding
{
    std::string title;
    std::string detail;
    int severity = SEVERITY_INFO;
};

struct SecurityReflashPath
{
    std::string transport; // "UART" or "JTAG"
    int verdict = VERDICT_UNKNOWN;
    std::string reason;
    std::vector<std::string> notes;
};

struct SecurityExplanation
{
    std::string summary;
    std::string overrides;
    std::vector<SecurityFinding> does;
    std::vector<SecurityFinding> irreversible;
    std::vector<SecurityFinding> warnings; // most severe first
    std::vector<SecurityAprMap> cores;
    std::vector<SecurityReflashPath> reflash_paths; // UART first, JTAG second
    std::string way_back;
    std::string generation_refusal;
    std::vector<std::string> validation_errors;
    std::string tool;
    std::string target;
    std::vector<std::pair<std::string, std::string>> images; // name, value
};

// "INFO", "CAUTION", "LOCKOUT", "IRRECOVERABLE"; out-of-range values clamp to the nearest name.
std::string severityName(int severity);

// Adds the map to `cores` and its committed rows, ending with `suffix`, to `irreversible`.
void appendAprMapToExplanation(SecurityExplanation& explanation, const SecurityAprMap& map,
                               const std::string& suffix);

// True when there is at least one reflash path and every one is BLOCKED.
bool reflashPathsAllBlocked(const SecurityExplanation& explanation);

// Stable sort of `warnings`, most severe first.
void sortWarnings(SecurityExplanation& explanation);
