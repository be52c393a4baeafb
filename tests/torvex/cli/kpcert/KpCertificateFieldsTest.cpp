// The fields of built certificates as the system's parser and openssl read them back: values, action
// flags, forms of fields not programmed, serial numbers, validity, and what test vectors fix.
#include "KpCertTestSupport.h"
#include "security/TiCertificateParser.h"
#include "torvex/cli/kpcert/KpCertificateBuilder.h"

#include <gtest/gtest.h>

#include <botan/x509cert.h>

#include <chrono>
#include <memory>
#include <regex>

using namespace kptest;
using Oids = TiCertificateParser::TiOids;

namespace {

// A failed build is recorded with the builder's message but does not stop the test, so the caller
// goes on with whatever getCertificate() then holds and later checks may fail as a consequence.
Bytes built(cli::KpCertificateBuilder& builder)
{
    EXPECT_TRUE(builder.build()) << builder.getMessage();
    return builder.getCertificate();
}

// Keeps the bytes as they are, DER tag and length included, so a time element compares as
// "\x17\x0D..." and substr(2) gives its contents alone.
std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(KpFields, ValuesFlagsAndOrder)
{
    cli::KpCertificateBuilder builder;
    // The helper programs every field first; the setters below replace its defaults, so they have
    // to come after it.
    fillBuilder(builder, "p-256", "");
    // The third set belongs to BMPKH. A programmed flag of 2 counts as set in the flags word
    // itself, but here there is no Backup key to hash, and the field is expected back as not
    // programmed.
    builder.setKeyFieldOptions(programmed(true), cli::KpFieldOptions{}, cli::KpFieldOptions{2, 0, 0, 0},
                               cli::KpFieldOptions{});
    builder.setKeyCount(2, programmed(true));
    builder.setKeyRevision(1, cli::KpFieldOptions{1, 0, 0, 1});
    // The four revisions cover the ends of the masks: 0 sets no bit, 32 fills a four-byte field, 5
    // gives 0x1F and 64 fills the eight-byte field.
    builder.setSoftwareRevisions(0, 32, 5, 64);
    builder.setSoftwareRevisionOptions(programmed(), programmed(true), cli::KpFieldOptions{}, programmed(false, true));
    builder.setManufacturerSpecificValue(0x123456, programmed());
    // Both values are wider than their fields and lose the upper bits: 0x213FF comes back as the
    // two bytes 13FF, 0x1F5 as the single byte F5.
    builder.setKeyOptions(0x213FF, programmed(), 0x1F5, programmed(true, true));
    const Bytes certificate = built(builder);
    const auto parser = parsed(certificate);

    // The rows hold references into the parser's own fields, so the parser has to outlive the
    // table. The application row shows that a plain field keeps its value (0000001F) when it is
    // not programmed; only its flags turn to A5A5A5A5.
    const struct
    {
        const char* name;
        const std::optional<TiCertificateParser::PlainValue>& field;
        const char* value;
        uint32_t flags;
    } plain[] = {
        {"key count", parser->keyCount, "00000003", 0x5A5AA55A},
        {"key revision", parser->keyRevision, "00000001", 0xA5A55A5A},
        {"bootloader", parser->swrevSbl, "00000000", 0xA5A5A55A},
        {"HSM runtime", parser->swrevHsmRuntime, "FFFFFFFF", 0x5A5AA55A},
        {"application", parser->swrevSecureApp, "0000001F", 0xA5A5A5A5},
        {"security configuration", parser->swrevSsu, "FFFFFFFFFFFFFFFF", 0xA5A55A5A},
        {"MSV", parser->msv, "00123456", 0xA5A5A55A},
        {"MPK options", parser->mpkOptions, "13FF", 0xA5A5A55A},
        {"MEK options", parser->mekOptions, "F5", 0x5A5A5A5A},
    };
    for (const auto& field : plain)
    {
        // Has to be fatal: the next two lines dereference the optional.
        ASSERT_TRUE(field.field) << field.name;
        EXPECT_EQ(field.value, hex(field.field->value)) << field.name;
        EXPECT_EQ(field.flags, field.field->actionFlags) << field.name;
    }
    // The keywriter's minimum version has no flags at all.
    EXPECT_EQ("3006040400000200", hex(extensionValue(certificate, Oids::PLAIN_KEYWR_MIN_VER)));

    // SMEK given but not programmed, and a BMPKH programmed flag other than 1 without a Backup key: both
    // in the not-programmed form.
    ASSERT_TRUE(parser->aesEncSmek && parser->aesEncBmpkh);
    // Unlike a plain field, an encrypted one loses its value when not programmed: the ciphertext
    // is all zeros, while the size field still says 32.
    EXPECT_EQ(hex(Bytes(32, 0)), hex(parser->aesEncSmek->encryptedData));
    EXPECT_EQ(32u, parser->aesEncSmek->sizeField);
    EXPECT_EQ(0xA5A5A5A5u, parser->aesEncSmek->actionFlags);
    EXPECT_EQ(hex(Bytes(48, 0)), hex(parser->aesEncBmpkh->encryptedData));
    EXPECT_EQ(0xA5A5A5A5u, parser->aesEncBmpkh->actionFlags);
    EXPECT_EQ(0x5A5AA55Au, parser->aesEncSmpkh->actionFlags);
    // No extended OTP given: its not-programmed form with the stored (empty) description.
    ASSERT_TRUE(parser->extendedOtp);
    EXPECT_EQ(hex(Bytes(128, 0)), hex(parser->extendedOtp->encryptedData));
    EXPECT_EQ(hex(Bytes(16, 0)), hex(parser->extendedOtp->wprp));
    EXPECT_EQ(0u, parser->extendedOtp->index);
    EXPECT_EQ(0u, parser->extendedOtp->size);
    EXPECT_EQ(0xA5A5A5A5u, parser->extendedOtp->actionFlags);

    // Every extension, always, in this order; .75 never.
    const std::string tiArc = "1.3.6.1.4.1.294.1.";
    // Basic constraints come first and the subject key identifier last, with the numbered arc
    // between them. The list steps from 74 to 76, so an added .75 or a changed order fails the
    // comparison.
    std::vector<std::string> expected = {"2.5.29.19"};
    for (int n : {64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 76, 77, 78, 79, 80, 81, 82})
        expected.push_back(tiArc + std::to_string(n));
    expected.push_back("2.5.29.14");
    EXPECT_EQ(expected, extensionOids(certificate));
    // A second reading by openssl, independent of the helper that lists the identifiers; it also
    // shows that no extension is marked critical.
    const std::string dump = opensslText(certificate);
    EXPECT_EQ(std::string::npos, dump.find("1.3.6.1.4.1.294.1.75")) << dump;
    EXPECT_EQ(std::string::npos, dump.find("critical")) << dump;
}

// A5A5A55A has its top bit set, and a DER INTEGER is signed, so a zero byte goes in front to keep
// it positive. The contents are then 6 bytes of OCTET STRING and 7 of INTEGER, 13 in all, hence
// the 0D after the SEQUENCE tag.
TEST(KpFields, ProgrammedFlagIntegerTakesFiveBytes)
{
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    builder.setKeyCount(1, programmed());
    const Bytes value = extensionValue(built(builder), Oids::PLAIN_KEY_CNT);
    // SEQUENCE { OCTET STRING 00000001, INTEGER 00 A5A5A55A }
    EXPECT_EQ("300D"
              "040400000001"
              "020500A5A5A55A",
              hex(value));
}

TEST(KpSerials, RandomAndGiven)
{
    // Serials are random, so one good build proves little; three builds with two certificates each
    // give six samples.
    for (int build = 0; build < 3; ++build)
    {
        cli::KpCertificateBuilder builder;
        fillBuilder(builder, "p-256", "p-384");
        const KpPayload payload = splitPayload(built(builder));
        for (const Bytes* certificate : {&payload.primary, &payload.secondary})
        {
            // The element is tag, length and 20 bytes of contents, 22 in all. A first content byte
            // from 01 to 7F makes the number positive and keeps all 20 bytes significant, so DER
            // neither adds nor drops a byte.
            const Bytes serial = partsOf(*certificate).serial;
            ASSERT_EQ(22u, serial.size());
            EXPECT_EQ(0x02, serial[0]);
            EXPECT_EQ(20, serial[1]);
            EXPECT_LT(serial[2], 0x80);
            EXPECT_NE(0, serial[2]);
        }
        EXPECT_NE(hex(partsOf(payload.primary).serial), hex(partsOf(payload.secondary).serial));
    }

    cli::KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "p-384");
    cli::KpTestVectors vectors;
    // The two serials need opposite corrections: 000102 loses its leading zero and becomes 0102,
    // while 80 would read as negative and gains one, becoming 0080.
    vectors.primary.serial = unhex("000102");
    vectors.secondary.serial = unhex("80");
    ASSERT_TRUE(builder.setTestVectors(vectors));
    const KpPayload payload = splitPayload(built(builder));
    EXPECT_EQ("02020102", hex(partsOf(payload.primary).serial));
    EXPECT_EQ("02020080", hex(partsOf(payload.secondary).serial));
    EXPECT_TRUE(opensslVerifies(payload.primary));
}

TEST(KpValidity, UtcTimeFromNowForThirtyDays)
{
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    const auto before = std::chrono::system_clock::now();
    const Bytes certificate = built(builder);
    const auto after = std::chrono::system_clock::now();
    const CertificateParts parts = partsOf(certificate);
    // 0x17 is the UTCTime tag. The element's 15 bytes are tag, length and the 13 characters of
    // YYMMDDHHMMSSZ.
    EXPECT_EQ(0x17, parts.notBefore[0]);
    EXPECT_EQ(0x17, parts.notAfter[0]);
    EXPECT_EQ(15u, parts.notBefore.size());
    const Botan::X509_Certificate read(certificate);
    const auto notBefore =
        std::chrono::system_clock::from_time_t(static_cast<time_t>(read.not_before().time_since_epoch()));
    const auto notAfter =
        std::chrono::system_clock::from_time_t(static_cast<time_t>(read.not_after().time_since_epoch()));
    // Certificate times have whole seconds, so the earlier clock reading is cut to seconds too.
    // With a start at 10.7 s the certificate says 10 and would otherwise seem to predate the
    // build. The later reading needs no cut, as rounding down only moves the certificate's time
    // away from it.
    EXPECT_GE(notBefore, std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_LE(notBefore, after);
    const auto days = std::chrono::duration_cast<std::chrono::seconds>(notAfter - notBefore).count();
    // The difference is counted in seconds: 30 days of 86400 make 2592000. One second more is
    // accepted.
    EXPECT_GE(days, 2592000);
    EXPECT_LE(days, 2592001);
}

TEST(KpValidity, GeneralizedTimeFrom2050)
{
    // Creates an empty file only to get a path; the writer process opens the same path and fills
    // it.
    const std::string out = writeTemporary({}, ".der");
    // The clock can only be faked for a process that starts under faketime, so the build runs in
    // the separate writer program and its inputs are handed over as files.
    const std::string fek = writeTemporary(publicKeyDer("fek"));
    // faketime preloads its library; the sanitizer runtime is told not to insist on coming first.
    run("TZ=UTC ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" faketime '2050-01-02 "
        "00:00:00' '" KP_CERT_WRITER "' '" +
        fek + "' '" + keyPath("p-256") + "' '" + out + "'");
    const Bytes certificate = readBytes(out);
    const CertificateParts parts = partsOf(certificate);
    // 0x18 is the GeneralizedTime tag, which X.509 requires for dates from 2050 on. Fatal, because
    // the offsets below assume a four-digit year.
    ASSERT_EQ(0x18, parts.notBefore[0]);
    ASSERT_EQ(0x18, parts.notAfter[0]);
    // Compares year, month, day and hour only, since the faked clock keeps running and minutes or
    // seconds may have moved on. Thirty days after 2 January is 1 February.
    EXPECT_EQ("2050010200", text(parts.notBefore).substr(2, 10));
    EXPECT_EQ("2050020100", text(parts.notAfter).substr(2, 10));
    // Fourteen digits and a Z: whole seconds, no fraction and no zone offset.
    EXPECT_TRUE(std::regex_match(text(parts.notBefore).substr(2), std::regex(R"(\d{14}Z)")));
    EXPECT_TRUE(opensslVerifies(certificate));
}

TEST(KpValidity, TestVectorTextsAsGivenAndMalformedOnes)
{
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "p-384");
    cli::KpTestVectors vectors;
    // The secondary's start is left unset on purpose, so one build covers both given and generated
    // times.
    vectors.primary.notBefore = "240101000000Z";
    vectors.primary.notAfter = "991231235959Z"; // 1999, before the start: used as given
    vectors.secondary.notAfter = "491231235959Z";
    ASSERT_TRUE(builder.setTestVectors(vectors));
    const KpPayload payload = splitPayload(built(builder));
    // The literal is split because a hex escape takes every hex digit that follows it; written in
    // one piece, the date's digits would become part of \x0D. The 0D is the length, 13 characters.
    EXPECT_EQ("\x17\x0D"
              "240101000000Z",
              text(partsOf(payload.primary).notBefore));
    EXPECT_EQ("\x17\x0D"
              "991231235959Z",
              text(partsOf(payload.primary).notAfter));
    EXPECT_EQ("\x17\x0D"
              "491231235959Z",
              text(partsOf(payload.secondary).notAfter));
    // This start was not given, so its value depends on the clock and only the tag can be checked.
    EXPECT_EQ(0x17, partsOf(payload.secondary).notBefore[0]);

    // Refused before the certificate library sees them, naming the certificate, the member and the value;
    // nothing of the refused vectors is kept.
    const struct
    {
        // The two switches pick the certificate and the member that get the bad text. The rows
        // cover a four-digit year, missing seconds, a letter among the digits, month 13, 29
        // February 2023, hour 24, and a wrong or missing Z.
        bool secondary;
        bool notAfter;
        const char* time;
    } malformed[] = {
        {false, false, "20240101000000Z"},
        {false, false, "2401010000Z"},
        {false, true, "24010100000aZ"},
        {false, false, "241301000000Z"},
        {false, false, "230229000000Z"}, // no leap year
        {false, true, "240101240000Z"},
        {true, false, "240101000000+"},
        {true, true, "2501011200+0100"},
    };
    for (const auto& c : malformed)
    {
        cli::KpTestVectors bad;
        // Fresh vectors for each row with a single bad member, so the refusal and the names in its
        // message can only come from that one.
        cli::KpCertVectors& certificate = c.secondary ? bad.secondary : bad.primary;
        (c.notAfter ? certificate.notAfter : certificate.notBefore) = c.time;
        EXPECT_FALSE(builder.setTestVectors(bad)) << c.time;
        EXPECT_EQ(builder.getMessage(), std::string("The ") + (c.secondary ? "secondary" : "primary") +
                                            " certificate's " + (c.notAfter ? "not_after" : "not_before") + " '" +
                                            c.time + "' is not a UTCTime (YYMMDDHHMMSSZ).");
    }
    // Builds again after the eight refusals: the end of 1999 from the last accepted vectors must
    // still be in force.
    const KpPayload kept = splitPayload(built(builder));
    EXPECT_EQ("\x17\x0D"
              "991231235959Z",
              text(partsOf(kept.primary).notAfter));
    cli::KpTestVectors longText;
    // The message quotes at most the first 32 characters of an overlong value, then "...", so 40
    // nines come back as 32.
    longText.primary.notBefore = std::string(40, '9');
    EXPECT_FALSE(builder.setTestVectors(longText));
    EXPECT_EQ(builder.getMessage(), "The primary certificate's not_before '" + std::string(32, '9') +
                                        "...' is not a UTCTime (YYMMDDHHMMSSZ).");

    // A leap day is a date.
    cli::KpTestVectors leapDay;
    // 2024 is a leap year, so this is the accepted counterpart of the refused 230229 above.
    leapDay.primary.notBefore = "240229235959Z";
    ASSERT_TRUE(builder.setTestVectors(leapDay)) << builder.getMessage();
    EXPECT_EQ("\x17\x0D"
              "240229235959Z",
              text(partsOf(splitPayload(built(builder)).primary).notBefore));
}

// IV and random string of every encrypted field, fixed.
cli::KpTestVectors fieldVectors()
{
    cli::KpTestVectors vectors;
    // The seed grows with each value, so no two are alike: smpkh gets an IV of 01 bytes and a
    // random string of 02 bytes, ext-otp ends with 09 and 0A. A value landing in the wrong field
    // would show.
    uint8_t seed = 1;
    for (const char* name : {"smpkh", "smek", "bmpkh", "bmek", "ext-otp"})
    {
        vectors.ivs[name] = Bytes(16, seed++);
        vectors.randomStrings[name] = Bytes(32, seed++);
    }
    return vectors;
}

// The callers rely on this order: index 1 is SMEK and index 3 is BMEK. The fields are dereferenced
// unchecked, so the certificate must carry all five.
std::vector<Bytes> encryptedFields(const Bytes& primary)
{
    const auto parser = parsed(primary);
    return {parser->aesEncSmpkh->encryptedData, parser->aesEncSmek->encryptedData, parser->aesEncBmpkh->encryptedData,
            parser->aesEncBmek->encryptedData, parser->extendedOtp->encryptedData};
}

// Uses a new builder each time, so nothing carries over between two calls. The payload key has to
// be fixed along with the vectors, because a builder without one draws its own and the ciphertexts
// would differ.
Bytes reproducibleBuild(const cli::KpTestVectors& vectors)
{
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "p-384");
    EXPECT_TRUE(builder.setPayloadKey(payloadKey()));
    EXPECT_TRUE(builder.setTestVectors(vectors));
    EXPECT_TRUE(builder.setExtendedOtp({0x01, 0x02}, 8, 16, Bytes(16, 0), programmed()));
    return splitPayload(built(builder)).primary;
}

TEST(KpReproducibility, EncryptedFieldsRepeatWithFixedValues)
{
    const cli::KpTestVectors vectors = fieldVectors();
    const Bytes first = reproducibleBuild(vectors);
    const Bytes second = reproducibleBuild(vectors);
    const auto firstFields = encryptedFields(first);
    const auto secondFields = encryptedFields(second);
    for (size_t i = 0; i < firstFields.size(); ++i)
        EXPECT_EQ(hex(firstFields[i]), hex(secondFields[i])) << i;
    const auto parser = parsed(first);
    // The certificate carries IV and random string next to the ciphertext, which shows that the
    // given values were really used and landed in the right fields.
    EXPECT_EQ(hex(vectors.ivs.at("smek")), hex(parser->aesEncSmek->iv));
    EXPECT_EQ(hex(vectors.randomStrings.at("ext-otp")), hex(parser->extendedOtp->randomString));
    // The FEK encryption is randomized: different bytes, the same payload key.
    const Bytes firstKey = extensionValue(first, Oids::ENC_AES_KEY);
    const Bytes secondKey = extensionValue(second, Oids::ENC_AES_KEY);
    EXPECT_NE(hex(firstKey), hex(secondKey));

    // A field without vectors draws its own.
    cli::KpTestVectors partial = vectors;
    // Only the IV is removed and BMEK's random string stays fixed, so a new IV alone must change
    // that ciphertext. SMEK, still fully fixed, must stay the same.
    partial.ivs.erase("bmek");
    const auto drawn = encryptedFields(reproducibleBuild(partial));
    EXPECT_EQ(hex(firstFields[1]), hex(drawn[1]));
    EXPECT_NE(hex(firstFields[3]), hex(drawn[3]));
}

// No payload key is set here. Equal SMEK ciphertexts from two builds under fixed vectors mean that
// the key drawn by the builder is used again for the second build.
TEST(KpReproducibility, DrawnPayloadKeyStaysWithTheBuilder)
{
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    const cli::KpTestVectors vectors = fieldVectors();
    ASSERT_TRUE(builder.setTestVectors(vectors));
    const Bytes first = built(builder);
    const Bytes second = built(builder);
    EXPECT_EQ(hex(parsed(first)->aesEncSmek->encryptedData), hex(parsed(second)->aesEncSmek->encryptedData));
    // Different serials show that the second build made a new certificate and did not just return
    // the first.
    EXPECT_NE(hex(partsOf(first).serial), hex(partsOf(second).serial));

    // The same vectors in another builder give another ciphertext, so the drawn key belongs to one
    // builder and is not shared.
    cli::KpCertificateBuilder other;
    fillBuilder(other, "p-256", "");
    ASSERT_TRUE(other.setTestVectors(vectors));
    EXPECT_NE(hex(parsed(first)->aesEncSmek->encryptedData), hex(parsed(built(other))->aesEncSmek->encryptedData));
}

} // namespace
