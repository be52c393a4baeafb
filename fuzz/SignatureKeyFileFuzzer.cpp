// Signature key files as dared and dared-cp read them (--sign-key-file). The bytes are the file; a file
// that loads gives one line of Base64 that decodes to a PKCS#8 key and a fingerprint of 64 upper-case hex
// digits; a refusal has one of the command's texts and status 1.
#include "FuzzScratchFolder.h"
#include "torvex/cli/SigningSpecs.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A path in a folder of this process's own, removed when the process ends.
const std::string& keyFilePath()
{
    static const FuzzScratchFolder folder("key-file");
    static const std::string path = (folder.path / "key.pem").string();
    return path;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream file(keyFilePath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    cli::RazCommandState state;
    SecretText key;
    std::string fingerprint;
    if (cli::loadSignatureKeyFile(state, keyFilePath(), key, fingerprint, "SHA-256"))
    {
        const SecretBytes der = decodeSecretBase64(key, "the key");
        if (der.empty() || der[0] != 0x30 || fingerprint.size() != 64 ||
            fingerprint.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            abort();
        return 0;
    }
    const bool known = state.message == "Signature key file is empty." || state.message == "Failed to load private key." ||
                       startsWith(state.message, "Error processing signature key: ") ||
                       state.message == "Unknown error processing signature key.";
    if (!known || state.exitStatus != 1)
        abort();
    return 0;
}
