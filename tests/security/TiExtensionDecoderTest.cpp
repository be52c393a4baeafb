// The TI extension values: each row is one value handed to the dispatcher under its identifier, with the
// record it must give (or failure).
#include "CertificateFixtures.h"
#include "security/TiCertificateParser.h"

#include <gtest/gtest.h>

#include <botan/asn1_oid.h>

#include <functional>

using namespace sectest;
using P = TiCertificateParser;

namespace {

// The check looks at the record after the call and may be null, as in the rows that must fail,
// where only the result counts.
struct DecoderCase
{
    const char* label;
    unsigned n;
    std::string valueHex;
    bool decodes;
    std::function<void(const P&)> check;
};

// Each constant is hex text of a complete DER element, so that rows can nest it or put a wrapper
// in front.
const std::string kSha256Oid = "0609608648016503040201";
const std::string kSha1Oid = "06052B0E03021A";
const std::string kSwrv5 = seq(integer(5));
const std::string kBoot = seq(integer(1) + integer(16) + integer(0) + octets("12345678") + integer(0x2000));

// The first rows hand over the same value bare and inside an OCTET STRING wrapper. The wrapper's
// length may be short or take up to eight bytes: 04820005 and 0488 followed by 5 in eight bytes
// both announce the five bytes of kSwrv5. Nine length bytes are refused although they too spell 5,
// and 0406 is refused because it claims six bytes where five follow.
std::vector<DecoderCase> decoderCases()
{
    // INTEGERs must fit an unsigned 32-bit number: 0x100000000 and -1 fail, while 0xFFFFFFFF
    // passes in five bytes, since DER needs a leading 00 to keep it positive. The load address is
    // an octet string read from its first four bytes at most: none gives 0, 1234 gives 0x1234 and
    // 0102030405 gives 0x01020304. A SEQUENCE must hold exactly the expected elements, so one too
    // many, one missing or one of another type fails the value.
    return {
        {"bare value", 3, kSwrv5, true, [](const P& p) { EXPECT_EQ(5u, p.softwareRevision->value); }},
        {"wrapped value", 3, octets(kSwrv5), true, [](const P& p) { EXPECT_EQ(5u, p.softwareRevision->value); }},
        {"wrapper with two length bytes", 3, "048200" + std::string("05") + kSwrv5, true,
         [](const P& p) { EXPECT_EQ(5u, p.softwareRevision->value); }},
        {"wrapper with eight length bytes", 3, "04880000000000000005" + kSwrv5, true,
         [](const P& p) { EXPECT_EQ(5u, p.softwareRevision->value); }},
        {"wrapper past the end", 3, "0406" + kSwrv5, false, nullptr},
        {"wrapper of indefinite length", 3, "0480" + kSwrv5, false, nullptr},
        // 10 + L wraps to 3 when the length is 2^64 - 7: the wrapper must still be refused.
        {"wrapper whose length wraps", 3, "0488FFFFFFFFFFFFFFF9" + kSwrv5, false, nullptr},
        {"wrapper with nine length bytes", 3, "0489000000000000000005" + kSwrv5, false, nullptr},
        {"trailing bytes after the wrapper", 3, octets(kSwrv5) + "DEADBEEF", true,
         [](const P& p) { EXPECT_EQ(5u, p.softwareRevision->value); }},
        {"boot sequence", 1, kBoot, true,
         [](const P& p) {
             EXPECT_EQ(1u, p.bootSequence->certificateType);
             EXPECT_EQ(16u, p.bootSequence->bootCore);
             EXPECT_EQ(0x12345678u, p.bootSequence->loadAddress);
             EXPECT_EQ(0x2000u, p.bootSequence->imageSize);
             // The getter reads the same record as the field above.
             EXPECT_EQ(0x12345678u, *p.getLoadAddress());
         }},
        {"load address of no bytes", 1, seq(integer(1) + integer(16) + integer(0) + octets("") + integer(1)), true,
         [](const P& p) { EXPECT_EQ(0u, p.bootSequence->loadAddress); }},
        {"load address of two bytes", 1, seq(integer(1) + integer(16) + integer(0) + octets("1234") + integer(1)),
         true, [](const P& p) { EXPECT_EQ(0x1234u, p.bootSequence->loadAddress); }},
        {"load address of five bytes", 1,
         seq(integer(1) + integer(16) + integer(0) + octets("0102030405") + integer(1)), true,
         [](const P& p) { EXPECT_EQ(0x01020304u, p.bootSequence->loadAddress); }},
        {"INTEGER 2^32", 3, seq("02050100000000"), false, nullptr},
        {"INTEGER -1", 3, seq("0201FF"), false, nullptr},
        {"INTEGER 0xFFFFFFFF", 3, seq("020500FFFFFFFF"), true,
         [](const P& p) { EXPECT_EQ(0xFFFFFFFFu, *p.getSwrvValue()); }},
        {"one element too many", 3, seq(integer(5) + integer(6)), false, nullptr},
        {"element of the wrong type", 3, seq(octets("05")), false, nullptr},
        {"boot sequence missing its size", 1, seq(integer(1) + integer(16) + integer(0) + octets("00")), false,
         nullptr},
        {"identifier 12 as crypto unlock", 12, seq(integer(195)), true,
         [](const P& p) {
             // Identifier 12 stands for two records, and the number of INTEGERs decides: one is a
             // crypto unlock value, two are a keyring index, three are refused. Only the record
             // that matches is filled.
             EXPECT_EQ(195u, p.cryptoUnlock->value);
             EXPECT_FALSE(p.keyringIndex);
         }},
        {"identifier 12 as keyring index", 12, seq(integer(1) + integer(2)), true,
         [](const P& p) {
             EXPECT_FALSE(p.cryptoUnlock);
             EXPECT_EQ(1u, p.keyringIndex->signingKeyId);
             EXPECT_EQ(2u, p.keyringIndex->encryptionKeyId);
         }},
        {"identifier 12 with three INTEGERs", 12, seq(integer(1) + integer(2) + integer(3)), false, nullptr},
        {"image integrity", 2, seq(kSha256Oid + octets("AABB")), true,
         [](const P& p) {
             EXPECT_EQ(P::SHA256, p.imageIntegrity->hashType);
             EXPECT_EQ(fromHex("AABB"), p.imageIntegrity->hash);
         }},
        {"image integrity with SHA-1", 2, seq(kSha1Oid + octets("AABB")), true,
         [](const P& p) {
             // The identifier of SHA-1 is mapped to SHA512 in hashType. The identifier from the
             // value is kept in hashOid, which is where the algorithm can be read exactly.
             EXPECT_EQ(P::SHA512, p.imageIntegrity->hashType);
             EXPECT_EQ("1.3.14.3.2.26", p.imageIntegrity->hashOid.to_string());
         }},
        {"encryption", 4, seq(octets("0102") + octets("030405") + integer(1) + octets("0607")), true,
         [](const P& p) {
             EXPECT_EQ(fromHex("0102"), p.encryption->iv);
             EXPECT_EQ(3u, p.encryption->randomString.size());
             EXPECT_EQ(1u, p.encryption->keyDerivationFlag);
             EXPECT_EQ(fromHex("0607"), p.encryption->salt);
         }},
        {"key derivation", 5, seq(octets("0A0B")), true,
         [](const P& p) { EXPECT_EQ(fromHex("0A0B"), p.keyDerivation->salt); }},
        {"debug information", 8, seq(octets("11") + integer(4) + integer(1) + integer(2)), true,
         [](const P& p) {
             // Type and the two enable values differ (4, 1, 2), so fields read in the wrong order
             // would show.
             EXPECT_EQ(4u, p.debugInfo->debugType);
             EXPECT_EQ(2u, p.debugInfo->coreDebugSecureEnable);
         }},
        {"firmware encryption", 13, seq(octets("01") + integer(1000) + octets("02")), true,
         [](const P& p) { EXPECT_EQ(1000u, p.fwEncryption->iterationCount); }},
        {"firmware image integrity", 14, seq(kSha256Oid + octets("CC") + integer(0x400)), true,
         [](const P& p) { EXPECT_EQ(0x400u, p.fwEncImageIntegrity->encryptedImageSize); }},
        {"encrypted AES key", 64, seq(octets("0102030405") + integer(32)), true,
         [](const P& p) { EXPECT_EQ(32u, p.encryptedAesKey->sizeField); }},
        {"SMPK-signed AES key", 65, seq(octets("01") + integer(1)), true,
         [](const P& p) { EXPECT_TRUE(p.smpkSignedAesKey); }},
        {"BMPK-signed AES key", 66, seq(octets("01") + integer(1)), true,
         [](const P& p) { EXPECT_TRUE(p.bmpkSignedAesKey); }},
        {"AES-encrypted SMPKH", 67, seq(octets("01") + octets("02") + octets("03") + integer(4) + integer(5)), true,
         [](const P& p) { EXPECT_EQ(5u, p.aesEncSmpkh->actionFlags); }},
        {"AES-encrypted SMEK", 68, seq(octets("01") + octets("02") + octets("03") + integer(4) + integer(5)), true,
         [](const P& p) { EXPECT_TRUE(p.aesEncSmek); }},
        {"AES-encrypted BMPKH", 70, seq(octets("01") + octets("02") + octets("03") + integer(4) + integer(5)), true,
         [](const P& p) { EXPECT_TRUE(p.aesEncBmpkh); }},
        {"AES-encrypted BMEK", 71, seq(octets("01") + octets("02") + octets("03") + integer(4) + integer(5)), true,
         [](const P& p) { EXPECT_TRUE(p.aesEncBmek); }},
        {"extended OTP", 73,
         seq(octets("01") + octets("02") + octets("03") + octets("04") + integer(64) + integer(128) + integer(7)),
         true,
         [](const P& p) {
             // The record has four octet strings and then three INTEGERs: wprp is the fourth
             // string, and index, size and flags follow in that order. Different values in each
             // place expose a swap.
             EXPECT_EQ(64u, p.extendedOtp->index);
             EXPECT_EQ(128u, p.extendedOtp->size);
             EXPECT_EQ(fromHex("04"), p.extendedOtp->wprp);
         }},
        {"MPK options", 69, seq(octets("01") + integer(1)), true, [](const P& p) { EXPECT_TRUE(p.mpkOptions); }},
        {"MEK options", 72, seq(octets("01") + integer(1)), true, [](const P& p) { EXPECT_TRUE(p.mekOptions); }},
        {"key revision", 74, seq(octets("01") + integer(1)), true, [](const P& p) { EXPECT_TRUE(p.keyRevision); }},
        {"MSV", 76, seq(octets("123456") + integer(1)), true,
         [](const P& p) { EXPECT_EQ(0x123456u, P::octetStringToUint32(p.msv->value)); }},
        {"key count", 77, seq(octets("0002") + integer(1)), true, [](const P& p) { EXPECT_TRUE(p.keyCount); }},
        {"SWREV HSM runtime", 78, seq(octets("01") + integer(1)), true,
         [](const P& p) { EXPECT_TRUE(p.swrevHsmRuntime); }},
        {"SWREV SBL", 79, seq(octets("01") + integer(1)), true, [](const P& p) { EXPECT_TRUE(p.swrevSbl); }},
        {"SWREV secure app", 80, seq(octets("01") + integer(1)), true,
         [](const P& p) { EXPECT_TRUE(p.swrevSecureApp); }},
        {"keywriter minimum version", 81, seq(octets("0102")), true,
         [](const P& p) { EXPECT_EQ(fromHex("0102"), p.keywriterMinVersion->value); }},
        {"SWREV SSU", 82, seq(octets("01") + integer(1)), true, [](const P& p) { EXPECT_TRUE(p.swrevSsu); }},
        {"plain value without flags", 76, seq(octets("01")), false, nullptr},
        {"undefined identifier 6", 6, kSwrv5, false, nullptr},
        {"undefined identifier 83", 83, kSwrv5, false, nullptr},
    };
}

// Carries the row and nothing else; each test builds its own parser.
class DecoderTable : public testing::TestWithParam<DecoderCase>
{
};

TEST_P(DecoderTable, DecodesOrRefusesTheValue)
{
    const DecoderCase& row = GetParam();
    // processExtension needs neither data nor a parsed certificate, so an empty parser starts each
    // row without records.
    P parser(P::Bytes{});
    EXPECT_EQ(row.decodes, parser.processExtension(Botan::OID(tiOid(row.n)), fromHex(row.valueHex))) << row.label;
    // An empty function converts to false; calling it would throw std::bad_function_call.
    if (row.check)
        row.check(parser);
}

// The labels have to differ after this replacement as well; "INTEGER -1" becomes INTEGER__1 and
// "INTEGER 2^32" becomes INTEGER_2_32.
INSTANTIATE_TEST_SUITE_P(Values, DecoderTable, testing::ValuesIn(decoderCases()),
                         [](const testing::TestParamInfo<DecoderCase>& info) {
                             std::string name;
                             for (const char* c = info.param.label; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// decodeOctetString returns the content of a wrapper that is whole, and otherwise the input
// itself, so that bare and wrapped values can be handed in alike.
TEST(DecodeOctetString, LeavesWhatIsNotAWholeWrapperUnchanged)
{
    EXPECT_EQ(fromHex("04"), P::decodeOctetString(fromHex("04")));
    EXPECT_EQ(fromHex("0403AABB"), P::decodeOctetString(fromHex("0403AABB")));
    // The head takes 10 bytes and claims 2^64 - 7 more. Added in 64 bits that is 3, less than the
    // 13 bytes present, so the length has to be compared with what is left after the head and not
    // as a sum.
    EXPECT_EQ(fromHex("0488FFFFFFFFFFFFFFF9AABBCC"), P::decodeOctetString(fromHex("0488FFFFFFFFFFFFFFF9AABBCC")));
    // Bytes after the declared two are dropped.
    EXPECT_EQ(fromHex("AABB"), P::decodeOctetString(fromHex("0402AABBCC")));
    // Indefinite length is the exception: the result is empty and not the input.
    EXPECT_TRUE(P::decodeOctetString(fromHex("0480AABB")).empty());
}

// The bytes are read with the highest first, and from the fifth on they are ignored, so a longer
// string gives the value of its first four.
TEST(DecodeOctetString, SmallNumbersTakeAtMostFourBytes)
{
    EXPECT_EQ(0u, P::octetStringToUint32({}));
    EXPECT_EQ(0xABu, P::octetStringToUint32(fromHex("AB")));
    EXPECT_EQ(0x010203u, P::octetStringToUint32(fromHex("010203")));
    EXPECT_EQ(0x01020304u, P::octetStringToUint32(fromHex("0102030405")));
}

// The second value is INTEGER -1, which is refused. A record is replaced only by a value that
// decodes, so the revision 5 of the first call is still there.
TEST(DecoderFailure, LeavesTheStoredRecordInPlace)
{
    P parser(P::Bytes{});
    ASSERT_TRUE(parser.processExtension(Botan::OID(tiOid(3)), fromHex(kSwrv5)));
    EXPECT_FALSE(parser.processExtension(Botan::OID(tiOid(3)), fromHex(seq("0201FF"))));
    EXPECT_EQ(5u, *parser.getSwrvValue());
}

} // namespace
