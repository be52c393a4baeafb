// Signing specifications: the JSON reader behind TiCertificateGenerator::setSigningSpec. A refused text
// names why; nothing throws.
#include "utils/Pkcs11Utils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    SigningKeyConfig config;
    std::string reason;
    try
    {
        if (!deserializeConfig(std::string(reinterpret_cast<const char*>(data), size), config, reason) &&
            reason.empty())
            abort();
    }
    catch (...)
    {
        abort();
    }
    return 0;
}
