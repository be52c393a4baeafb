// The generator's certificates, read by openssl and by our own parser; its limits and its inline keys.
#include "CertificateFixtures.h"
#include "SoftHsmToken.h"
#include "security/TiCertificateGenerator.h"
#include "security/TiCertificateParser.h"

#include <gtest/gtest.h>

#include <botan/pk_keys.h>
#include <botan/x509_ext.h>

using namespace sectest;
using G = TiCertificateGenerator;

namespace {

std::string opensslText(const Bytes& der)
{
    return runChecked("openssl x509 -inform DER -noout -text -in '" + certificatePath(der) + "'");
}

// The raw map pairs each value with its critical flag, so first is the encoded value. An absent
// extension gives an empty string.
std::string extensionValue(const Bytes& der, const char* oid)
{
    const Botan::X509_Certificate certificate(der);
    const auto raw = certificate.v3_extensions().extensions_raw();
    const auto found = raw.find(Botan::OID(oid));
    if (found == raw.end())
        return "";
    return std::string(found->second.first.begin(), found->second.first.end());
}

// The element lines of `openssl asn1parse` for a value: "INTEGER :01", "OCTET STRING [HEX DUMP]:1234".
std::vector<std::string> asn1Elements(const std::string& value)
{
    const Bytes bytes(value.begin(), value.end());
    const std::string output = runChecked("openssl asn1parse -inform DER -in '" + certificatePath(bytes) + "'");
    std::vector<std::string> elements;
    size_t start = 0;
    while (start < output.size())
    {
        const size_t end = output.find('\n', start);
        // At a last line without a newline, end is npos and the huge count makes substr take the
        // rest; start then moves to the end of the output and stops the loop.
        std::string line = output.substr(start, end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        // Lines marked "cons:", such as the outer SEQUENCE, are dropped, which leaves the
        // primitive values.
        const size_t prim = line.find("prim: ");
        if (prim == std::string::npos)
            continue;
        line = line.substr(prim + 6);
        // openssl pads the type into a column; the run of spaces loses one per pass until the line
        // reads "INTEGER :01".
        while (line.find("  ") != std::string::npos)
            line.erase(line.find("  "), 1);
        elements.push_back(line);
    }
    return elements;
}

Bytes generated(G& generator)
{
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value. After a
    // failure the caller gets whatever certificate the generator last held.
    EXPECT_TRUE(generator.generateCertificate()) << generator.getLastError();
    return generator.getCertificateDER();
}

TEST(Generator, DefaultCertificateAsOpensslSeesIt)
{
    G generator;
    EXPECT_TRUE(generator.getCertificateDER().empty());
    EXPECT_TRUE(generator.getPaddedCertificateDER().empty());
    const Bytes der = generated(generator);
    const std::string text = opensslText(der);
    EXPECT_NE(std::string::npos, text.find("Signature Algorithm: sha512WithRSAEncryption"));
    // The colon ends the number, so that 294.1.1 can't be found inside a longer one such as
    // 294.1.10.
    EXPECT_NE(std::string::npos, text.find("1.3.6.1.4.1.294.1.1:"));
    EXPECT_NE(std::string::npos, text.find("1.3.6.1.4.1.294.1.3:"));
    EXPECT_NE(std::string::npos, text.find("Public-Key: (2048 bit)"));
    // One Basic Constraints, ours: a CA, not critical.
    const size_t constraints = text.find("X509v3 Basic Constraints:");
    ASSERT_NE(std::string::npos, constraints);
    EXPECT_EQ(std::string::npos, text.find("X509v3 Basic Constraints:", constraints + 1));
    EXPECT_EQ(std::string::npos, text.find("X509v3 Basic Constraints: critical"));
    EXPECT_NE(std::string::npos, text.find("CA:TRUE"));

    const Botan::X509_Certificate certificate(der);
    const auto seconds = certificate.not_after().time_since_epoch() - certificate.not_before().time_since_epoch();
    EXPECT_NEAR(30 * 24 * 3600, static_cast<double>(seconds), 2.0);

    // openssl prints integers in hexadecimal, so INTEGER :10 is the 16 the parser reports as
    // bootCore below. The leading SEQUENCE is skipped in the comparison because asn1Elements
    // leaves constructed elements out.
    const std::vector<std::string> boot = {"SEQUENCE", "INTEGER :01", "INTEGER :10", "INTEGER :00",
                                           "OCTET STRING [HEX DUMP]:00000000", "INTEGER :00"};
    EXPECT_EQ(std::vector<std::string>({"INTEGER :01"}), asn1Elements(extensionValue(der, G::TI_OIDs::SWRV)));
    EXPECT_EQ(std::vector<std::string>(boot.begin() + 1, boot.end()),
              asn1Elements(extensionValue(der, G::TI_OIDs::BOOT_SEQ)));

    TiCertificateParser parser(der);
    ASSERT_TRUE(parser.parse());
    EXPECT_EQ(1u, parser.getSwrvValue().value());
    EXPECT_EQ(16u, parser.getBootSequence()->bootCore);
    EXPECT_TRUE(parser.verifySignature());
    EXPECT_FALSE(parser.getImageIntegrity());
    EXPECT_EQ("RSA/EMSA3(SHA-512)", parser.getSigningAlgorithm());
    EXPECT_EQ(4096u, generator.getPaddedCertificateDER().size());
}

TEST(Generator, EveryExtensionAsAsn1parseAndOurParserReadIt)
{
    G generator;
    generator.setCertificateType(TI_CERT_HSM);
    generator.setBootCoreType(G::CORE_HSM);
    // Written as an unsigned 64-bit number: -1 becomes sixteen F digits. Our parser then gives no
    // boot sequence, but parse() still succeeds and the other extensions can be read.
    generator.setBootCoreOptions(-1);
    generator.setLoadAddress(0x12345678);
    generator.setImageSize(0x2000);
    generator.setSwrv(5);
    generator.setImageIntegrity("A1B2C3", G::SHA256);
    // The last argument becomes the INTEGER :01 of the encryption value and also brings in the key
    // derivation extension, which repeats the salt 0607. The round trip below passes false to
    // setFwEncryption and gets no such extension.
    generator.setEncryption("0102", "030405", "0607", true);
    generator.setDebugInfo(G::DBG_FULL_ENABLE);
    generator.setCryptoUnlock(false);
    const Bytes der = generated(generator);

    using O = G::TI_OIDs;
    EXPECT_EQ(std::vector<std::string>({"INTEGER :02", "INTEGER :00", "INTEGER :FFFFFFFFFFFFFFFF",
                                        "OCTET STRING [HEX DUMP]:12345678", "INTEGER :2000"}),
              asn1Elements(extensionValue(der, O::BOOT_SEQ)));
    EXPECT_EQ(std::vector<std::string>({"OBJECT :sha256", "OCTET STRING [HEX DUMP]:A1B2C3"}),
              asn1Elements(extensionValue(der, O::IMAGE_INTEGRITY)));
    EXPECT_EQ(std::vector<std::string>({"OCTET STRING [HEX DUMP]:0102", "OCTET STRING [HEX DUMP]:030405",
                                        "INTEGER :01", "OCTET STRING [HEX DUMP]:0607"}),
              asn1Elements(extensionValue(der, O::ENCRYPTION)));
    EXPECT_EQ(std::vector<std::string>({"OCTET STRING [HEX DUMP]:0607"}),
              asn1Elements(extensionValue(der, O::KEY_DERIVATION)));
    EXPECT_EQ(std::vector<std::string>({"OCTET STRING [HEX DUMP]:" + std::string(128, '0'), "INTEGER :04",
                                        "INTEGER :00", "INTEGER :00"}),
              asn1Elements(extensionValue(der, O::DEBUG_INFO)));
    EXPECT_EQ(std::vector<std::string>({"INTEGER :3C"}), asn1Elements(extensionValue(der, O::CRYPTO_UNLOCK)));

    TiCertificateParser parser(der);
    ASSERT_TRUE(parser.parse());
    EXPECT_FALSE(parser.getBootSequence()); // bootCoreOptions of 64 bits is beyond what a reader takes
    EXPECT_EQ(5u, *parser.getSwrvValue());
    EXPECT_EQ(TiCertificateParser::SHA256, parser.getImageIntegrity()->hashType);
    EXPECT_EQ(1u, parser.getEncryption()->keyDerivationFlag);
    EXPECT_EQ(fromHex("0607"), parser.getKeyDerivation()->salt);
    EXPECT_EQ(4u, parser.getDebugInfo()->debugType);
    EXPECT_EQ(60u, parser.getCryptoUnlock()->value);
}

TEST(Generator, FirmwareEncryptionRoundTrip)
{
    G generator;
    generator.setLoadAddress(0x10000000);
    generator.setFwEncryption("AABB", "CCDD", false);
    generator.setFwEncImageIntegrity("0011", 0x400, G::SHA384);
    const Bytes der = generated(generator);
    EXPECT_EQ(std::vector<std::string>({"OCTET STRING [HEX DUMP]:AABB", "INTEGER :00", "OCTET STRING [HEX DUMP]:CCDD"}),
              asn1Elements(extensionValue(der, G::TI_OIDs::FW_ENCRYPTION)));
    TiCertificateParser parser(der);
    ASSERT_TRUE(parser.parse());
    EXPECT_EQ(0x10000000u, *parser.getLoadAddress());
    EXPECT_EQ(0x400u, parser.getFwEncImageIntegrity()->encryptedImageSize);
    EXPECT_EQ(TiCertificateParser::SHA384, parser.getFwEncImageIntegrity()->hashType);
    EXPECT_FALSE(parser.getKeyDerivation());
}

// The refusals come from generateCertificate(), not from the setters, so settings may be
// inconsistent while they are being made. A refusal sets the error text and leaves the earlier
// certificate in place.
TEST(Generator, RefusesInconsistentSettingsAndKeepsTheLastCertificate)
{
    G generator;
    const Bytes first = generated(generator);
    generator.setFwEncryption("01", "02", false);
    EXPECT_FALSE(generator.generateCertificate());
    EXPECT_EQ("Firmware encryption requires both the encryption and the image integrity extension.",
              generator.getLastError());
    // The image integrity for firmware is still missing here, so both rules are broken; the
    // expected text shows that exclusion is checked first.
    generator.setEncryption("01", "02", "03", false);
    EXPECT_FALSE(generator.generateCertificate());
    EXPECT_EQ("SBL/TIFS encryption and firmware encryption are mutually exclusive.", generator.getLastError());
    EXPECT_EQ(first, generator.getCertificateDER());

    G pairing;
    pairing.setFwEncImageIntegrity("01", 1, G::SHA512);
    EXPECT_FALSE(pairing.generateCertificate());
    EXPECT_EQ("Firmware encryption requires both the encryption and the image integrity extension.",
              pairing.getLastError());

    // The hash text is decoded during generation, which is why bad hex turns up there, with the
    // exception's text after the prefix.
    G oddHash;
    oddHash.setImageIntegrity("ABC", G::SHA512);
    EXPECT_FALSE(oddHash.generateCertificate());
    EXPECT_EQ("Certificate generation failed: Hex string must have even length.", oddHash.getLastError());
    EXPECT_TRUE(oddHash.getCertificateDER().empty());

    G badDigit;
    badDigit.setImageIntegrity("ZZ", G::SHA512);
    EXPECT_FALSE(badDigit.generateCertificate());
    EXPECT_EQ("Certificate generation failed: stoi.", badDigit.getLastError());
}

// The certificate grows one byte per hash byte; the hash length that gives `target` DER bytes is found by
// stepping from a first measurement (headers can grow by a byte at 128 and 256).
Bytes certificateOfSize(G& generator, size_t target)
{
    size_t hashBytes = 1000;
    // Each pass measures the size and corrects the hash length by the difference: 1800 bytes
    // measured for a target of 2048 adds 248 hash bytes. If a length header grows as well, the
    // next pass takes the extra byte off again; six passes bound the search.
    for (int attempt = 0; attempt < 6; ++attempt)
    {
        generator.setImageIntegrity(std::string(hashBytes * 2, 'A'), G::SHA512);
        if (!generator.generateCertificate())
        {
            // Too large: the text names the size.
            const std::string error = generator.getLastError();
            const size_t size = std::stoul(error.substr(std::string("Certificate too large: ").size()));
            // A refusal at exactly the target size is a hit, returned as an empty result, and the
            // generator then holds the error text that names that size. A failed search is empty
            // too but records a test failure.
            if (size == target)
                return {};
            hashBytes -= size - target;
            continue;
        }
        const size_t size = generator.getCertificateDER().size();
        if (size == target)
            return generator.getCertificateDER();
        // Unsigned wrap-around makes this work downwards too: with size 2050 and target 2048 the
        // sum ends 2 lower.
        hashBytes += target - size;
    }
    ADD_FAILURE() << "no hash length gives " << target << " bytes";
    return {};
}

// The two limits differ at the edge: a SECCFG certificate may fill its 2048 bytes exactly, whereas
// the default type may have 4095 at most, so its 4096-byte padded form ends in at least one zero.
TEST(Generator, SizeLimitsAndPadding)
{
    G seccfg;
    seccfg.setCertificateType(TI_CERT_SECCFG_CPU2);
    const Bytes exact = certificateOfSize(seccfg, 2048);
    ASSERT_EQ(2048u, exact.size());
    EXPECT_EQ(exact, seccfg.getPaddedCertificateDER());
    EXPECT_TRUE(certificateOfSize(seccfg, 2049).empty());
    EXPECT_EQ("Certificate too large: 2049 bytes.", seccfg.getLastError());
    EXPECT_EQ(exact, seccfg.getCertificateDER()); // the last good one stays

    G application;
    const Bytes largest = certificateOfSize(application, 4095);
    ASSERT_EQ(4095u, largest.size());
    Bytes padded = largest;
    padded.push_back(0);
    EXPECT_EQ(padded, application.getPaddedCertificateDER());
    EXPECT_TRUE(certificateOfSize(application, 4096).empty());
    EXPECT_EQ("Certificate too large: 4096 bytes.", application.getLastError());

    G small;
    small.setCertificateType(TI_CERT_SECCFG_CPU1);
    generated(small);
    EXPECT_EQ(2048u, small.getPaddedCertificateDER().size());
}

TEST(Generator, RandomTextsAreCapitalLetters)
{
    G generator;
    const std::string text = generator.generateRandomString(200);
    EXPECT_EQ(200u, text.size());
    EXPECT_EQ(std::string::npos, text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    const std::string hex = generator.getRandomHex(16);
    EXPECT_EQ(32u, hex.size());
    EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
}

// The Base64 body of a PKCS#8 PEM file, on one line.
std::string keyBody(const std::string& pemPath)
{
    const std::string pem = hextest::readFile(pemPath);
    std::string body;
    size_t start = 0;
    while (start < pem.size())
    {
        const size_t end = pem.find('\n', start);
        const std::string line = pem.substr(start, end - start);
        start = end == std::string::npos ? pem.size() : end + 1;
        // rfind with position 0 tests for the prefix alone, which drops the BEGIN and END lines.
        // The result has no line breaks, which a JSON string can't hold unescaped.
        if (line.rfind("-----", 0) != 0)
            body += line;
    }
    return body;
}

class InlineKeys : public testing::TestWithParam<KeyKind>
{
};

// Checks the signature and the key separately. openssl verifies the self-signed certificate with
// itself as the authority; the fingerprint then shows that it holds the given key's public half
// and not that of the generator's default key.
TEST_P(InlineKeys, SignCertificatesOpensslVerifies)
{
    const std::string key = keyPath(GetParam(), "inline");
    G generator;
    ASSERT_TRUE(generator.setSigningSpec(R"({"key":")" + keyBody(key) + R"("})")) << generator.getLastError();
    EXPECT_FALSE(generator.usingPkcs11);
    const Bytes der = generated(generator);
    const std::string pem = certificatePath(der) + ".pem";
    runChecked("openssl x509 -inform DER -in '" + certificatePath(der) + "' -out '" + pem + "'");
    EXPECT_NE(std::string::npos, runChecked("openssl verify -CAfile '" + pem + "' '" + pem + "'").find(": OK"));
    TiCertificateParser parser(der);
    ASSERT_TRUE(parser.parse());
    const std::string keyHash = runChecked("openssl pkey -in '" + key + "' -pubout -outform DER | sha256sum");
    // sha256sum prints 64 digits, then spaces and the input's name. The digits are in lower case,
    // while the parser gives capitals.
    std::string expected = keyHash.substr(0, 64);
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(expected, parser.getPublicKeyFingerprint());
    EXPECT_EQ(GetParam() == KeyKind::Rsa ? "RSA/EMSA3(SHA-512)" : "ECDSA/EMSA1(SHA-512)", parser.getSigningAlgorithm());
}

// These run as Keys/InlineKeys with Rsa or Ec at the end of the name, apart from the plain
// InlineKeys tests below.
INSTANTIATE_TEST_SUITE_P(Keys, InlineKeys, testing::Values(KeyKind::Rsa, KeyKind::Ec),
                         [](const testing::TestParamInfo<KeyKind>& info) {
                             return info.param == KeyKind::Rsa ? "Rsa" : "Ec";
                         });

TEST(InlineKeys, BadBodyNamesTheLoaderWithoutShowingTheKey)
{
    const std::string body = keyBody(keyPath(KeyKind::Ec, "inline"));
    G generator;
    const Bytes before = generator.getCertificateDER();
    // Three kinds of damage: a body cut to 40 characters, whose Base64 is still valid but whose
    // key is incomplete; a wrong first character; and two wrong characters in the middle. The last
    // two keep the length of the body.
    for (const std::string& broken : {body.substr(0, 40), "!" + body.substr(1), body.substr(0, 20) + "$$" + body.substr(22)})
    {
        EXPECT_FALSE(generator.setSigningSpec(R"({"key":")" + broken + R"("})"));
        const std::string error = generator.getLastError();
        EXPECT_EQ(0u, error.rfind("Failed to load direct key: ", 0)) << error;
        EXPECT_EQ('.', error.back());
        // Windows of six characters, three apart: a leaked run of eight or more contains at least
        // one whole window. A run from position 1 to 8, for example, covers the window that starts
        // at 3.
        for (size_t at = 0; at + 6 <= broken.size(); at += 3)
            EXPECT_EQ(std::string::npos, error.find(broken.substr(at, 6))) << error;
        // A decoder that names the character it rejects would show part of the input, so the
        // damaged characters themselves must not appear.
        EXPECT_EQ(std::string::npos, error.find('!')) << error;
        EXPECT_EQ(std::string::npos, error.find('$')) << error;
    }
    // The dummy key still signs.
    EXPECT_TRUE(generator.generateCertificate());
}

// A null key is refused. The source keeps its key after the load, and the certificate is checked
// against that key, which shows that the generator signed with the loaded one and not with its
// own.
TEST(InlineKeys, LoadSigningKeyCopiesTheKey)
{
    G source;
    G generator;
    EXPECT_FALSE(generator.loadSigningKey(nullptr));
    ASSERT_TRUE(generator.loadSigningKey(source.directKey.get()));
    TiCertificateParser parser(generated(generator));
    ASSERT_TRUE(parser.parse());
    EXPECT_TRUE(parser.verifySignature(static_cast<const Botan::Public_Key*>(source.directKey.get())));
}

} // namespace
