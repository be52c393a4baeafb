// Finding certificates in bytes, the raw scan for TI extensions, and the key questions, on certificates
// made by openssl.
#include "CertificateFixtures.h"
#include "security/TiCertificateParser.h"

#include <gtest/gtest.h>

#include <botan/oids.h>
#include <botan/pk_keys.h>
#include <botan/x509cert.h>

#include <chrono>

using namespace sectest;
using P = TiCertificateParser;

namespace {

// Hex text of a SEQUENCE holding the INTEGER 7, in DER 3003020107. The raw scans below look for it
// behind identifier 3, so a revision of 7 shows which bytes were taken.
const std::string kSwrv7 = seq(integer(7));

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built on the first call and then kept. An ECDSA signature differs from run to run, so a second
// certificate of the same content would have other bytes, and the comparison with BER_encode
// further down needs the same ones.
const Bytes& ecCertificate()
{
    static const Bytes der = makeCertificate(KeyKind::Ec, {tiExtension(1, bootValue(1, 16)), tiExtension(3, kSwrv7)});
    return der;
}

TEST(IsCertificate, ReportsTheDeclaredLength)
{
    struct Case
    {
        const char* hex;
        bool result;
        uint64_t length;
    };
    // Only the head is judged, so 3005 passes without its five content bytes and gives 2 + 5 = 7.
    // The long form 30820100 gives 4 + 0x100 = 0x104. With eight length bytes the head takes 10
    // bytes: 10 + (2^64 - 11) is 2^64 - 1, the largest length that fits, and one more would wrap
    // to 0 and is refused. Indefinite length (80), nine length bytes and missing length bytes are
    // refused too.
    const Case cases[] = {
        {"", false, 0},
        {"30", false, 0},
        {"3105", false, 0},
        {"3005", true, 7},
        {"30820100", true, 0x104},
        {"3080", false, 0},
        {"3089000000000000000001", false, 0},
        {"3082", false, 0},
        {"3088FFFFFFFFFFFFFFF5", true, 0xFFFFFFFFFFFFFFFFULL},
        {"3088FFFFFFFFFFFFFFF6", false, 0},
    };
    for (const auto& c : cases)
    {
        uint64_t length = 0;
        EXPECT_EQ(c.result, P::isCertificate(fromHex(c.hex), &length)) << c.hex;
        if (c.result)
        {
            EXPECT_EQ(c.length, length) << c.hex;
        }
    }
}

TEST(FindCertificate, FindsItAtTheStartOrWithinTheFirstOffsets)
{
    const Bytes image(8192, 0xFF);
    P atStart(concat(ecCertificate(), image));
    EXPECT_TRUE(atStart.parse());
    EXPECT_EQ(16u, atStart.getBootSequence()->bootCore);

    P at0x40(concat(Bytes(0x40, 0x00), ecCertificate()));
    EXPECT_TRUE(at0x40.parse());
    EXPECT_TRUE(at0x40.certificate);

    // 0x200 lies past the 256 offsets that are tried one by one and is not among the fixed ones,
    // so the certificate is whole but not found.
    P at0x200(concat(Bytes(0x200, 0x00), ecCertificate()));
    EXPECT_FALSE(at0x200.parse());
    EXPECT_FALSE(at0x200.certificate);
    EXPECT_FALSE(at0x200.getBootSequence()); // a failed parse scans nothing

    P empty(Bytes{});
    EXPECT_FALSE(empty.parse());
}

TEST(FindCertificate, RefusesTruncatedCertificates)
{
    const Bytes& der = ecCertificate();
    // With its last byte gone the certificate declares one byte more than there is, which has to
    // give null and not a read past the end.
    EXPECT_EQ(nullptr, P::findCertificate(Bytes(der.begin(), der.end() - 1)));
    EXPECT_NE(nullptr, P::findCertificate(der));
}

// A hang guard, not a speed measure (bench/ holds that): the search is bounded by 256 offsets plus the
// fixed ones, so even a sanitizer build on a loaded machine stays far below this budget.
TEST(FindCertificate, SearchesSixteenMebibytesOfSequenceTagsWithinBudget)
{
    // Read as a head, 30 30 is a SEQUENCE of 48 bytes, so each offset tried looks like a
    // certificate of 50 bytes that fits the data, and has to be decoded before it can be turned
    // down. That is the costly case for the search.
    const Bytes data(16u << 20, 0x30);
    const auto start = std::chrono::steady_clock::now();
    P parser(data);
    EXPECT_FALSE(parser.parse());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 60.0);
}

TEST(RawScan, CriticalExtensionDecodesLikeAPlainOne)
{
    // A critical extension carries a BOOLEAN between identifier and value, which the scan has to
    // step over to reach the octet string.
    const Bytes der = makeCertificate(KeyKind::Ec, {tiExtension(3, kSwrv7, true), tiExtension(12, seq(integer(195)))});
    P parser(der);
    ASSERT_TRUE(parser.parse());
    EXPECT_EQ(7u, *parser.getSwrvValue());
    EXPECT_EQ(195u, parser.getCryptoUnlock()->value);
}

TEST(RawScan, SkipsAnIdentifierWithoutValueWithinTheLookAhead)
{
    // The value may start at most 195 bytes after the identifier (j < i + c + 202 - 4).
    const std::string tail = "00000000000000000000";
    // extractExtensionsFromRaw works on the bytes it is given, so a parser without data is enough.
    // Two hex digits make a byte: 195 zero bytes put the value at the last place allowed, 196 in
    // the next case one past it.
    P near(P::Bytes{});
    near.extractExtensionsFromRaw(fromHex(tiOidDer(3) + std::string(195 * 2, '0') + octets(kSwrv7) + tail));
    EXPECT_EQ(7u, *near.getSwrvValue());

    P far(P::Bytes{});
    far.extractExtensionsFromRaw(fromHex(tiOidDer(3) + std::string(196 * 2, '0') + octets(kSwrv7) + tail));
    EXPECT_FALSE(far.getSwrv());

    // The scan goes on one byte further and takes the next identifier.
    P next(P::Bytes{});
    // 200 zero bytes keep identifier 3 out of the look-ahead of identifier 8, which therefore ends
    // without a value.
    next.extractExtensionsFromRaw(fromHex(tiOidDer(8) + std::string(400, '0') + tiOidDer(3) + octets(kSwrv7) + tail));
    EXPECT_EQ(7u, *next.getSwrvValue());
}

TEST(RawScan, UndefinedIdentifierIsPassedOverWithItsValue)
{
    // The value of identifier 6 holds a Software Revision extension; the scan resumes after that value.
    const std::string hidden = tiOidDer(3) + octets(kSwrv7);
    const std::string data = tiOidDer(6) + octets(hidden) + tiOidDer(5) + octets(seq(octets("AB"))) + "0000000000";
    P parser(P::Bytes{});
    parser.extractExtensionsFromRaw(fromHex(data));
    EXPECT_FALSE(parser.getSwrv());
    EXPECT_EQ(fromHex("AB"), parser.getKeyDerivation()->salt);
    EXPECT_FALSE(parser.processExtension(Botan::OID(tiOid(6)), fromHex(octets(kSwrv7))));
}

TEST(RawScan, LaterCertificateReplacesBootSequence)
{
    const Bytes second = makeCertificate(KeyKind::Ec, {tiExtension(1, bootValue(2, 0, 0x20000000))});
    // The scan runs over all the bytes, past the end of the first certificate, so records of the
    // second overwrite those of the same kind, while the certificate member stays the first one
    // found.
    P parser(concat(ecCertificate(), second));
    ASSERT_TRUE(parser.parse());
    EXPECT_EQ(2u, parser.getBootSequence()->certificateType);
    EXPECT_EQ(0x20000000u, *parser.getLoadAddress());
    EXPECT_EQ(7u, *parser.getSwrvValue()); // only in the first
    EXPECT_EQ(ecCertificate(), Bytes(parser.certificate->BER_encode()));
}

TEST(RawScan, HandlesTruncatedAndHostileTails)
{
    const Bytes der = ecCertificate();
    // The cut certificate would be refused before any scan, so the scan is called directly.
    // Nothing is expected of the records; the test passes when no cut makes it throw or crash.
    for (size_t cut = 0; cut < der.size(); cut += 7)
    {
        P parser(Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(cut)));
        parser.extractExtensionsFromRaw(parser.rawData);
    }
    P longForm(P::Bytes{});
    longForm.extractExtensionsFromRaw(fromHex(tiOidDer(3) + "0484FFFFFFFF" + "00000000"));
    EXPECT_FALSE(longForm.getSwrv());
}

TEST(OidRegistry, TiIdentifiersPrintByName)
{
    // Not used again, but built first, so that the lookups in Botan's OID registry, which the
    // whole process shares, come after a parser has been made.
    P parser(P::Bytes{});
    EXPECT_EQ("TI-SWRV", Botan::OIDS::oid2str_or_empty(Botan::OID(P::TiOids::SWRV)));
    EXPECT_EQ(P::TiOids::PLAIN_SWREV_SSU, Botan::OIDS::str2oid_or_empty("TI-PLAIN-SWREV-SSU").to_string());
    EXPECT_EQ(27u, P::TiOids::OID_DESCRIPTIONS.size());
    EXPECT_EQ("Crypto Unlock / Keyring Index", P::TiOids::OID_DESCRIPTIONS.at(P::TiOids::CRYPTO_UNLOCK));
}

class KeyQuestions : public testing::TestWithParam<KeyKind>
{
};

TEST_P(KeyQuestions, AgreeWithOpenssl)
{
    const Bytes der = makeCertificate(GetParam(), {tiExtension(3, kSwrv7)});
    P parser(der);
    ASSERT_TRUE(parser.parse());
    const std::string sha256 = opensslSpkiHash(der, "sha256sum");
    EXPECT_EQ(sha256, parser.getPublicKeyFingerprint());
    EXPECT_EQ(opensslSpkiHash(der, "sha512sum"), parser.getPublicKeyHash("SHA-512"));
    EXPECT_EQ(128u, parser.getPublicKeyHash("SHA-512").size());
    EXPECT_EQ("", parser.getPublicKeyHash("NO-SUCH-HASH"));

    std::string separated;
    for (size_t i = 0; i < sha256.size(); i += 2)
        separated += (i ? ":" : "") + sha256.substr(i, 2);
    EXPECT_EQ(95u, separated.size());
    EXPECT_TRUE(parser.verifySignature(separated));
    EXPECT_TRUE(parser.verifySignature(opensslSpkiHash(der, "sha1sum")));
    EXPECT_FALSE(parser.verifySignature(sha256.substr(1)));
    const Bytes other = makeCertificate(GetParam(), {}, "other");
    EXPECT_FALSE(parser.verifySignature(opensslSpkiHash(other, "sha256sum")));

    EXPECT_TRUE(parser.verifySignature());
    Bytes flipped = der;
    // The last byte belongs to the signature value, so flipping a bit leaves the structure
    // readable and the key unchanged. The parse succeeds, but the fingerprint check fails too
    // although the digest still matches: it also needs a valid self-signature.
    flipped.back() ^= 0x01;
    P broken(flipped);
    ASSERT_TRUE(broken.parse());
    EXPECT_FALSE(broken.verifySignature());
    EXPECT_FALSE(broken.verifySignature(sha256));

    // The other certificate's key does not verify this one; its own does.
    EXPECT_FALSE(parser.verifySignature(Botan::X509_Certificate(other).load_subject_public_key().get()));
    EXPECT_TRUE(parser.verifySignature(parser.certificate->load_subject_public_key().get()));
    // The cast names the overload that takes a key; a null key gives false.
    EXPECT_FALSE(parser.verifySignature(static_cast<const Botan::Public_Key*>(nullptr)));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyQuestions, testing::Values(KeyKind::Rsa, KeyKind::Ec),
                         [](const testing::TestParamInfo<KeyKind>& info) {
                             return info.param == KeyKind::Rsa ? "Rsa" : "Ec";
                         });

TEST(KeyQuestions, WithoutCertificate)
{
    P parser(P::Bytes{});
    EXPECT_EQ("N/A", parser.getPublicKeyFingerprint());
    EXPECT_EQ("N/A", parser.getSigningAlgorithm());
    EXPECT_EQ("", parser.getPublicKeyHash("SHA-256"));
    EXPECT_FALSE(parser.verifySignature());
}

TEST(KeyQuestions, ParserFromCertificateObjectAnswersAtOnce)
{
    const Botan::X509_Certificate certificate(ecCertificate());
    P parser(certificate);
    EXPECT_EQ(opensslSpkiHash(ecCertificate(), "sha256sum"), parser.getPublicKeyFingerprint());
    EXPECT_EQ("ECDSA/EMSA1(SHA-256)", parser.getSigningAlgorithm());
    // The certificate's own fields answer without a parse; the TI records stay empty until it has
    // run.
    EXPECT_FALSE(parser.getSwrv());
    ASSERT_TRUE(parser.parse());
    EXPECT_EQ(7u, *parser.getSwrvValue());
}

} // namespace
