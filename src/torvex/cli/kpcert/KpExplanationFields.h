#pragma once

#include "security/TiCertificateParser.h"
#include "security/seccfg/SecurityExplanation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The pieces of a key-provisioning explanation: how values are written, and the explanation of the extended
// OTP field and of the software-revision floors.
namespace cli {

// Adds rows ("does"), items ("irreversible") and warnings to an explanation.
class KpExplanationBuilder
{
public:
    KpExplanationBuilder(SecurityExplanation& explanation, bool dryRun) : mExplanation(explanation), mDryRun(dryRun) {}

    void row(const std::string& title, const std::string& detail);
    void item(const std::string& title, const std::string& detail);
    void warn(const std::string& title, const std::string& detail, int severity);
    // How an IRRECOVERABLE warning ends: a dry run changes nothing on the device.
    std::string irrecoverableSuffix() const { return mDryRun ? "." : ". IRRECOVERABLE."; }

private:
    SecurityExplanation& mExplanation;
    bool mDryRun;
};

// "0x" and two upper-case digits per byte ("0x" alone for none).
std::string bytesInHex(const std::vector<uint8_t>& bytes);
// The number as `digits` lower-case hexadecimal digits with leading zeros.
std::string hexNumber(uint64_t value, int digits);
// The big-endian number of the last eight bytes (all of them when shorter); none for no bytes.
std::optional<uint64_t> trailingBigEndian(const std::vector<uint8_t>& bytes);

// The rows and warnings of a programmed extended-OTP field: where it writes, and its protect masks.
void explainExtendedOtp(const TiCertificateParser::ExtendedOtp& field, KpExplanationBuilder& out);
// The anti-rollback floors of the four programmed software-revision fields.
void explainSoftwareRevisions(const TiCertificateParser& certificate, KpExplanationBuilder& out);

} // namespace cli
