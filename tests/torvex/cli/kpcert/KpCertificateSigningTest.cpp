// Certificates of the builder read by openssl, gnutls and our own parser: signatures under every scheme
// and curve, the secrets they carry, and the chain of a dual file.
#include "KpCertTestSupport.h"
#include "security/TiCertificateParser.h"
#include "torvex/cli/kpcert/KpCertificateBuilder.h"
#include "torvex/cli/kpcert/KpCertificateFormat.h"

#include <gtest/gtest.h>

#include <botan/hex.h>
#include <botan/x509cert.h>

#include <memory>
#include <regex>

using namespace kptest;
using Oids = TiCertificateParser::TiOids;

namespace {

// One signing key and scheme, with what the outside tools should report for it. Scheme 1 turns an
// RSA signature into PSS; an elliptic curve key gives ECDSA under either number.
struct SchemeCase
{
    const char* key;
    int32_t scheme;
    const char* algorithmText; // as openssl -text names the signature algorithm
    // The expected salt is the longest that fits: modulus bytes less 64 for SHA-512 and 2 more.
    // That is 512 - 64 - 2 = 446 for rsa-4096 and 256 - 64 - 2 = 190 for rsa-2048.
    int saltLength;            // shown by asn1parse; 0 when not PSS
};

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
    // With one signing key the output is a single certificate, so the whole of it can be handed to
    // the parsers as it is.
    ASSERT_TRUE(splitPayload(certificate).secondary.empty());

    const std::string text = opensslText(certificate);
    EXPECT_NE(std::string::npos, text.find(std::string("Signature Algorithm: ") + c.algorithmText)) << text;
    EXPECT_TRUE(opensslVerifies(certificate));
    const std::string asn1 = asn1Parse(certificate);
    if (c.saltLength != 0)
    {
        // asn1parse writes the number in hexadecimal, an even count of digits.
        char salt[16];
        // 446 is 0x1BE and must be looked for as "01BE", while 190 is found as "BE". Without the
        // wider format the odd digit count would never match.
        std::snprintf(salt, sizeof salt, c.saltLength > 0xFF ? "%04X" : "%02X", c.saltLength);
        // saltLength [2] and trailerField [3], both written in full.
        EXPECT_TRUE(std::regex_search(asn1, std::regex(std::string(R"(cont \[ 2 \]\s*\n[^\n]*INTEGER\s*:)") + salt)))
            << asn1;
        // The white space after 01 keeps a longer number that merely begins with 01 from matching.
        EXPECT_TRUE(std::regex_search(asn1, std::regex(R"(cont \[ 3 \]\s*\n[^\n]*INTEGER\s*:01\s)"))) << asn1;
    }
    // A second, independent parser.
    run("certtool -i --inder --infile '" + writeTemporary(certificate) + "'");

    TiCertificateParser parser(certificate);
    ASSERT_TRUE(parser.parse());
    EXPECT_TRUE(parser.verifySignature());
    // The fields are optional, so they are asserted before anything relies on them.
    ASSERT_TRUE(parser.encryptedAesKey && parser.smpkSignedAesKey && parser.aesEncSmpkh && parser.keyCount);

    // The payload key travels to the FEK, and its signature by the Secondary key verifies.
    size_t length = 0;
    // The extension holds the octets and a separate size. Both are checked against 512, the length
    // of one block under a 4096-bit RSA key, since the size could disagree with the bytes really
    // there.
    const Bytes encryptedKey = sizedOctets(extensionValue(certificate, Oids::ENC_AES_KEY), &length);
    EXPECT_EQ(512u, encryptedKey.size());
    EXPECT_EQ(512u, length);
    const SecretBytes key = payloadKey();
    const Bytes keyBytes(key.begin(), key.end());
    EXPECT_EQ(hex(keyBytes), hex(fekDecrypt(encryptedKey)));
    // The signature covers the 32 plain bytes of the payload key, not the encrypted block, so it
    // is verified against the key itself.
    const Bytes signature = payloadKeySignature(extensionValue(certificate, Oids::ENC_SMPK_SIGNED_AES), c.key);
    // Only the PSS rows have a salt length, so a nonzero one also selects the padding for this
    // signature.
    EXPECT_TRUE(opensslVerifiesSignature(c.key, keyBytes, signature, c.saltLength != 0));
}

INSTANTIATE_TEST_SUITE_P(Schemes, KpSignatures,
                         testing::Values(SchemeCase{"rsa-4096", 0, "sha512WithRSAEncryption", 0},
                                         SchemeCase{"rsa-4096", 1, "rsassaPss", 446},
                                         SchemeCase{"rsa-2048", 1, "rsassaPss", 190},
                                         SchemeCase{"rsa-2048", 0, "sha512WithRSAEncryption", 0},
                                         SchemeCase{"p-256", 0, "ecdsa-with-SHA512", 0},
                                         SchemeCase{"p-384", 1, "ecdsa-with-SHA512", 0},
                                         SchemeCase{"p-521", 0, "ecdsa-with-SHA512", 0},
                                         SchemeCase{"brainpoolP512r1", 0, "ecdsa-with-SHA512", 0}),
                         [](const testing::TestParamInfo<SchemeCase>& info) {
                             // The null pointer stands for the Backup key these cases don't have.
                             // The scheme has to be part of the name: googletest wants unique
                             // names, and rsa-4096 and rsa-2048 each appear twice.
                             return caseName({info.param.key, nullptr, info.param.scheme});
                         });

} // namespace

namespace {

// openssl's subjectKeyIdentifier for the key (the SHA-1 of the subjectPublicKey bits), as hexadecimal.
std::string opensslKeyIdentifier(const std::string& keyName)
{
    // Lets openssl make a throwaway self-signed certificate from the same key and reads the
    // identifier back, so the expected value does not depend on the builder's own code.
    const std::string certificate = writeTemporary({}, ".pem");
    run("openssl req -x509 -new -key '" + keyPath(keyName) + "' -subj /CN=ski -days 1 -out '" + certificate +
        "' -addext subjectKeyIdentifier=hash");
    std::string line = run("openssl x509 -in '" + certificate + "' -noout -ext subjectKeyIdentifier");
    // The first line is the extension's title, whose letters include some that count as
    // hexadecimal digits. It has to go before the digits are collected.
    line = line.substr(line.find('\n') + 1);
    std::string digits;
    // Drops colons and white space and raises the digits to upper case, the form hex() gives.
    for (char c : line)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digits;
}

// Checks one encrypted field: the plain text is the value followed by the random string that the
// field also carries in the clear. A 64-byte hash makes 96 bytes and a 32-byte key 64, both whole
// AES blocks, so the encrypted data is exactly as long as the plain text.
void expectDecryptsTo(const TiCertificateParser::AesEncryptedData& field, const Bytes& value)
{
    EXPECT_EQ(16u, field.iv.size());
    EXPECT_EQ(32u, field.randomString.size());
    EXPECT_EQ(value.size() + 32, field.sizeField);
    EXPECT_EQ(value.size() + 32, field.encryptedData.size());
    Bytes expected = value;
    expected.insert(expected.end(), field.randomString.begin(), field.randomString.end());
    EXPECT_EQ(hex(expected), hex(aesDecrypt(payloadKey(), field.iv, field.encryptedData)));
}

class KpDualFile : public testing::TestWithParam<KeyPairCase>
{
};

// Mind the crossed names: the secondary certificate carries the Backup key and the primary one the
// Secondary Manufacturer key. The secondary vouches for the primary by holding its size and
// SHA-512.
TEST_P(KpDualFile, SecondaryAuthenticatesThePrimary)
{
    const KeyPairCase& c = GetParam();
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, c.secondary, c.backup, c.scheme);
    ASSERT_TRUE(builder.setPayloadKey(payloadKey()));
    ASSERT_TRUE(builder.build()) << builder.getMessage();
    const KpPayload payload = splitPayload(builder.getCertificate());
    ASSERT_FALSE(payload.secondary.empty());

    for (const Bytes* certificate : {&payload.secondary, &payload.primary})
    {
        opensslText(*certificate);
        EXPECT_TRUE(opensslVerifies(*certificate));
        const CertificateParts parts = partsOf(*certificate);
        // X.509 states the signature algorithm twice, inside the signed part and outside it, and
        // the two must be identical.
        EXPECT_EQ(hex(parts.tbsSignature), hex(parts.signatureAlgorithm));
        EXPECT_EQ(hex(parts.issuer), hex(parts.subject));
        EXPECT_EQ(hex(cli::kpCertificateName()), hex(parts.issuer));
    }
    // The link of the chain by name: the primary's issuer is the secondary's subject. It holds
    // because both certificates use the one name from kpCertificateName().
    EXPECT_EQ(hex(partsOf(payload.primary).issuer), hex(partsOf(payload.secondary).subject));

    const auto secondary = parsed(payload.secondary);
    ASSERT_TRUE(secondary->bootSequence && secondary->imageIntegrity);
    EXPECT_EQ(2u, secondary->bootSequence->certificateType);
    EXPECT_EQ(0u, secondary->bootSequence->bootCore);
    EXPECT_EQ(0u, secondary->bootSequence->loadAddress);
    // Size and hash cover the complete primary certificate with its signature, so the primary has
    // to be finished before the secondary can be made.
    EXPECT_EQ(payload.primary.size(), secondary->bootSequence->imageSize);
    const std::string digest = run("openssl dgst -sha512 -r '" + writeTemporary(payload.primary) + "'");
    // The -r form prints the digest first and the file name after it; 64 bytes of SHA-512 are 128
    // digits. openssl writes them in lower case, hence the false for Botan.
    EXPECT_EQ(digest.substr(0, 128), Botan::hex_encode(secondary->imageIntegrity->hash, false));
    EXPECT_EQ(std::vector<std::string>({"2.5.29.19", Oids::BOOT_SEQ, Oids::IMAGE_INTEGRITY, "2.5.29.14"}),
              extensionOids(payload.secondary));

    // Each certificate names its own key: the SHA-1 of the subjectPublicKey bits, as openssl makes it.
    EXPECT_EQ(opensslKeyIdentifier(c.backup), hex(extensionValue(payload.secondary, "2.5.29.14")).substr(4));
    EXPECT_EQ(opensslKeyIdentifier(c.secondary), hex(extensionValue(payload.primary, "2.5.29.14")).substr(4));

    // The Backup key signs the payload key too, and its hash and encryption key travel encrypted.
    const SecretBytes key = payloadKey();
    const Bytes keyBytes(key.begin(), key.end());
    const Bytes signature = payloadKeySignature(extensionValue(payload.primary, Oids::ENC_BMPK_SIGNED_AES), c.backup);
    // The padding follows from the Backup key's own type together with the shared scheme, not from
    // the Secondary key.
    EXPECT_TRUE(opensslVerifiesSignature(c.backup, keyBytes, signature, signsWithPss(c.backup, c.scheme)));
    const auto primary = parsed(payload.primary);
    ASSERT_TRUE(primary->aesEncBmpkh && primary->aesEncBmek && primary->aesEncSmpkh && primary->aesEncSmek);
    expectDecryptsTo(*primary->aesEncSmpkh, sha("SHA-512", publicKeyDer(c.secondary)));
    expectDecryptsTo(*primary->aesEncBmpkh, sha("SHA-512", publicKeyDer(c.backup)));
    const SecretBytes secondaryKey = smek();
    expectDecryptsTo(*primary->aesEncSmek, Bytes(secondaryKey.begin(), secondaryKey.end()));
    const SecretBytes backupKey = bmek();
    expectDecryptsTo(*primary->aesEncBmek, Bytes(backupKey.begin(), backupKey.end()));
    EXPECT_EQ(0x5A5AA55Au, primary->aesEncBmpkh->actionFlags);
    ASSERT_TRUE(primary->keyCount);
    // Compared as four bytes, most significant first: 3 with a Backup key here, 1 in the
    // single-key test below.
    EXPECT_EQ("00000003", hex(primary->keyCount->value));
}

// The two RSA rows swap the long and the short key, so each place is tried with 512-byte and
// 256-byte signatures, once per scheme.
INSTANTIATE_TEST_SUITE_P(Keys, KpDualFile,
                         testing::Values(KeyPairCase{"rsa-4096", "rsa-2048", 0}, KeyPairCase{"rsa-2048", "rsa-4096", 1},
                                         KeyPairCase{"p-521", "brainpoolP512r1", 1}),
                         [](const testing::TestParamInfo<KeyPairCase>& info) { return caseName(info.param); });

TEST(KpSecrets, ExtendedOtpImageAndSingleKeySet)
{
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    ASSERT_TRUE(builder.setPayloadKey(payloadKey()));
    const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
    // Sixteen uneven bytes, so a mask written in reverse or in swapped words would not compare
    // equal.
    const Bytes mask = unhex("000000000000000300000000000000FF");
    // Position and length are in bits: 64 is byte 8, and 32 is the four bytes of the payload.
    ASSERT_TRUE(builder.setExtendedOtp(payload, 64, 32, mask, programmed(false, true))) << builder.getMessage();
    ASSERT_TRUE(builder.build()) << builder.getMessage();
    const Bytes certificate = builder.getCertificate();
    ASSERT_TRUE(splitPayload(certificate).secondary.empty());
    EXPECT_TRUE(opensslVerifies(certificate));

    const auto parser = parsed(certificate);
    ASSERT_TRUE(parser->extendedOtp);
    const auto& otp = *parser->extendedOtp;
    // The whole 208-byte region is encrypted, not just the four bytes given, with the 32-byte
    // random string behind it: 208 + 32 = 240.
    EXPECT_EQ(240u, otp.encryptedData.size());
    EXPECT_EQ(hex(mask), hex(otp.wprp));
    EXPECT_EQ(64u, otp.index);
    EXPECT_EQ(32u, otp.size);
    EXPECT_EQ(0xA5A55A5Au, otp.actionFlags);
    const Bytes plain = aesDecrypt(payloadKey(), otp.iv, otp.encryptedData);
    ASSERT_EQ(240u, plain.size());
    Bytes image(208, 0);
    // The expected region is zero except for the payload at byte 64 / 8 = 8.
    std::copy(payload.begin(), payload.end(), image.begin() + 8);
    EXPECT_EQ(hex(image), hex(Bytes(plain.begin(), plain.begin() + 208)));
    EXPECT_EQ(hex(otp.randomString), hex(Bytes(plain.begin() + 208, plain.end())));

    // One key set: no Backup signature, hash or key, in their not-programmed forms.
    size_t length = 0;
    // The extension is still present without a Backup key: it holds 1024 zero bytes and its size
    // says 1024, not 0.
    const Bytes absent = sizedOctets(extensionValue(certificate, Oids::ENC_BMPK_SIGNED_AES), &length);
    EXPECT_EQ(hex(Bytes(1024, 0)), hex(absent));
    EXPECT_EQ(1024u, length);
    // Takes the addresses of the two parsed fields, so the loop can also tell by pointer which one
    // it is on.
    for (const auto* field : {&*parser->aesEncBmpkh, &*parser->aesEncBmek})
    {
        // Absent fields are plain zeros of fixed length, 48 bytes for the hash and 32 for the key,
        // unlike the 96 and 64 bytes of programmed ones. Decrypting them would give nonsense, so
        // the raw data is compared.
        EXPECT_EQ(hex(Bytes(field == &*parser->aesEncBmpkh ? 48 : 32, 0)), hex(field->encryptedData));
        EXPECT_EQ(field->encryptedData.size(), field->sizeField);
        EXPECT_EQ(hex(Bytes(16, 0)), hex(field->iv));
        EXPECT_EQ(hex(Bytes(32, 0)), hex(field->randomString));
        EXPECT_EQ(0xA5A5A5A5u, field->actionFlags);
    }
    expectDecryptsTo(*parser->aesEncSmpkh, sha("SHA-512", publicKeyDer("p-256")));
    EXPECT_EQ("00000001", hex(parser->keyCount->value));
}

} // namespace
