// What the builder refuses, and that a refusal keeps what was set before it.
#include "KpCertTestSupport.h"
#include "security/TiCertificateParser.h"
#include "torvex/cli/kpcert/KpCertificateBuilder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>

using namespace kptest;
using cli::KpCertificateBuilder;
using cli::KpFieldOptions;

namespace {

Bytes bytesOf(const SecretBytes& secret)
{
    return Bytes(secret.begin(), secret.end());
}

// Takes the characters as they are, with no terminating NUL, so an empty text gives an empty
// secret.
SecretBytes secretOf(const std::string& text)
{
    return SecretBytes(text.begin(), text.end());
}

// The SMEK the certificate carries, decrypted with the payload key.
std::string carriedSmek(const Bytes& certificate, const SecretBytes& key)
{
    // Only the primary certificate is parsed; in a dual file the secondary one is left out.
    const auto parser = parsed(splitPayload(certificate).primary);
    const auto& field = *parser->aesEncSmek;
    const Bytes plain = aesDecrypt(key, field.iv, field.encryptedData);
    // The decrypted field is the 32-byte key followed by the field's 32-byte random string, so the
    // first 32 bytes are the SMEK.
    return hex(Bytes(plain.begin(), plain.begin() + 32));
}

TEST(KpBuildChecks, InOrderFirstFailureWins)
{
    // A builder with every fault at once; each mend uncovers the next check.
    KpCertificateBuilder builder;
    // The third options belong to the Backup Manufacturer key, as the fifth step below clears just
    // that one. All four ask for programming while no key has been given, which sets up the
    // missing-key faults.
    builder.setKeyFieldOptions(programmed(), programmed(), programmed(), programmed());
    // Count 1 with revision 2 is the fault checked last: it shows only once every key fault is
    // mended.
    builder.setKeyCount(1, programmed());
    builder.setKeyRevision(2, programmed());
    const struct
    {
        // The text expected while this fault is still there; the mend of the same row removes it.
        // Reordering the checks in build() means reordering these rows.
        const char* message;
        // An ASSERT inside a lambda leaves only the lambda, not the test. A mend that fails
        // therefore shows up again as a wrong message in the next step.
        std::function<void()> mend;
    } steps[] = {
        {"No TI FEK public key was given.", [&] { ASSERT_TRUE(builder.setTiFek(publicKeyDer("fek"))); }},
        {"No Secondary Manufacturer signing key was given.",
         [&] { ASSERT_TRUE(builder.setSigningKeyBytes(keyBytes("p-256"), {})); }},
        {"The Secondary Manufacturer encryption key is programmed but was not given.",
         [&] { ASSERT_TRUE(builder.setEncryptionKeys(smek(), {})); }},
        {"The Backup Manufacturer encryption key is programmed but was not given.",
         [&] { ASSERT_TRUE(builder.setEncryptionKeys(smek(), bmek())); }},
        {"The Backup Manufacturer key is programmed but was not given.",
         [&] { builder.setKeyFieldOptions(programmed(), programmed(), KpFieldOptions{}, programmed()); }},
        {"The key revision is above the key count, so the device would have no key.",
         [&] { builder.setKeyRevision(1, programmed()); }},
    };
    for (const auto& step : steps)
    {
        EXPECT_FALSE(builder.build()) << step.message;
        EXPECT_EQ(step.message, builder.getMessage());
        // A refused build leaves no bytes to write out, whichever check refused.
        EXPECT_TRUE(builder.getCertificate().empty());
        step.mend();
    }
    EXPECT_TRUE(builder.build()) << builder.getMessage();

    // Two null pointers are refused with the same text build() uses for a missing signing key. The
    // key bytes set earlier stay in place, so the build after it still succeeds.
    EXPECT_FALSE(builder.setTokenSigningKeys(nullptr, nullptr));
    EXPECT_EQ("No Secondary Manufacturer signing key was given.", builder.getMessage());
    EXPECT_TRUE(builder.build()) << builder.getMessage();
}

TEST(KpBuildChecks, KeyCountZeroTakesAnyRevisionAndBackupFlagsOtherThanOne)
{
    KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    // With a count of 0, revision 7 is accepted although it is above the count; with a count of 1,
    // the test above has revision 2 refused.
    builder.setKeyCount(0, programmed());
    builder.setKeyRevision(7, programmed());
    // No Backup key was given, yet the third options pass here with a leading 3, where
    // programmed() in the same place is refused.
    builder.setKeyFieldOptions(programmed(), programmed(), KpFieldOptions{3, 0, 0, 0}, KpFieldOptions{});
    EXPECT_TRUE(builder.build()) << builder.getMessage();
}

TEST(KpBuildChecks, SignatureTooLongToCarry)
{
    KpCertificateBuilder builder;
    // An RSA signature is as long as the modulus: 8192 bits are 1024 bytes, twice the 512 allowed,
    // so 4096 bits is the longest RSA key that fits. The refusal comes from build().
    fillBuilder(builder, "rsa-8192", "");
    EXPECT_FALSE(builder.build());
    EXPECT_EQ("The signature is 1024 bytes, more than the 512 the certificate carries.", builder.getMessage());
    EXPECT_TRUE(builder.getCertificate().empty());
}

TEST(KpBuildChecks, FekThatCannotTakeAHalf)
{
    for (const char* fek : {"fek-2048", "p-256"})
    {
        KpCertificateBuilder builder;
        fillBuilder(builder, "p-256", "");
        // Both keys can be read as public keys, so the setter takes them. Whether a key can
        // encrypt what the builder hands it shows only in build(), which must then fail with a
        // reason.
        ASSERT_TRUE(builder.setTiFek(publicKeyDer(fek)));
        EXPECT_FALSE(builder.build()) << fek;
        const std::string prefix = "Unable to encrypt to the TI FEK: ";
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means that the message begins with the prefix.
        EXPECT_EQ(0u, builder.getMessage().rfind(prefix, 0)) << builder.getMessage();
        // The text after the prefix must hold at least one character of reason besides the closing
        // full stop checked next.
        EXPECT_GT(builder.getMessage().size(), prefix.size() + 1);
        EXPECT_EQ('.', builder.getMessage().back());
    }
}

TEST(KpBuildChecks, FailedBuildEmptiesEarlierBytes)
{
    KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    ASSERT_TRUE(builder.build());
    ASSERT_FALSE(builder.getCertificate().empty());
    // Revision 2 above count 1 makes the next build fail after one that succeeded.
    builder.setKeyCount(1, programmed());
    builder.setKeyRevision(2, programmed());
    EXPECT_FALSE(builder.build());
    // The bytes of the first build must not outlive the failure, or a caller asking for the
    // certificate would get one that doesn't match the current settings.
    EXPECT_TRUE(builder.getCertificate().empty());
}

TEST(KpExtendedOtp, DescriptionChecks)
{
    const Bytes mask(16, 0);
    const struct
    {
        size_t payloadBytes;
        // Index and size are in bits while payload and mask are counted in bytes: 208 bytes go
        // with a size of 1664. The second row ends exactly at the limit, 1656 + 8 = 1664, and is
        // accepted. In the wrapping row, 2147483640 + 16 would become negative in 32 bits and so
        // look smaller than 1664; its index is a whole number of bytes and its payload matches the
        // size, so only the range check can refuse it.
        int32_t index;
        int32_t size;
        size_t maskBytes;
        // Some rows break more than one rule, so the text also fixes the order of the checks. A
        // size of 2147483647 does not match its one-byte payload either, but the region is
        // reported first.
        const char* message; // nullptr: accepted
    } cases[] = {
        {208, 0, 1664, 16, nullptr},
        {1, 1656, 8, 16, nullptr},
        {1, -8, 8, 16, "The extended OTP index and size are given in bits, the size above zero."},
        {0, 0, 0, 16, "The extended OTP index and size are given in bits, the size above zero."},
        {1, 4, 8, 16, "The extended OTP index is not a whole number of bytes."},
        {208, 8, 1664, 16, "The extended OTP payload runs past the 1664-bit region."},
        {1, 1664, 8, 16, "The extended OTP payload runs past the 1664-bit region."},
        // The index and size must not wrap around the 32-bit range and pass.
        {2, 2147483640, 16, 16, "The extended OTP payload runs past the 1664-bit region."},
        {1, 8, 2147483647, 16, "The extended OTP payload runs past the 1664-bit region."},
        {2, 0, 8, 16, "The extended OTP payload does not match the size given for it."},
        {1, 0, 8, 15, "The extended OTP write/read protection mask is not 16 bytes."},
    };
    for (const auto& c : cases)
    {
        // A fresh builder for each row: a message stays after later successes, so a shared one
        // would carry an old refusal into the accepted rows, which expect an empty message.
        KpCertificateBuilder builder;
        const bool accepted =
            builder.setExtendedOtp(Bytes(c.payloadBytes, 0x5C), c.index, c.size, Bytes(c.maskBytes, 0), programmed());
        EXPECT_EQ(c.message == nullptr, accepted) << c.index << " " << c.size;
        EXPECT_EQ(c.message != nullptr ? c.message : "", builder.getMessage()) << c.index << " " << c.size;
    }
}

TEST(KpExtendedOtp, RefusedDescriptionKeepsTheEarlierOne)
{
    KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    ASSERT_TRUE(builder.setPayloadKey(payloadKey()));
    // One byte at bit 1656 is byte 207, the last of the 208-byte region, so its place can be told
    // from a payload put at the start.
    ASSERT_TRUE(builder.setExtendedOtp({0xAA}, 1656, 8, Bytes(16, 0x11), programmed()));
    // Payload, index, size and mask all differ from the accepted call. If the setter stored any of
    // them before its checks were done, one of the comparisons below would fail.
    EXPECT_FALSE(builder.setExtendedOtp(Bytes(2, 0xBB), 2147483640, 16, Bytes(16, 0), programmed()));
    ASSERT_TRUE(builder.build()) << builder.getMessage();
    const auto parser = parsed(builder.getCertificate());
    const auto& otp = *parser->extendedOtp;
    EXPECT_EQ(1656u, otp.index);
    EXPECT_EQ(8u, otp.size);
    EXPECT_EQ(hex(Bytes(16, 0x11)), hex(otp.wprp));
    const Bytes plain = aesDecrypt(payloadKey(), otp.iv, otp.encryptedData);
    EXPECT_EQ(0xAA, plain.at(207));
    // Every byte before the payload is zero; the random string after byte 207 is not looked at
    // here.
    EXPECT_EQ(hex(Bytes(207, 0)), hex(Bytes(plain.begin(), plain.begin() + 207)));
}

TEST(KpSetters, RefusalsStoreNothing)
{
    KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    const SecretBytes key = payloadKey();
    ASSERT_TRUE(builder.setPayloadKey(key));
    cli::KpTestVectors vectors;
    // A fixed, recognisable IV for the SMEK field, looked for again in the certificate at the end.
    vectors.ivs["smek"] = Bytes(16, 0x61);
    ASSERT_TRUE(builder.setTestVectors(vectors));

    EXPECT_FALSE(builder.setPayloadKey(SecretBytes(31, 1)));
    EXPECT_EQ("The payload key is not a 32-byte AES-256 key.", builder.getMessage());
    // The first key is valid and the second is too short. A setter that stored the first before
    // checking the second would put bmek() in the SMEK's place, which the comparison with smek()
    // at the end would catch.
    EXPECT_FALSE(builder.setEncryptionKeys(bmek(), SecretBytes(16, 2)));
    EXPECT_EQ("A Manufacturer encryption key is not a 32-byte AES-256 key.", builder.getMessage());
    EXPECT_FALSE(builder.setEncryptionKeys(SecretBytes(33, 2), {}));

    const struct
    {
        const char* name;
        // Lengths in bytes of the values stored under the name. The second row has a good IV, so
        // its check gets as far as the random string; the third shows that the length is checked
        // for a name like 'zz-unused' too.
        size_t iv;
        size_t rs;
        const char* message;
    } vectorCases[] = {
        {"smek", 15, 32, "The IV of field 'smek' is not 16 bytes."},
        {"smek", 16, 31, "The random string of field 'smek' is not 32 bytes."},
        {"zz-unused", 17, 32, "The IV of field 'zz-unused' is not 16 bytes."},
    };
    for (const auto& c : vectorCases)
    {
        cli::KpTestVectors bad;
        // A well-formed entry beside the bad one: the whole set is refused, not just the entry at
        // fault.
        bad.ivs["bmek"] = Bytes(16, 0x62);
        bad.ivs[c.name] = Bytes(c.iv, 0x63);
        bad.randomStrings[c.name] = Bytes(c.rs, 0x64);
        EXPECT_FALSE(builder.setTestVectors(bad));
        EXPECT_EQ(c.message, builder.getMessage());
    }
    // The IV map is checked before the random strings, each in name order.
    cli::KpTestVectors both;
    // Three faults at once. 'ext-otp' is reported though 'smek' was added first, since e sorts
    // before s, and though 'bmek' sorts before both, since its fault is in the random strings.
    both.ivs["smek"] = Bytes(1, 0);
    both.randomStrings["bmek"] = Bytes(1, 0);
    both.ivs["ext-otp"] = Bytes(2, 0);
    EXPECT_FALSE(builder.setTestVectors(both));
    EXPECT_EQ("The IV of field 'ext-otp' is not 16 bytes.", builder.getMessage());

    ASSERT_TRUE(builder.build()) << builder.getMessage();
    const Bytes certificate = builder.getCertificate();
    EXPECT_EQ(hex(bytesOf(smek())), carriedSmek(certificate, key));
    // The second refused row offered a valid 16-byte IV of 0x63 for this field. Finding 0x61 shows
    // that nothing was taken from that set.
    EXPECT_EQ(hex(Bytes(16, 0x61)), hex(parsed(certificate)->aesEncSmek->iv));
    // The last successful message stays until the next failure.
    EXPECT_EQ("The IV of field 'ext-otp' is not 16 bytes.", builder.getMessage());
}

TEST(KpSetters, UnreadableKeysKeepEarlierOnes)
{
    KpCertificateBuilder builder;
    fillBuilder(builder, "p-256", "");
    ASSERT_TRUE(builder.setPayloadKey(payloadKey()));

    // Well-formed DER, a SEQUENCE holding the INTEGER 1, but no public key, so the refusal has to
    // come from the content and not from broken framing.
    EXPECT_FALSE(builder.setTiFek(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    EXPECT_EQ(0u, builder.getMessage().rfind("Unable to read the TI FEK public key: ", 0)) << builder.getMessage();
    EXPECT_FALSE(builder.setTiFek({}));

    // An encrypted key can't be opened because the builder is given no passphrase; it must be
    // refused and not wait for one.
    const std::string encrypted =
        run("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in '" + keyPath("p-384") + "'");
    for (const SecretBytes& bad : {secretOf("not a key"), secretOf(encrypted), SecretBytes()})
    {
        EXPECT_FALSE(builder.setSigningKeyBytes(bad, {}));
        EXPECT_EQ(0u, builder.getMessage().rfind("Unable to read a Manufacturer signing key", 0))
            << builder.getMessage();
        // Now the first key is good and the second bad. An empty second key means no Backup key
        // and would be accepted, so the text "x" stands in for it. The refused p-384 must not
        // replace the p-256 set earlier.
        EXPECT_FALSE(builder.setSigningKeyBytes(keyBytes("p-384"), bad.empty() ? secretOf("x") : bad));
    }
    // A PKCS#8 key in DER is read as well as PEM.
    const std::string der = writeTemporary({}, ".key.der");
    run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + keyPath("p-384") + "' -out '" + der + "'");
    const Bytes derKey = readBytes(der);
    // A separate builder, since this key is accepted and would replace the p-256 that the first
    // builder has to keep.
    KpCertificateBuilder other;
    EXPECT_TRUE(other.setSigningKeyBytes(SecretBytes(derKey.begin(), derKey.end()), {})) << other.getMessage();

    // The earlier FEK and keys still build: one certificate (the Backup key never took), signed by p-256.
    ASSERT_TRUE(builder.build()) << builder.getMessage();
    const Bytes certificate = builder.getCertificate();
    EXPECT_TRUE(splitPayload(certificate).secondary.empty());
    EXPECT_TRUE(opensslVerifies(certificate));
    const auto parser = parsed(certificate);
    const Bytes smpkh = aesDecrypt(payloadKey(), parser->aesEncSmpkh->iv, parser->aesEncSmpkh->encryptedData);
    // The first 64 bytes of the decrypted field are the SHA-512 of the signing key's public half.
    // A match with p-256 proves that p-384 was not stored by any of the refused calls.
    EXPECT_EQ(hex(sha("SHA-512", publicKeyDer("p-256"))), hex(Bytes(smpkh.begin(), smpkh.begin() + 64)));
}

// Keys that fail to load leave a reason, never a piece of the key.
TEST(KpSetters, RefusalTextsCarryNoKeyBytes)
{
    const SecretBytes pem = keyBytes("rsa-2048");
    const std::string pemText(pem.begin(), pem.end());
    const std::string der = writeTemporary({}, ".key.der");
    run("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + keyPath("rsa-2048") + "' -out '" + der + "'");
    const Bytes derKey = readBytes(der);

    // A line of the PEM body gone, and the DER cut short.
    std::string missingLine = pemText;
    // Starts in the middle of the text, well inside the PEM body, and erases from one line break
    // up to the next. One line is lost while the BEGIN and END lines stay whole.
    const size_t line = missingLine.find('\n', missingLine.size() / 2);
    missingLine.erase(line, missingLine.find('\n', line + 1) - line);
    const Bytes shortDer(derKey.begin(), derKey.end() - 100);
    // The RSAPrivateKey's version INTEGER turned into an OCTET STRING: the modulus follows it.
    Bytes bentDer = derKey;
    // Offset 30 is the sum of the PKCS#8 parts before it: 4 bytes of outer SEQUENCE header, 3 of
    // version, 15 of algorithm identifier, 4 of OCTET STRING header and 4 of inner SEQUENCE
    // header. The assertion stops the test if the layout differs.
    ASSERT_EQ(0x02, bentDer.at(30));
    bentDer[30] = 0x04;

    const std::string derHex = hex(derKey);
    for (const SecretBytes& bad : {secretOf(missingLine), SecretBytes(shortDer.begin(), shortDer.end()),
                                   SecretBytes(bentDer.begin(), bentDer.end())})
    {
        // A builder per key, so that the message can only come from this refusal.
        KpCertificateBuilder builder;
        EXPECT_FALSE(builder.setSigningKeyBytes(bad, {}));
        const std::string message = builder.getMessage();
        ASSERT_FALSE(message.empty());
        std::string upper = message;
        // Raised to upper case to match the digits of hex(), so that key bytes printed in lower
        // case are found as well.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // No run of eight key bytes in hexadecimal, nor twelve characters of the PEM body.
        for (size_t at = 0; at + 16 <= derHex.size(); at += 2)
            ASSERT_EQ(std::string::npos, upper.find(derHex.substr(at, 16))) << message;
        // Compared with the message as written, because upper and lower case are different values
        // in base64. The windows run from just after the BEGIN line up to the END line.
        for (size_t at = pemText.find('\n') + 1; at + 12 <= pemText.rfind("-----END"); ++at)
            ASSERT_EQ(std::string::npos, message.find(pemText.substr(at, 12))) << message;
    }

    KpCertificateBuilder builder;
    EXPECT_FALSE(builder.setPayloadKey(SecretBytes(31, 0xAB)));
    EXPECT_FALSE(builder.setEncryptionKeys(SecretBytes(16, 0xCD), {}));
    // The refused key is made of 0xCD bytes only, so any of them printed in upper-case hexadecimal
    // would show as "CD".
    EXPECT_EQ(std::string::npos, builder.getMessage().find("CD")) << builder.getMessage();
}

} // namespace
