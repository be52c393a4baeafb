// Certificates of the builder read by openssl, gnutls and our own parser: signatures under every scheme
// and curve, the secrets they carry, and the chain of a dual file.
#include "KpCertTestSupport.h"
#include "security/TiCertificateParser.h"
#include "torvex/cli/kpcert/KpCertificateBuilder.h"

#include <gtest/gtest.h>

#include <botan/ber_dec.h>
#include <botan/x509cert.h>

#include <regex>

using namespace kptest;
using Oids = TiCertificateParser::TiOids;

namespace {

struct SchemeCase
{
    const char* key;
    int32_t scheme;
    const char* algorithmText; // as openssl -text names the signature algorithm
    int saltLength;            // shown by asn1parse; 0 when not PSS
};

// SEQUENCE { OCTET STRING data, INTEGER length }: the payload key and its signatures.
Bytes sizedOctets(const Bytes& value, size_t* length)
{
    Bytes data;
    size_t count = 0;
    Botan::BER_Decoder(value).start_cons(Botan::SEQUENCE).decode(data, Botan::OCTET_STRING).decode(count).end_cons();
    *length = count;
    return data;
}

// The signature inside the zero-padded 512 bytes: an RSA signature fills the modulus, an ECDSA one is
// as long as its DER SEQUENCE says.
Bytes trimmedSignature(const Bytes& padded, const std::string& keyName)
{
    if (keyName.rfind("rsa-", 0) == 0)
        return Bytes(padded.begin(), padded.begin() + std::stoi(keyName.substr(4)) / 8);
    size_t length = padded[1] < 0x80 ? padded[1] + 2 : 0;
    if (padded[1] == 0x81)
        length = padded[2] + 3;
    return Bytes(padded.begin(), padded.begin() + static_cast<long>(length));
}

// Decrypts both 256-byte halves of a payload-key signature field with the FEK.
Bytes payloadKeySignature(const Bytes& field, const std::string& keyName)
{
    size_t length = 0;
    const Bytes encrypted = sizedOctets(field, &length);
    EXPECT_EQ(1024u, encrypted.size());
    EXPECT_EQ(encrypted.size(), length);
    Bytes padded = fekDecrypt(Bytes(encrypted.begin(), encrypted.begin() + 512));
    const Bytes second = fekDecrypt(Bytes(encrypted.begin() + 512, encrypted.end()));
    padded.insert(padded.end(), second.begin(), second.end());
    EXPECT_EQ(512u, padded.size());
    return trimmedSignature(padded, keyName);
}

class KpSignatures : public testing::TestWithParam<SchemeCase>
{
};

TEST_P(KpSignatures, OpensslGnutlsAndOurParserReadAndVerify)
{
    const SchemeCase& c = GetParam();
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, c.key, "", c.scheme);
    ASSERT_TRUE(builder.setPayloadKey(payloadKey())) << builder.getMessage();
    ASSERT_TRUE(builder.build()) << builder.getMessage();
    const Bytes certificate = builder.getCertificate();
    ASSERT_TRUE(splitPayload(certificate).secondary.empty());

    const std::string text = opensslText(certificate);
    EXPECT_NE(std::string::npos, text.find(std::string("Signature Algorithm: ") + c.algorithmText)) << text;
    EXPECT_TRUE(opensslVerifies(certificate));
    const std::string asn1 = asn1Parse(certificate);
    if (c.saltLength != 0)
    {
        // asn1parse writes the number in hexadecimal, an even count of digits.
        char salt[16];
        std::snprintf(salt, sizeof salt, c.saltLength > 0xFF ? "%04X" : "%02X", c.saltLength);
        // saltLength [2] and trailerField [3], both written in full.
        EXPECT_TRUE(std::regex_search(asn1, std::regex(std::string(R"(cont \[ 2 \]\s*\n[^\n]*INTEGER\s*:)") + salt)))
            << asn1;
        EXPECT_TRUE(std::regex_search(asn1, std::regex(R"(cont \[ 3 \]\s*\n[^\n]*INTEGER\s*:01\s)"))) << asn1;
    }
    // A second, independent parser.
    run("certtool -i --inder --infile '" + writeTemporary(certificate) + "'");

    TiCertificateParser parser(certificate);
    ASSERT_TRUE(parser.parse());
    EXPECT_TRUE(parser.verifySignature());
    ASSERT_TRUE(parser.encryptedAesKey && parser.smpkSignedAesKey && parser.aesEncSmpkh && parser.keyCount);

    // The payload key travels to the FEK, and its signature by the Secondary key verifies.
    size_t length = 0;
    const Bytes encryptedKey = sizedOctets(extensionValue(certificate, Oids::ENC_AES_KEY), &length);
    EXPECT_EQ(512u, encryptedKey.size());
    EXPECT_EQ(512u, length);
    const SecretBytes key = payloadKey();
    const Bytes keyBytes(key.begin(), key.end());
    EXPECT_EQ(hex(keyBytes), hex(fekDecrypt(encryptedKey)));
    const Bytes signature = payloadKeySignature(extensionValue(certificate, Oids::ENC_SMPK_SIGNED_AES), c.key);
    EXPECT_TRUE(opensslVerifiesSignature(c.key, keyBytes, signature, c.saltLength != 0));
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, KpSignatures,
    testing::Values(SchemeCase{"rsa-4096", 0, "sha512WithRSAEncryption", 0},
                    SchemeCase{"rsa-4096", 1, "rsassaPss", 446}, SchemeCase{"rsa-2048", 1, "rsassaPss", 190},
                    SchemeCase{"rsa-2048", 0, "sha512WithRSAEncryption", 0},
                    SchemeCase{"p-256", 0, "ecdsa-with-SHA512", 0}, SchemeCase{"p-384", 1, "ecdsa-with-SHA512", 0},
                    SchemeCase{"p-521", 0, "ecdsa-with-SHA512", 0},
                    SchemeCase{"brainpoolP512r1", 0, "ecdsa-with-SHA512", 0}),
    [](const testing::TestParamInfo<SchemeCase>& info) {
        std::string name = std::string(info.param.key) + (info.param.scheme == 1 ? "_pss" : "");
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

} // namespace
