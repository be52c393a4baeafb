// TI certificates in hostile bytes: finding, parsing, every extension decoder and both summaries. Nothing
// may throw or read past the data; a header's declared length is only used after checking it.
#include "security/TiCertificateParser.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const TiCertificateParser::Bytes bytes(data, data + size);
    using P = TiCertificateParser;
    try
    {
        uint64_t length = 0;
        if (P::isCertificate(bytes, &length) && length <= bytes.size())
        {
            P exact(P::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
            exact.parse();
        }
        P::findCertificate(bytes);

        P parser(bytes);
        parser.parse();
        std::ostringstream out;
        parser.printBannerSummary(out);
        parser.printSummary(out);
        parser.getPublicKeyHash("SHA-1");
        parser.verifySignature(std::string(64, '0'));

        // Every decoder on the input as an extension value.
        P::BootSequence boot;
        P::SoftwareRevision swrv;
        P::ImageIntegrity integrity;
        P::DebugInfo debug;
        P::CryptoUnlock unlock;
        P::KeyringIndex keyring;
        P::FwEncryption fw;
        P::FwEncImageIntegrity fwIntegrity;
        P::Encryption encryption;
        P::KeyDerivation derivation;
        P::EncryptedKey encryptedKey;
        P::AesEncryptedData aesData;
        P::PlainValue plain;
        P::ExtendedOtp otp;
        P::KeywriterMinVersion minVersion;
        P::parseBootSequence(bytes, boot);
        P::parseSwrv(bytes, swrv);
        P::parseImageIntegrity(bytes, integrity);
        P::parseDebugInfo(bytes, debug);
        P::parseCryptoUnlock(bytes, unlock);
        P::parseKeyringIndex(bytes, keyring);
        P::parseFwEncryption(bytes, fw);
        P::parseFwEncImageIntegrity(bytes, fwIntegrity);
        P::parseEncryption(bytes, encryption);
        P::parseKeyDerivation(bytes, derivation);
        P::parseEncryptedKey(bytes, encryptedKey);
        P::parseAesEncryptedData(bytes, aesData);
        P::parsePlainValue(bytes, plain);
        P::parseExtendedOtp(bytes, otp);
        P::parseKeywriterMinVersion(bytes, minVersion);
        if (P::decodeOctetString(bytes).size() > bytes.size())
            abort();
    }
    catch (...)
    {
        abort(); // no operation of the parser may throw
    }
    return 0;
}
