// The text report of an explanation, and the small texts it is made of.
#include "security/seccfg/SecurityExplanationReport.h"

#include "security/seccfg/SeccfgFields.h"

namespace {

// Both ends are inclusive, hence the + 1: 0x1000 to 0x1FFF gives 4096 bytes. Widening to 64 bits
// first keeps a row over the whole 32-bit range at 4294967296 instead of wrapping to 0.
uint64_t extentBytes(const SecurityAprEntry& entry)
{
    return uint64_t{entry.end} - entry.start + 1; // a reversed entry wraps; only the figure is odd
}

// Writes one line of totals for the core, then one line per entry. Starting with a newline lets it
// follow straight on from the "What it does" items as part of the same list.
void appendCore(std::string& out, const SecurityAprMap& map)
{
    // The sum counts an area twice when two entries overlap. Bytes are added first and divided by
    // 1024 once, so the rounding down happens on the total and not per row.
    uint64_t covered = 0;
    for (const auto& entry : map.aprs)
        covered += extentBytes(entry);
    out += "\n  - " + map.core + " access protection map: " + std::to_string(map.apr_active) +
           " of 64 APRs active, covering " + std::to_string(covered / 1024) + " kB.";
    // The count comes from the map, not from the entries below, so it can be higher than the
    // number of entries marked locked.
    if (map.apr_locked_rows > 0)
        out += " " + std::to_string(map.apr_locked_rows) + " row(s) locked (incl. unused).";
    for (const auto& entry : map.aprs)
    {
        out += "\n  - " + map.core + " APR" + std::to_string(entry.index) + ": 0x" + seccfg::hex(entry.start) +
               "-0x" + seccfg::hex(entry.end) + " (" + std::to_string(extentBytes(entry) / 1024) +
               " kB), owner LINK" + std::to_string(entry.owner_link);
        if (entry.code_region)
            out += ", code region";
        if (entry.locked)
            out += ", locked";
        if (entry.committed)
            out += ", committed";
        out += "; read: " + linkListNames(entry.read) + "; write: " + linkListNames(entry.write);
        // A negative api_link means none, while 0 is printed as LINK0. The JSON report applies the
        // same test.
        if (entry.api_link >= 0)
            out += "; API link LINK" + std::to_string(entry.api_link);
        out += ".";
    }
}

} // namespace

// Shared by the text and JSON reports, so a changed word shows in both. The parameter is a plain
// int, and a value outside the three named verdicts gives UNKNOWN.
std::string reflashVerdictName(int verdict)
{
    switch (verdict)
    {
    case VERDICT_OK:
        return "OK";
    case VERDICT_BLOCKED:
        return "BLOCKED";
    case VERDICT_NOT_ENFORCED:
        return "NOT_ENFORCED";
    default:
        return "UNKNOWN";
    }
}

// Keeps a multi-line error under its list item by putting four spaces after each inner newline,
// then trims the end: "a\nb\n" becomes "a\n    b".
std::string indentValidationError(const std::string& error)
{
    std::string out;
    out.reserve(error.size());
    for (size_t i = 0; i < error.size(); ++i)
    {
        out += error[i];
        if (error[i] == '\n' && i + 1 < error.size())
            out += "    ";
    }
    // Needed beyond the check in the loop: "a\n\n" gets an indent after its first newline, and
    // only removing spaces and newlines together brings it back to "a".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// An empty list gives "none", so the read and write parts of a row are never blank. Links 1 and 2
// give "LINK1,LINK2", in the order passed in.
std::string linkListNames(const std::vector<int>& links)
{
    if (links.empty())
        return "none";
    std::string out;
    for (size_t i = 0; i < links.size(); ++i)
        out += (i == 0 ? "LINK" : ",LINK") + std::to_string(links[i]);
    return out;
}

// Puts what stops the configuration first, then reflash paths, warnings, irreversible items and
// the plain description. Each section brings its own leading newlines, so one can be skipped
// without leaving a gap, and the text ends without a newline.
std::string explanationToText(const SecurityExplanation& explanation)
{
    std::string out = explanation.summary;
    if (!explanation.overrides.empty())
        out += "\nBuilt with overrides: " + explanation.overrides;
    if (!explanation.validation_errors.empty())
    {
        out += "\n\nBLOCKING VALIDATION ERRORS (this configuration cannot be written):";
        for (const auto& error : explanation.validation_errors)
            out += "\n  - " + indentValidationError(error);
    }
    if (!explanation.generation_refusal.empty())
        out += "\n\nGENERATION REFUSED (a committing run stops here):\n  " +
               indentValidationError(explanation.generation_refusal);
    if (!explanation.reflash_paths.empty())
    {
        out += "\n\nREFLASH PATHS (can this device still be reprogrammed?):";
        for (const auto& path : explanation.reflash_paths)
        {
            out += "\n  [" + reflashVerdictName(path.verdict) + "] " + path.transport + " -- " + path.reason;
            for (const auto& note : path.notes)
                out += "\n      note: " + note;
        }
        // Belongs to the reflash section and is printed only together with it, whereas the JSON
        // report writes way_back on its own condition.
        if (!explanation.way_back.empty())
            out += "\n  Way back: " + explanation.way_back;
    }
    if (explanation.warnings.empty())
        out += "\n\nNo warnings.";
    else
    {
        // Nothing is sorted here. The heading holds because the warnings arrive sorted, so code
        // that adds one must call sortWarnings afterwards, as appendWildcardYields does.
        out += "\n\nWARNINGS (most severe first):";
        for (const auto& warning : explanation.warnings)
            out += "\n  [" + severityName(warning.severity) + "] " + warning.title + " -- " + warning.detail;
    }
    if (explanation.irreversible.empty())
        out += "\n\nNo irreversible items.";
    else
    {
        out += "\n\nIRREVERSIBLE once flashed:";
        for (const auto& item : explanation.irreversible)
            out += "\n  - " + item.title + ": " + item.detail;
    }
    out += "\n\nWhat it does:";
    for (const auto& item : explanation.does)
        out += "\n  - " + item.title + ": " + item.detail;
    for (const auto& map : explanation.cores)
        appendCore(out, map);
    return out;
}
