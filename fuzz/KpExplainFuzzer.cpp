// Key-provisioning payloads from outside, as dared-kp reads them: the explainer with both reports, and the
// payload summary of --print-key-info. Byte 0: bit 0 dry run; the rest is the payload. Every refusal names
// why; nothing throws.
#include "torvex/cli/DaredKpCommand.h"
#include "torvex/cli/kpcert/KpExplanation.h"
#include "torvex/cli/kpcert/KpExplanationReport.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool dryRun = (data[0] & 1) != 0;
    const std::vector<uint8_t> payload(data + 1, data + size);

    SecurityExplanation explanation;
    std::string error;
    const bool ok = cli::explainKpCertificate(payload, dryRun, explanation, error);
    if (ok != error.empty())
        abort();
    if (ok && dryRun && cli::severeFindingCount(explanation) != 0)
        abort();
    const rapidjson::Document document = cli::kpExplanationDocument(ok, explanation, error, dryRun);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);
    if (ok && cli::kpExplanationText(explanation, dryRun).empty())
        abort();

    std::ostringstream info;
    std::string message;
    if (!cli::printKeyInfo(payload, info, message) && message.empty())
        abort();
    return 0;
}
