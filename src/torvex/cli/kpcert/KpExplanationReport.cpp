/*
 * Renders one explanation as JSON or as text. Both forms leave the body to the shared explanation
 * writers and add only what belongs to key provisioning: the JSON path renames the report and
 * appends status members, the text path puts a header in front. Nothing here keeps state between
 * calls.
 */
#include "torvex/cli/kpcert/KpExplanationReport.h"

#include "security/seccfg/SecurityExplanationReport.h"

namespace cli {

// The comparison is strict, so a warning graded exactly SEVERITY_CAUTION is not counted.
int severeFindingCount(const SecurityExplanation& explanation)
{
    int count = 0;
    for (const SecurityFinding& warning : explanation.warnings)
        count += warning.severity > SEVERITY_CAUTION ? 1 : 0;
    return count;
}

rapidjson::Document kpExplanationDocument(bool ok, const SecurityExplanation& explanation, const std::string& error,
    bool dryRun)
{
    rapidjson::Document document;
    if (ok)
        document = explanationToJson(explanation);
    else
    {
        document.SetObject();
        document.AddMember("summary", rapidjson::Value(error.c_str(), document.GetAllocator()),
            document.GetAllocator());
    }
    // Taken only now because the assignment above replaces the document's allocator along with its
    // content.
    auto& allocator = document.GetAllocator();
    // AddMember does not look for duplicates, so an existing "report" has to be overwritten in
    // place.
    const auto report = document.FindMember("report");
    if (report != document.MemberEnd())
        report->value.SetString("tvx-kp-explain", allocator);
    else
        document.AddMember("report", "tvx-kp-explain", allocator);
    document.AddMember("ok", ok, allocator);
    document.AddMember("kp_present", ok, allocator);
    document.AddMember("dry_run", dryRun, allocator);
    document.AddMember("severe_findings", ok ? severeFindingCount(explanation) : 0, allocator);
    return document;
}

std::string kpExplanationText(const SecurityExplanation& explanation, bool dryRun)
{
    const char* header = dryRun ? "CONSEQUENCES OF A DRY RUN of this key provisioning certificate:\n"
                                : "CONSEQUENCES OF PROGRAMMING this key provisioning certificate:\n";
    return header + explanationToText(explanation);
}

} // namespace cli
