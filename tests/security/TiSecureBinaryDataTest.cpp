// TI secure binaries made from our generator's and openssl's certificates: loading, analysis, key
// derivation and decryption against openssl, and files whose lengths lie.
#include "CertificateFixtures.h"
#include "SoftHsmToken.h"
#include "security/TiCertificateGenerator.h"
#include "security/TiSecureBinaryData.h"

#include <botan/hex.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace sectest;
using G = TiCertificateGenerator;
using Secret = TiSecureBinaryData::SecretBytes;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace ti_secure_binary_data_cases {

namespace {

// Joins the base64 lines of a PEM file without its BEGIN and END lines. The result goes into a
// JSON string, where a raw line break would be invalid. rfind with position 0 matches only at the
// start of the line.
std::string pemBody(const std::string& pemPath)
{
    const std::string pem = hextest::readFile(pemPath);
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0)
            body += line;
    return body;
}

// A certificate of our generator, signed with a fixed EC key, configured by `configure`.
Bytes generatedCertificate(uint32_t type, uint32_t loadAddress, uint32_t imageSize,
    const std::function<void(G&)>& configure = {})
{
    // The key is the one keyPath gives for "binary"; the signer test further down hashes the same
    // file, so both names must change together.
    G generator;
    EXPECT_TRUE(generator.setSigningSpec(R"({"key":")" + pemBody(keyPath(KeyKind::Ec, "binary")) + R"("})"))
        << generator.getLastError();
    generator.setCertificateType(static_cast<G::CertificateType>(type));
    generator.setLoadAddress(loadAddress);
    generator.setImageSize(imageSize);
    // Runs after the basic settings and just before generation, so a caller can add records or
    // change what was set. An empty function means no changes.
    if (configure)
        configure(generator);
    EXPECT_TRUE(generator.generateCertificate()) << generator.getLastError();
    return generator.getCertificateDER();
}

// resize would also cut a longer input; the expectation reports that case, which would otherwise
// drop bytes unnoticed.
Bytes padded(Bytes bytes, size_t length, uint8_t fill = 0)
{
    EXPECT_LE(bytes.size(), length);
    bytes.resize(length, fill);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Byte i is seed + 7 * i modulo 256, so a value comes back only after 256 bytes and a block taken
// from the wrong place shows. Seed 0xF0 gives f0, f7, fe and then 05.
Bytes pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

std::string hexOf(const Bytes& bytes)
{
    return Botan::hex_encode(bytes, false);
}

// openssl's HKDF(SHA-512) of the secret and salt, as bytes.
Bytes opensslHkdf(const std::string& secretHex, const std::string& saltHex, size_t length)
{
    // openssl prints the derived bytes as hex pairs with colons between them; the loop below keeps
    // only the digits.
    std::string out = runChecked("openssl kdf -keylen " + std::to_string(length)
        + " -kdfopt digest:SHA512 -kdfopt hexkey:" + secretHex + " -kdfopt hexsalt:" + saltHex + " HKDF");
    std::string digits;
    for (char c : out)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    return fromHex(digits);
}

// `plain` encrypted by openssl with AES-256-CBC, no padding.
Bytes opensslEncrypt(const Bytes& plain, const std::string& keyHex, const std::string& ivHex)
{
    // Plain and cipher text pass through files because they are binary. With -nopad openssl
    // refuses a length that is not a multiple of 16, so callers must choose sizes that add up to
    // whole blocks.
    hextest::TemporaryDirectory dir;
    hextest::writeFile(dir / "plain", std::string(plain.begin(), plain.end()));
    runChecked("openssl enc -aes-256-cbc -nopad -K " + keyHex + " -iv " + ivHex + " -in '" + (dir / "plain").string()
        + "' -out '" + (dir / "cipher").string() + "'");
    return bytesOf(hextest::readFile(dir / "cipher"));
}

Secret secret(const std::string& hex)
{
    const Bytes bytes = fromHex(hex);
    return Secret(bytes.begin(), bytes.end());
}

// 32 bytes, the key size of AES-256. The salt has 32 bytes too, the IV the 16 bytes of one block,
// and kRandomHex is 64 digits, 32 bytes.
const std::string kSecretHex = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
const std::string kSaltHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kIvHex = "f0e0d0c0b0a090807060504030201000";
const std::string kRandomHex = std::string(64, '5');

} // namespace

namespace {

// An openssl certificate of exactly `length` DER bytes with a TI boot sequence (load address 0x10000000,
// image size 0x1000): a subject alternative name of the right length fills it up. ECDSA signatures vary
// by a byte or two, so the name is adjusted until the length matches.
Bytes certificateOfLength(size_t length)
{
    size_t name = 40;
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        const Bytes der = makeCertificate(KeyKind::Ec, {tiExtension(1, "30130201010201100201000404100000000202" "1000"),
            "subjectAltName=DNS:" + std::string(name, 'a')});
        if (der.size() == length)
            return der;
        // The name shrinks by the surplus or grows by the shortage, and the bound name - 1 keeps
        // at least one letter. With 300 bytes for 40 letters and 640 wanted, the next name has 380
        // letters; length fields that have become longer then show as a small surplus, which the
        // next round takes off. The signature can change between rounds, so a right name may need
        // another try.
        name = der.size() > length ? name - std::min(name - 1, der.size() - length) : name + (length - der.size());
    }
    ADD_FAILURE() << "no certificate of " << length << " bytes";
    return {};
}

} // namespace

TEST(TiSecureBinaryLoad, ImageAtCertificateLoadAddressAndCertificateAtItsOwn)
{
    // The file holds 0x280 bytes of certificate, 0x180 of zero fill and the image from 0x400. The
    // loader must skip the fill, while in the next test the image follows the certificate
    // directly.
    const Bytes image = pattern(0x1000, 3);
    const Bytes der = certificateOfLength(0x280);
    ASSERT_EQ(der.size(), 0x280u);
    const Bytes file = concat({padded(der, 0x400), image});
    hextest::TemporaryDirectory dir;
    hextest::writeFile(dir / "app.bin", std::string(file.begin(), file.end()));

    TiSecureBinaryData plain(true, 1);
    ASSERT_TRUE(plain.load(dir / "app.bin")) << plain.lastError;
    EXPECT_EQ(plain.progData->mSegments, (ProgData::SegmentMap{{0x10000000u, image}}));
    EXPECT_EQ(plain.getLoadAddress(), 0x10000000u);
    EXPECT_EQ(plain.imageData, image);

    // This is 0x10000000 - 0x400. The segment equals the whole file, so the fill is loaded with
    // the certificate.
    const uint32_t certificateAddress = 0x0FFFFC00;
    TiSecureBinaryData staged(true, 1);
    ASSERT_TRUE(staged.load(dir / "app.bin", &certificateAddress)) << staged.lastError;
    // The region ends where the image starts: the two touch and merge into one block.
    EXPECT_EQ(staged.progData->mSegments, (ProgData::SegmentMap{{0x0FFFFC00u, file}}));

    // The third argument replaces the load address of the certificate, both for the segment and
    // for getLoadAddress. The raw certificate still comes without its fill.
    const uint32_t loadAddress = 0x20000000;
    TiSecureBinaryData moved(true, 1);
    ASSERT_TRUE(moved.load(dir / "app.bin", nullptr, &loadAddress)) << moved.lastError;
    EXPECT_EQ(moved.progData->mSegments, (ProgData::SegmentMap{{0x20000000u, image}}));
    EXPECT_EQ(moved.getLoadAddress(), loadAddress);
    EXPECT_EQ(moved.getRawCertificate(), der);
}

TEST(TiSecureBinaryLoad, OpensslCertificateWithTiBootSequence)
{
    // Boot sequence: type 1, core 16, options 0, load address 0x10000000, image size 0x100.
    const Bytes der = makeCertificate(KeyKind::Rsa, {tiExtension(1, "3013020101020110020100040410000000020201" "00")});
    const Bytes image = pattern(0x100, 9);
    TiSecureBinaryData reader(true, 1);
    ASSERT_TRUE(reader.load(concat({der, image}))) << reader.lastError;
    EXPECT_EQ(reader.progData->mSegments, (ProgData::SegmentMap{{0x10000000u, image}}));
    EXPECT_EQ(reader.extractCertificate(concat({der, image})), der.size());
    EXPECT_EQ(reader.getRawCertificate(), der);
}

TEST(TiSecureBinaryLoad, RefusedInputsGiveTheirTexts)
{
    const Bytes good = generatedCertificate(1, 0x10000000, 0x100);
    const Bytes noBoot = makeCertificate(KeyKind::Ec, {tiExtension(3, "3003020101")});
    // Each row breaks one condition. With 0x31 in front the good certificate starts at offset 1,
    // and load does not search for it, unlike analyze below. The garbage row has a valid head, 30
    // 03, so it passes the length check and fails only in the parser. 0xFF bytes are one short of
    // the image size 0x100. A certificate address equal to the image's load address makes the two
    // segments collide.
    struct Case
    {
        const char* name;
        Bytes data;
        std::optional<uint32_t> certificateAddress;
        std::string error;
    } cases[] = {
        {"no boot sequence", concat({noBoot, pattern(0x100, 1)}), {},
            "Certificate does not contain the boot sequence entry."},
        {"not a SEQUENCE", concat({Bytes{0x31}, good, pattern(0x100, 1)}), {}, "No certificate found."},
        {"empty", Bytes(), {}, "No certificate found."},
        {"certificate given the image's address", concat({good, pattern(0x100, 1)}), 0x10000000,
            "Data already exists for this address."},
        {"certificate length past the data", Bytes(good.begin(), good.begin() + 100), {},
            "Certificate length exceeds the data."},
        {"image size beyond the data", concat({good, pattern(0xFF, 1)}), {},
            "Image size exceeds the data after the certificate."},
        {"garbage inside the SEQUENCE", concat({Bytes{0x30, 0x03, 0x01, 0x02, 0x03}, pattern(0x100, 1)}), {},
            "Failed to parse certificate"},
    };
    for (const auto& c : cases)
    {
        TiSecureBinaryData reader(true, 1);
        const uint32_t* address = c.certificateAddress ? &*c.certificateAddress : nullptr;
        EXPECT_FALSE(reader.load(c.data, address)) << c.name;
        EXPECT_EQ(reader.lastError, c.error) << c.name;
    }
    TiSecureBinaryData missing(true, 1);
    EXPECT_FALSE(missing.load(boost::filesystem::path("/nonexistent/secure.bin")));
    EXPECT_EQ(missing.lastError, "Unable to read file.");
}

TEST(TiSecureBinaryLoad, SignerCheckedAgainstFingerprint)
{
    const Bytes file = concat({generatedCertificate(1, 0, 0x10), pattern(0x10, 0)});
    TiSecureBinaryData reader(true, 1);
    // Nothing is loaded yet, so there is no certificate to compare and the answer is false.
    EXPECT_FALSE(reader.signatureIsValid(std::string(64, '0')));
    ASSERT_TRUE(reader.load(file)) << reader.lastError;
    // The fingerprint covers the public key in DER, taken here from the key file and not from the
    // certificate. sha256sum adds a name after the digest, so only the first 64 characters are
    // kept.
    const std::string keyHash = runChecked("openssl pkey -in '" + keyPath(KeyKind::Ec, "binary")
        + "' -pubout -outform DER | sha256sum").substr(0, 64);
    EXPECT_TRUE(reader.signatureIsValid(keyHash));
    EXPECT_FALSE(reader.signatureIsValid(std::string(64, 'a')));
}

TEST(TiSecureBinaryKeys, DeriveKeyEqualsOpensslHkdf)
{
    TiSecureBinaryData reader(true, 1);
    // Length 0 asks for the full 32 bytes. HKDF gives the same leading bytes for a shorter length,
    // so the 16-byte key is the first half of this one.
    const Secret whole = reader.deriveKey(secret(kSecretHex), fromHex(kSaltHex), 0);
    EXPECT_EQ(Bytes(whole.begin(), whole.end()), opensslHkdf(kSecretHex, kSaltHex, 32));
    const Secret part = reader.deriveKey(secret(kSecretHex), fromHex(kSaltHex), 16);
    EXPECT_EQ(Bytes(part.begin(), part.end()), opensslHkdf(kSecretHex, kSaltHex, 16));
}

namespace {

// An encrypted secure binary: plain text (image, zero tail, random string) encrypted by openssl.
struct Encrypted
{
    Bytes file;
    Bytes image;
};

Encrypted encryptedBinary(bool keyDerivation, const Bytes& image, size_t zeroTail, const std::string& randomHex,
    bool keepDerivationRecord = true)
{
    // The order matters to the reader, which takes the random string off the end first and then
    // the zero bytes before it. The three lengths must add up to a multiple of 16.
    Bytes plain = concat({image, Bytes(zeroTail, 0), fromHex(randomHex)});
    const std::string keyHex = keyDerivation ? hexOf(opensslHkdf(kSecretHex, kSaltHex, 32)) : kSecretHex;
    const Bytes cipher = opensslEncrypt(plain, keyHex, kIvHex);
    // The certificate declares the encrypted size, with zero tail and random string included.
    const Bytes der = generatedCertificate(1, 0x10000000, static_cast<uint32_t>(cipher.size()), [&](G& generator) {
        generator.setEncryption(kIvHex, randomHex, kSaltHex, keyDerivation);
        // Cleared after setEncryption, so the encryption record still asks for a derivation while
        // the record with its parameters is missing.
        if (!keepDerivationRecord)
            generator.hasKeyDerivation = false;
    });
    return {concat({der, cipher}), image};
}

} // namespace

TEST(TiSecureBinaryKeys, DecryptsOpensslImagesWithAndWithoutDerivation)
{
    for (const bool derive : {false, true})
    {
        const auto encrypted = encryptedBinary(derive, pattern(0x50, 1), 0, kRandomHex);
        TiSecureBinaryData reader(true, 1);
        ASSERT_TRUE(reader.load(encrypted.file)) << reader.lastError;
        // The salt dump goes to standard output, so both decryption calls run while it is
        // captured.
        testing::internal::CaptureStdout();
        const Bytes plain = reader.getImageData(secret(kSecretHex));
        const Bytes fromFile = reader.decryptBinary(encrypted.file, secret(kSecretHex));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(plain, encrypted.image) << reader.lastError;
        EXPECT_EQ(fromFile, encrypted.image);
        if (derive)
        {
            EXPECT_THAT(printed, testing::StartsWith("Salt\n00000000: a0 a1 a2 a3 a4 a5 a6 a7  a8 a9"));
            EXPECT_THAT(printed, testing::HasSubstr("00000010: b0 b1 b2 b3 b4 b5 b6 b7  b8 b9 ba bb bc bd be bf \n"));
        }
        else
        {
            EXPECT_EQ(printed, "");
        }
        // Neither the given key nor the derived one reaches the output, in any case or layout.
        const std::string derivedHex = hexOf(opensslHkdf(kSecretHex, kSaltHex, 32));
        // Only the hex digits of the output are kept, in lower case, so spacing and capitals
        // cannot hide a key. The first 8 bytes and the next 8 are searched apart: in a dump of 16
        // bytes to a line each group stands within one line, where no offset can split it.
        for (const std::string& key : {kSecretHex, derivedHex})
        {
            std::string flat;
            for (char c : printed)
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    flat += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(flat.find(key.substr(0, 16)), std::string::npos);
            EXPECT_EQ(flat.find(key.substr(16, 16)), std::string::npos);
        }
    }
}

TEST(TiSecureBinaryKeys, RandomStringAndZeroTailAreDropped)
{
    // 0x40 decrypted bytes: 27 of image, 5 zero bytes, a 32-byte random string.
    const auto encrypted = encryptedBinary(false, pattern(27, 1), 5, kRandomHex);
    // The last image byte is 1 + 26 * 7 = 183. Were it 0, it would be cut off with the zero tail
    // and the size below would be smaller.
    ASSERT_EQ(pattern(27, 1).back() != 0, true);
    TiSecureBinaryData reader(true, 1);
    ASSERT_TRUE(reader.load(encrypted.file)) << reader.lastError;
    EXPECT_EQ(reader.getImageData(secret(kSecretHex)).size(), 27u);
}

TEST(TiSecureBinaryKeys, DecryptionFailuresGiveTheirTexts)
{
    TiSecureBinaryData none(true, 1);
    EXPECT_TRUE(none.decryptBinary(pattern(16, 0), secret(kSecretHex)).empty());
    EXPECT_EQ(none.lastError, "Certificate parser not initialized");

    TiSecureBinaryData clear(true, 1);
    ASSERT_TRUE(clear.load(concat({generatedCertificate(1, 0, 0x10), pattern(0x10, 0)})));
    EXPECT_TRUE(clear.getImageData(secret(kSecretHex)).empty());
    EXPECT_EQ(clear.lastError, "Encryption information missing");

    // load refuses a certificate without boot sequence, so extractCertificate is used to get the
    // certificate in place for decryptBinary.
    TiSecureBinaryData noBoot(true, 1);
    ASSERT_NE(noBoot.extractCertificate(makeCertificate(KeyKind::Ec, {})), 0u);
    EXPECT_TRUE(noBoot.decryptBinary(pattern(16, 0), secret(kSecretHex)).empty());
    EXPECT_EQ(noBoot.lastError, "Boot sequence information missing");

    const auto noRecord = encryptedBinary(true, pattern(0x20, 1), 0, kRandomHex, false);
    TiSecureBinaryData missing(true, 1);
    ASSERT_TRUE(missing.load(noRecord.file));
    EXPECT_TRUE(missing.getImageData(secret(kSecretHex)).empty());
    EXPECT_EQ(missing.lastError, "Key derivation requested but information missing");

    const auto encrypted = encryptedBinary(false, pattern(0x20, 1), 0, kRandomHex);
    TiSecureBinaryData reader(true, 1);
    ASSERT_TRUE(reader.load(encrypted.file));
    // 32 digits are a key of 16 bytes, half of what AES-256 needs. The text after the prefix is
    // left open.
    EXPECT_TRUE(reader.getImageData(secret(kSecretHex.substr(0, 32))).empty());
    EXPECT_THAT(reader.lastError, testing::StartsWith("Decryption error: "));
    EXPECT_TRUE(reader.decryptBinary(Bytes(), secret(kSecretHex)).empty());
    EXPECT_EQ(reader.lastError, "No binary data found");
    // The image size in the certificate is larger than the data handed in.
    EXPECT_TRUE(reader.decryptBinary(pattern(16, 0), secret(kSecretHex)).empty());
    EXPECT_EQ(reader.lastError, "Image size exceeds the data.");
    // An image size that is not a whole number of blocks.
    const Bytes raggedCertificate = generatedCertificate(1, 0, 0x21, [](G& generator) {
        generator.setEncryption(kIvHex, kRandomHex, kSaltHex, false);
    });
    TiSecureBinaryData ragged(true, 1);
    ASSERT_TRUE(ragged.load(concat({raggedCertificate, pattern(0x21, 0)})));
    EXPECT_TRUE(ragged.getImageData(secret(kSecretHex)).empty());
    EXPECT_THAT(ragged.lastError, testing::StartsWith("Decryption error: "));

    // A random string longer than the decrypted image (48 bytes against 32).
    const Bytes shortImage = opensslEncrypt(pattern(32, 1), kSecretHex, kIvHex);
    const Bytes der = generatedCertificate(1, 0, 32, [](G& generator) {
        generator.setEncryption(kIvHex, std::string(96, '7'), kSaltHex, false);
    });
    // 32 bytes are whole blocks, so decryption itself succeeds and the refusal comes when the
    // random string is to be taken off.
    TiSecureBinaryData liar(true, 1);
    ASSERT_TRUE(liar.load(concat({der, shortImage})));
    EXPECT_TRUE(liar.getImageData(secret(kSecretHex)).empty());
    EXPECT_EQ(liar.lastError, "Random string exceeds the decrypted image.");
}

// Size 0 is accepted by load, and the 16 bytes behind the certificate do not count as an image.
// The empty result of the decryption then has its reason in lastError.
TEST(TiSecureBinaryKeys, ImageSizeZeroHasNoEncryptedData)
{
    const Bytes der = generatedCertificate(1, 0, 0, [](G& generator) {
        generator.setEncryption(kIvHex, kRandomHex, kSaltHex, false);
    });
    TiSecureBinaryData reader(true, 1);
    ASSERT_TRUE(reader.load(concat({der, pattern(16, 0)})));
    EXPECT_TRUE(reader.decryptBinary(pattern(16, 0), secret(kSecretHex)).empty());
    EXPECT_EQ(reader.lastError, "No encrypted data found");
}

TEST(TiSecureBinaryDump, TwentyBytesInTwoLines)
{
    testing::internal::CaptureStdout();
    // The dump has 16 bytes to a line with a wider gap after the eighth.
    TiSecureBinaryData::hexDump(pattern(20, 0xF0), 20, "Salt");
    // Length 0 prints no byte, although four are handed in.
    TiSecureBinaryData::hexDump(pattern(4, 0), 0, "");
    // std::cout is shared by the whole process, so the dump must put back its number format:
    // hexadecimal left on would print ff.
    std::cout << 255 << "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Salt\n"
        "00000000: f0 f7 fe 05 0c 13 1a 21  28 2f 36 3d 44 4b 52 59 \n"
        "00000010: 60 67 6e 75 \n"
        "\n"
        "255\n");
}

namespace {

std::string hashOf(const Bytes& bytes)
{
    TiSecureBinaryData reader(true, 1);
    return reader.getHash(bytes);
}

std::string summaryOf(const Bytes& der)
{
    TiCertificateParser parser(der);
    EXPECT_TRUE(parser.parse());
    std::ostringstream out;
    parser.printSummary(out);
    return out.str();
}

// Needed because the DER length changes with the signature and cannot be written into the expected
// text.
std::string hex(size_t value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

} // namespace

TEST(TiSecureBinaryAnalyze, OneApplicationSectionByteExact)
{
    const Bytes image = pattern(0x200, 5);
    const Bytes der = generatedCertificate(1, 0x10000000, 0x200, [&](G& generator) {
        generator.setImageIntegrity(hashOf(image), G::SHA512);
    });
    // The certificate is filled up to 0x400 with 0xA5, which must appear as the first padding
    // value, and 0x400 + 0x200 gives the total of 0x600.
    const Bytes file = concat({padded(der, 0x400, 0xA5), image});
    std::ostringstream out;
    TiSecureBinaryData reader(true, 1);
    reader.analyze(file, out);
    const std::string rule = "=================================================";
    EXPECT_EQ(out.str(),
        "Analyzing binary data (total size: 0x600 bytes)\n" + rule + "\n"
        "\nChunk 1:\n"
        "  Certificate at offset 0x0\n"
        "    DER length: 0x" + hex(der.size()) + " bytes\n"
        "    Padded length: 0x400\n"
        "    First padding value: 0xa5\n"
        + summaryOf(der) +
        "  Data block: offset 0x400\n"
        "    Expected length (from cert): 0x200 bytes\n"
        "    Available length:            0x200 bytes\n"
        "    Status: Length matches\n"
        "  Binary Data Hash (SHA-512):\n"
        "    Hashed length: 0x200 bytes\n"
        "    Calculated:    " + hashOf(image) + "\n"
        "    From cert:     " + hashOf(image) + "\n"
        "    Status:        MATCH\n"
        "\n" + rule + "\n"
        "Found 1 certificate(s)\n");
}

TEST(TiSecureBinaryAnalyze, TwoSecurityConfigurationSections)
{
    // Type 3 has its data 2048 bytes after the certificate start, not 0x400. The first section
    // ends at 0x800 + 0x100 = 0x900, so 0x700 bytes of 0xFF remain up to the second certificate at
    // 0x1000, whose data starts at 0x1800.
    const Bytes first = concat({padded(generatedCertificate(3, 0x10000000, 0x100), 2048), pattern(0x100, 1)});
    const Bytes second = concat({padded(generatedCertificate(3, 0x10001000, 0x100), 2048), pattern(0x100, 2)});
    const Bytes file = concat({padded(first, 0x1000, 0xFF), second});
    std::ostringstream out;
    TiSecureBinaryData reader(true, 1);
    reader.analyze(file, out);
    const std::string text = out.str();
    EXPECT_THAT(text, testing::HasSubstr("    Status:        No hash in certificate\n  Padding: 0x700 bytes\n\nChunk 2:\n"
                                         "  Certificate at offset 0x1000\n"));
    EXPECT_THAT(text, testing::HasSubstr("  Data block: offset 0x1800\n"));
    EXPECT_THAT(text, testing::EndsWith("Found 2 certificate(s)\n"));
}

TEST(TiSecureBinaryAnalyze, EmptyUnparsableAndLyingInputs)
{
    // One reader serves all the inputs; each analysis numbers its chunks and counts its
    // certificates from the start again.
    TiSecureBinaryData reader(true, 1);
    std::ostringstream empty;
    reader.analyze(Bytes(), empty);
    EXPECT_EQ(empty.str(), "No data found in file.\n");

    // A SEQUENCE head that does not parse is skipped one byte at a time, up to the real certificate.
    const Bytes der = generatedCertificate(1, 0, 0x10);
    std::ostringstream skipped;
    // The extra byte makes the head 30 30, a SEQUENCE of 48 bytes that fits the data, so the
    // length check passes and parsing is what fails.
    reader.analyze(concat({Bytes{0x30}, der, pattern(0x10, 0)}), skipped);
    EXPECT_THAT(skipped.str(), testing::HasSubstr("\nChunk 1:\n  Certificate at offset 0x1\n"));
    EXPECT_THAT(skipped.str(), testing::EndsWith("Found 1 certificate(s)\n"));

    std::ostringstream noBoot;
    reader.analyze(makeCertificate(KeyKind::Ec, {}), noBoot);
    EXPECT_THAT(noBoot.str(), testing::HasSubstr("Chunk 1:\n  Warning: No boot sequence found\n\n"));

    // The certificate claims more bytes than the file holds.
    std::ostringstream cut;
    reader.analyze(Bytes(der.begin(), der.begin() + 200), cut);
    EXPECT_THAT(cut.str(), testing::HasSubstr("  Warning: Certificate length exceeds the data at offset 0x0\n"));
    EXPECT_THAT(cut.str(), testing::EndsWith("Found 0 certificate(s)\n"));

    // The image size reaches past the file.
    const Bytes big = generatedCertificate(3, 0, 0xFFFFFF00);
    // 2048 + 0xFFFFFF00 wraps to 0x700 in 32 bits, which would seem to lie inside the file of
    // 0x810 bytes. The end has to be computed in more bits for the warning to appear.
    std::ostringstream past;
    reader.analyze(concat({padded(big, 2048), pattern(0x10, 0)}), past);
    EXPECT_THAT(past.str(), testing::HasSubstr("    Status: LENGTH MISMATCH - Data truncated!\n"
                                               "  Warning: Binary data extends beyond file boundary\n"));
    EXPECT_THAT(past.str(), testing::EndsWith("Found 1 certificate(s)\n"));
}

}  // namespace ti_secure_binary_data_cases
