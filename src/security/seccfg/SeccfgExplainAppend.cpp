// Completing an explanation with the generator's yields and notes, and the image hash the reports carry.
#include "security/seccfg/SecurityExplanationReport.h"

#include <botan/hash.h>
#include <botan/hex.h>

void appendWildcardYields(SecurityExplanation& explanation, const std::vector<std::string>& yields)
{
    if (yields.empty())
        return;
    constexpr size_t LISTED = 12;
    std::string detail = "The subtractive wildcard did not grant these peripherals; each went to the link that "
                         "named it. Write the additive form { \"*\", except = { ... } } to co-grant instead. ";
    for (size_t i = 0; i < yields.size() && i < LISTED; ++i)
        detail += (i == 0 ? "" : "; ") + yields[i];
    if (yields.size() > LISTED)
        detail += "; and " + std::to_string(yields.size() - LISTED) + " more";
    explanation.warnings.push_back({"CAUTION: peripheral wildcard yields", detail + ".", SEVERITY_CAUTION});
    sortWarnings(explanation);
}

void appendGenerationNotes(SecurityExplanation& explanation, const std::vector<std::string>& notes)
{
    if (notes.empty())
        return;
    for (const auto& note : notes)
        explanation.warnings.push_back({"Generation note", note + ".", SEVERITY_INFO});
    sortWarnings(explanation);
}

std::string imageSha256(const std::vector<uint8_t>& bytes)
{
    try
    {
        const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
        hash->update(bytes.data(), bytes.size());
        return Botan::hex_encode(hash->final(), false);
    }
    catch (const std::exception&)
    {
        return {}; // a Botan build without SHA-256: no hash rather than an exception through the report
    }
}
