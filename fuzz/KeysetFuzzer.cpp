// Keyset files: unlocking them and reading their keys. Byte 0: bit 0 set makes the rest the inner document,
// sealed here under the seeds' password, so that mutations reach the document's reader past the MAC; clear,
// the rest is the keyset file as it is. Unlocking may leave only through the exceptions it documents; the
// key readers never throw, a refusal names its reason, a key they give has its size, and reading never
// changes the file.
#include "FuzzScratchFolder.h"
#include "utils/KeysetSession.h"
#include "utils/KeysetToken.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>
#include <botan/base64.h>
#include <botan/exceptn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// The seeds' password (corpus/make-seeds.sh); a password for seeds only.
const std::string kPassword = "fuzz-keyset-password";
const std::vector<uint8_t> kSalt(kKeysetSaltBytes, 0x5A);

// A path in a folder of this process's own, removed when the process ends.
const std::string& keysetPath()
{
    static const FuzzScratchFolder folder("keyset");
    static const std::string path = (folder.path / "fuzz.session").string();
    return path;
}

// An envelope around `document`, sealed under the seeds' password and the fixed salt.
std::string sealedKeyset(const std::string& document)
{
    static const SecretBytes key = deriveKeysetKey(kPassword, kSalt.data(), kSalt.size());
    const std::vector<uint8_t> token = sealKeysetToken(key, document, SecretBytes(kKeysetIvBytes, 0x11), 0);
    const std::string tokenText = toUrlSafeAlphabet(Botan::base64_encode(token.data(), token.size()));
    boost::json::object envelope;
    envelope["salt"] = Botan::base64_encode(kSalt.data(), kSalt.size());
    envelope["data"] = Botan::base64_encode(reinterpret_cast<const uint8_t*>(tokenText.data()), tokenText.size());
    return boost::json::serialize(envelope);
}

std::string fileContent()
{
    std::ifstream file(keysetPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void check(bool holds, const char* what, const std::string& error)
{
    if (holds)
        return;
    std::fprintf(stderr, "%s (%s)\n", what, error.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string content = (data[0] & 1) ? sealedKeyset(rest) : rest;
    {
        std::ofstream file(keysetPath(), std::ios::binary | std::ios::trunc);
        file << content;
    }

    SessionKeys keys;
    std::string error;
    bool opened = false;
    try
    {
        opened = KeysetSession::unlockKeys(keysetPath(), kPassword, keys, error);
        check(opened || !error.empty(), "unlockKeys refused without a reason", error);
    }
    catch (const std::invalid_argument&)
    {
        // A malformed Base64 text.
    }
    catch (const Botan::Decoding_Error&)
    {
        // A bad cipher padding: the MAC matched, so only a document sealed here gets this far.
    }

    if (opened)
    {
        for (const char* name : {"smpk_priv", "bmpk_priv", "smek", "bmek"})
        {
            SecretText value;
            const bool found = KeysetSession::keyValue(keys, name, value, error);
            check(found || !error.empty(), "keyValue refused without a reason", error);
        }
        for (const int keySet : {kSecondaryKeySet, kBackupKeySet})
        {
            SecretText pkcs8;
            std::string fingerprint;
            const bool signing =
                loadSessionPrivateKey(keysetPath(), kPassword, keySet, "SHA-256", pkcs8, fingerprint, error);
            check(signing ? fingerprint.size() == 64 && !pkcs8.empty() : !error.empty(),
                "loadSessionPrivateKey", error);
            SecretBytes key;
            const bool encryption = loadSessionEncryptionKey(keysetPath(), kPassword, keySet, key, error);
            check(encryption ? key.size() == 32 : !error.empty() && key.empty(), "loadSessionEncryptionKey", error);
        }
    }
    check(fileContent() == content, "reading changed the file", "");
    return 0;
}
