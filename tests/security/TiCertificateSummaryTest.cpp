// The banner and the full summary, byte for byte, on certificates made by openssl.
#include "CertificateFixtures.h"
#include "security/TiCertificateParser.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace sectest;
using P = TiCertificateParser;

namespace {

std::string summaryOf(const P& parser)
{
    std::ostringstream out;
    parser.printSummary(out);
    return out.str();
}

std::string bannerOf(const P& parser)
{
    std::ostringstream out;
    parser.printBannerSummary(out);
    return out.str();
}

struct SummaryCase
{
    const char* label;
    std::vector<std::string> extensions;
    std::string body; // everything after the self-signature line
};

// The table holds only hex text and the expected body; a row becomes a certificate when its test
// runs. The lines come in the order of the summary, not of the extensions: in the row with
// identifier 12 first, the keyring index is still printed last.
std::vector<SummaryCase> summaryCases()
{
    // DER of an OBJECT IDENTIFIER with tag and length in front, ready to be put into a SEQUENCE.
    const std::string sha256Oid = "0609608648016503040201";
    const std::string plain = "Certificate Type: Application/Boot Certificate\n";
    // Address and size that bootValue fills in when a row gives only type and core.
    const std::string boot = "- Load address: 0x10000000\n- Image size: 0x2000 bytes\n";
    // The revision is printed as a signed 32-bit number, so 0x80000000 appears as -2147483648.
    // Octet strings that hold numbers drop leading zeros, as key count 0002 becomes 2, while IV,
    // salt and hash keep every digit. The kind of certificate follows from the records present:
    // identifier 74 alone makes it a key provisioning certificate, identifier 69 alone does not,
    // and its record is then left out of the text. An empty octet string still gets its line, with
    // nothing after "IV: ".
    return {
        {"keyring import on the C29 core",
         {tiExtension(1, bootValue(0xA5000002, 16)), tiExtension(3, seq(integer(0x80000000)))},
         plain + "- Software Revision: -2147483648\n" + boot +
             "- Certificate Type: Keyring Import\n- Target Core: C29/R5\n"},
        {"unknown type 9 on core 3",
         {tiExtension(1, bootValue(9, 3))},
         plain + boot + "- Certificate Type: Unknown (0x9)\n- Target Core: Unknown (3)\n"},
        {"type 0 on the HSM core",
         {tiExtension(1, bootValue(0, 0))},
         plain + boot + "- Certificate Type: Unknown (0x0)\n- Target Core: HSM\n"},
        {"crypto unlock enabled",
         {tiExtension(12, seq(integer(195)))},
         plain + "- Crypto Unlock Information\n  Crypto Unlock Value: 195 (ENABLED)\n"},
        {"crypto unlock of no name",
         {tiExtension(12, seq(integer(7)))},
         plain + "- Crypto Unlock Information\n  Crypto Unlock Value: 7\n"},
        {"keyring index and image blocks",
         {tiExtension(12, seq(integer(1) + integer(2))), tiExtension(2, seq(sha256Oid + octets("A1B2"))),
          tiExtension(5, seq(octets("01"))), tiExtension(13, seq(octets("0A0B") + integer(1) + octets("0C"))),
          tiExtension(14, seq(sha256Oid + octets("FF") + integer(0x1234))),
          tiExtension(8, seq(octets("AB") + integer(4) + integer(1) + integer(0)))},
         plain +
             "- Image Integrity\n  SHA Algorithm: SHA-256\n  SHA Value: A1B2\n"
             "- Encryption information detected\n"
             "- Firmware Encryption\n  IV: 0A0B\n  Iteration Count: 1\n  Salt: 0C\n"
             "- FW Encryption Image Integrity\n  SHA Algorithm: SHA-256\n  SHA Value: FF\n"
             "  Encrypted Image Size: 0x1234 bytes\n"
             "- Debug Information\n  Debug UID: AB\n  Debug Type: 4\n  Core Debug Enable: 1\n"
             "  Core Debug Secure Enable: 0\n"
             "- Keyring Index\n  Signing Key ID: 1\n  Encryption Key ID: 2\n"},
        {"unnamed hash identifier",
         {tiExtension(2, seq("06032A0304" + octets("01")))},
         plain + "- Image Integrity\n  SHA Algorithm: Unknown\n  SHA Value: 01\n"},
        {"key revision only",
         {tiExtension(74, seq(octets("03") + integer(0x10)))},
         "Certificate Type: Key Provisioning Certificate\n\n=== Key Provisioning Details ===\n"
         "- Key Revision: 3\n  Action Flags: 0x10\n\n=== Encrypted Key Information ===\n"},
        {"key provisioning",
         {tiExtension(77, seq(octets("0002") + integer(1))), tiExtension(76, seq(octets("123456") + integer(2))),
          tiExtension(69, seq(octets("01") + integer(0))), tiExtension(72, seq(octets("02") + integer(0))),
          tiExtension(78, seq(octets("03") + integer(0))), tiExtension(79, seq(octets("04") + integer(0))),
          tiExtension(80, seq(octets("05") + integer(0))), tiExtension(82, seq(octets("06") + integer(0))),
          tiExtension(81, seq(octets("0102"))), tiExtension(64, seq(octets("00112233") + integer(32))),
          tiExtension(65, seq(octets("00") + integer(1))), tiExtension(66, seq(octets("0011") + integer(2))),
          tiExtension(67, seq(octets("AA") + octets("1111") + octets("99") + integer(3) + integer(0xFF))),
          tiExtension(68, seq(octets("AA") + octets("22") + octets("99") + integer(4) + integer(0))),
          tiExtension(70, seq(octets("AABB") + octets("33") + octets("99") + integer(5) + integer(1))),
          tiExtension(71, seq(octets("") + octets("") + octets("99") + integer(6) + integer(2))),
          tiExtension(73, seq(octets("010203") + octets("44") + octets("99") + octets("F0F1") + integer(64) +
                              integer(256) + integer(0xABC)))},
         "Certificate Type: Key Provisioning Certificate\n\n=== Key Provisioning Details ===\n"
         "- Key Count: 2\n  Action Flags: 0x1\n"
         "- MSV (Manufacturer Specific Value): 0x123456\n  Action Flags: 0x2\n"
         "- MPK Options: 0x1\n  Action Flags: 0x0\n"
         "- MEK Options: 0x2\n  Action Flags: 0x0\n"
         "- SWREV HSM Runtime: 0x3\n  Action Flags: 0x0\n"
         "- SWREV SBL: 0x4\n  Action Flags: 0x0\n"
         "- SWREV Secure App: 0x5\n  Action Flags: 0x0\n"
         "- SWREV SSU: 0x6\n  Action Flags: 0x0\n"
         "- Keywriter Min Version: 0x102\n"
         "\n=== Encrypted Key Information ===\n"
         "- Encrypted AES Key: 4 bytes\n  Size field: 32\n"
         "- Encrypted SMPK-signed AES Key: 1 bytes\n  Size field: 1\n"
         "- Encrypted BMPK-signed AES Key: 2 bytes\n  Size field: 2\n"
         "- AES-encrypted SMPKH: 1 bytes\n  IV: 1111\n  Size field: 3\n  Action Flags: 0xff\n"
         "- AES-encrypted SMEK: 1 bytes\n  IV: 22\n  Size field: 4\n  Action Flags: 0x0\n"
         "- AES-encrypted BMPKH: 2 bytes\n  IV: 33\n  Size field: 5\n  Action Flags: 0x1\n"
         "- AES-encrypted BMEK: 0 bytes\n  IV: \n  Size field: 6\n  Action Flags: 0x2\n"
         "- AES-encrypted Extended OTP: 3 bytes\n  IV: 44\n  Index: 64\n  Size: 256 bits\n  WPRP: F0F1\n"
         "  Action Flags: 0xabc\n"},
        {"key provisioning records of a boot certificate are not printed",
         {tiExtension(69, seq(octets("01") + integer(0)))},
         plain},
    };
}

class SummaryTable : public testing::TestWithParam<SummaryCase>
{
};

// The certificate is made anew from the row, so the fingerprint in the expected text has to come
// from openssl on these same bytes. The fixed head and the closing line break are added here
// around the row's body.
TEST_P(SummaryTable, PrintsEveryLine)
{
    const SummaryCase& row = GetParam();
    const Bytes der = makeCertificate(KeyKind::Ec, row.extensions);
    P parser(der);
    ASSERT_TRUE(parser.parse());
    const std::string expected = "=== TI Certificate Summary ===\n- Signing Algorithm: ECDSA/EMSA1(SHA-256)\n"
                                 "- Public Key Fingerprint (SHA-256): " +
                                 opensslSpkiHash(der, "sha256sum") + "\n- Self-Signature Verification: VALID\n\n" +
                                 row.body + "\n";
    // Written out in place of summaryOf, because the stream itself is needed afterwards.
    std::ostringstream out;
    parser.printSummary(out);
    EXPECT_EQ(expected, out.str()) << row.label;
    // The summary prints addresses and flags in hexadecimal. Had it left that setting on the
    // stream, 255 would come out as ff.
    out << 255;
    EXPECT_EQ("255", out.str().substr(out.str().size() - 3)); // the stream stays decimal
}

// Without the name function the tests would be numbered. googletest accepts letters, digits and
// underscores in a name and stops at duplicates, so labels must still differ once their other
// characters have become underscores: "type 0 on the HSM core" gives type_0_on_the_HSM_core.
INSTANTIATE_TEST_SUITE_P(Certificates, SummaryTable, testing::ValuesIn(summaryCases()),
                         [](const testing::TestParamInfo<SummaryCase>& info) {
                             std::string name;
                             // The cast in the loop is needed because isalnum is undefined for
                             // negative values, which a plain char may have.
                             for (const char* c = info.param.label; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(Summary, FailedParse)
{
    // No byte is a SEQUENCE tag, so no certificate is found. The summary still prints its whole
    // frame with N/A and INVALID, and the kind falls back to the application text because no key
    // provisioning record exists. The banner has nothing to print without a boot sequence.
    P parser(fromHex("00112233"));
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ("=== TI Certificate Summary ===\n- Signing Algorithm: N/A\n- Public Key Fingerprint (SHA-256): N/A\n"
              "- Self-Signature Verification: INVALID\n\nCertificate Type: Application/Boot Certificate\n\n",
              summaryOf(parser));
    EXPECT_EQ("", bannerOf(parser));
}

TEST(Summary, BannerOnRsaCertificate)
{
    const Bytes der = makeCertificate(KeyKind::Rsa, {tiExtension(1, bootValue(1, 16))});
    P parser(der);
    ASSERT_TRUE(parser.parse());
    // The banner is limited to the two boot lines, without heading or kind.
    EXPECT_EQ("- Load address: 0x10000000\n- Image size: 0x2000 bytes\n", bannerOf(parser));
    // Botan names PKCS #1 v1.5 padding EMSA3, where the ECDSA certificates above show EMSA1.
    EXPECT_NE(std::string::npos, summaryOf(parser).find("- Signing Algorithm: RSA/EMSA3(SHA-256)\n"));
}

} // namespace
