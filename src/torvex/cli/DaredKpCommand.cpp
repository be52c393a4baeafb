/*
 * Explains a key-provisioning payload, or checks it and packs it into an RAZ package for a "-KP"
 * target. runDaredKp chooses the path: the explain options need only the payload and leave the
 * engine alone, while buildPackage takes port, core and chip from the target name, calls the
 * engine's target function, checks the certificates and writes the package. Both paths read the
 * payload through readKeyBinaryFile. checkKeyPayload serves the build and printKeyInfo alike, with
 * or without a display stream.
 */
#include "torvex/cli/DaredKpCommand.h"

#include "image/ProgData.h"
#include "security/TiCertificateParser.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/RazOutput.h"
#include "torvex/cli/RazReport.h"
#include "torvex/cli/RazTargets.h"
#include "torvex/cli/TempImageFile.h"
#include "torvex/cli/ToolOutput.h"
#include "torvex/cli/kpcert/KpExplanation.h"
#include "torvex/cli/kpcert/KpExplanationReport.h"
#include "torvex/host/ToolVersion.h"
#include "utils/BoundedFile.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <map>
#include <memory>

namespace cli {

namespace po = boost::program_options;

namespace {

bool explainPayload(RazCommandState& state, const po::variables_map& options, bool json)
{
    std::vector<uint8_t> payload;
    if (!readKeyBinaryFile(options, payload, state.message))
        return false;
    const bool dryRun = optionSwitch(options, "dry-run");
    SecurityExplanation explanation;
    std::string error;
    // A failure is not returned at once, because the JSON report is printed for it as well, with
    // the error inside. The text report is printed for success alone; in both forms a failure then
    // ends in razFail.
    const bool ok = explainKpCertificate(payload, dryRun, explanation, error);
    if (ok)
    {
        explanation.tool = std::string("tvx-cli ") + host::kToolVersion;
        explanation.target = optionText(options, "target");
    }
    if (json)
        printReportJson(state, kpExplanationDocument(ok, explanation, error, dryRun));
    else if (ok)
        printReportText(state, kpExplanationText(explanation, dryRun));
    if (!ok)
        return razFail(state, error);
    return true;
}

// The port kind of a stripped "-KP" name: "jtag" for a name ending in JTAG, "serial" for one with UART in it.
std::string kpPortKind(const std::string& name)
{
    // Both tests ignore case, and the ending is tested first, so a name with UART in it that ends
    // in JTAG is "jtag". An empty result means neither matched, which the caller treats as an
    // unsupported target.
    if (boost::algorithm::iends_with(name, "JTAG"))
        return "jtag";
    if (boost::algorithm::icontains(name, "UART"))
        return "serial";
    return std::string();
}

bool buildPackage(RazCommandState& state, Torvex& engine, const po::variables_map& options, std::ostream& info)
{
    std::string target = optionText(options, "target");
    if (options.count("target") == 0)
        return razUsageError(state, "Please specify --target.");
    if (!isF29xTarget(target))
        return razUsageError(state, "Unsupported target.");
    // The suffix is optional and matched without regard to case. It has to go before kpPortKind
    // looks at the name: one ending in "JTAG-KP" does not end in JTAG. The upper-case name built
    // below gets the suffix back.
    if (boost::algorithm::iends_with(target, "-KP"))
        target.resize(target.size() - 3);
    const std::string port = kpPortKind(target);
    if (port.empty())
        return razUsageError(state, "Unsupported target.");
    std::string debugPassword;
    if (!readDebugPassword(state, options, port, debugPassword))
        return false;
    std::string coreText;
    int coreNumber = 1;
    if (!parseCoreSelection(target, coreText, coreNumber))
        return razUsageError(state, "Unsupported target.");
    // Turning -1 away here leaves the bank mode choice below with CPU cores only.
    if (coreNumber == -1)
        return razUsageError(state, "An -HSM target programs the HSM flash image; key provisioning takes a CPU target.");
    const std::string chip = targetChipName(target);
    if (!checkTargetCoreSelection(state, engine, chip, coreText) || !checkTargetProvisionable(state, engine, chip, false))
        return false;
    const std::string keywriter = optionText(options, "otp-kw");
    // The option must be present, but its text may be empty; the table then gets no hsm_runtime
    // entry.
    if (options.count("otp-kw") == 0)
        return razUsageError(state, "Please specify --otp-kw");

    const std::string name = boost::algorithm::to_upper_copy(target) + "-KP";
    // Core 1 gets bank mode "0" and each other core that reaches this point gets "2". The optional
    // entries below are added only when they apply, so the target function sees no empty values
    // for them.
    std::map<std::string, std::string> arguments{
        {"name", name}, {"port", port}, {"chip", chip}, {"bankmode", coreNumber == 1 ? "0" : "2"}};
    if (!keywriter.empty())
        arguments["hsm_runtime"] = keywriter;
    if (optionSwitch(options, "dry-run"))
        arguments["dry_run"] = "true";
    if (!debugPassword.empty())
        arguments["debug_password"] = debugPassword;
    std::string error;
    if (!callTargetFunction(engine, "targets_29H85x.defineKpTargetFromCli", arguments, error))
        return razFail(state, error);

    // Lives to the end of the function, because the output is written after the image has been
    // opened from this path.
    TemporaryFile hexFile("temp", ".hex");
    std::vector<uint8_t> payload;
    if (!readKeyBinaryFile(options, payload, state.message))
        return false;
    // The display's checks hold for every package: a payload whose certificates do not parse is no payload
    // a keywriter takes.
    if (!checkKeyPayload(payload, optionSwitch(options, "print-key-info") ? &info : nullptr, state.message))
        return false;
    // The whole payload, both certificates if there are two, becomes one segment at 0 in units of
    // one byte.
    ProgData image(true, 1);
    image.addSegment(0, payload);
    return openImageAsHex(state, engine, image, hexFile.path) && selectTargetConfiguration(state, engine, name) &&
           writeRazOutput(state, engine, options, info);
}

} // namespace

bool readKeyBinaryFile(const po::variables_map& options, std::vector<uint8_t>& bytes, std::string& message)
{
    if (options.count("in") == 0)
    {
        message = "Please specify key binary file.";
        return false;
    }
    // The size limit goes in with the read, so a payload over it does not come back as Read. Each
    // outcome other than Read and ReadFailed falls to the default and shares one message.
    switch (boundedfile::readFile(optionText(options, "in"), boundedfile::kCertificatePayloadBytes, bytes))
    {
    case boundedfile::Outcome::Read:
        return true;
    case boundedfile::Outcome::ReadFailed:
        message = "Error reading data content.";
        return false;
    default:
        message = "Unable to read file.";
        return false;
    }
}

// Both certificates are parsed before the first byte is displayed, so a payload whose second
// certificate is bad leaves the display untouched and only sets the message.
bool checkKeyPayload(const std::vector<uint8_t>& payload, std::ostream* display, std::string& message)
{
    // Filled in by isCertificate with the length the first certificate claims, which is where the
    // second one would start.
    uint64_t firstLength = 0;
    if (!TiCertificateParser::isCertificate(payload, &firstLength))
    {
        message = "The payload carries no key-provisioning certificate.";
        return false;
    }
    TiCertificateParser first(payload);
    if (!first.parse())
    {
        message = "Unable to parse the key-provisioning certificate.";
        return false;
    }
    std::unique_ptr<TiCertificateParser> second;
    // With 0x900 bytes and a first length of 0x500, the second parser gets the 0x400 bytes from
    // offset 0x500. Equal lengths mean a single certificate. The comparison also keeps the
    // iterator below within the payload, as the claimed length can be larger than the file.
    if (firstLength < payload.size())
    {
        second = std::make_unique<TiCertificateParser>(
            std::vector<uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(firstLength), payload.end()));
        if (!second->parse())
        {
            message = "Unable to parse the second key-provisioning certificate.";
            return false;
        }
    }
    if (display == nullptr)
        return true;
    std::ostream& out = *display;
    // A length beyond the payload is the first certificate's own claim; the rest is then empty.
    const uint64_t secondLength = firstLength < payload.size() ? payload.size() - firstLength : 0;
    // The stream stays in hexadecimal once it is set, so decimal is restored before the summaries
    // and the caller's later output. A payload of 2304 bytes is shown as 0x900.
    out << "Payload\n" << std::hex << "Total size 0x" << payload.size() << "\nFirst size 0x" << firstLength
        << "\nSecond size 0x" << secondLength << std::dec << '\n';
    first.printSummary(out);
    if (second)
    {
        out << "Dual certificate\n****************\n";
        second->printSummary(out);
    }
    out.flush();
    return true;
}

bool printKeyInfo(const std::vector<uint8_t>& payload, std::ostream& out, std::string& message)
{
    return checkKeyPayload(payload, &out, message);
}

bool runDaredKp(RazCommandState& state, Torvex& engine, const po::variables_map& options, std::ostream& info)
{
    const bool explainText = optionSwitch(options, "explain-only");
    const bool explainJson = optionSwitch(options, "explain-only-json");
    if (explainText && explainJson)
        return razUsageError(state, "Please specify only one of --explain-only or --explain-only-json.");
    // Decided before buildPackage is reached, so an explanation needs neither --otp-kw nor a
    // target it could build for.
    if (explainText || explainJson)
        return explainPayload(state, options, explainJson);
    return buildPackage(state, engine, options, info);
}

bool runDaredKp(RazCommandState& state, Torvex& engine, const po::variables_map& options)
{
    return runDaredKp(state, engine, options, toolOutput());
}

} // namespace cli
