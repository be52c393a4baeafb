/*
 * Exercises ciphers obtained from HexSecurity::getInstance, checking both what they produce and
 * how they refuse bad input. The tests follow one order of calls: getInstance, init with a mode
 * and a JSON specification, update, finalize, and getLastError after a failure. Ciphertext is
 * judged by independent tools: Python derives the key and IV from a passphrase, and the openssl
 * command deciphers the result, so both must be installed. Several output variables start at odd
 * values such as 77 or 99, which tells a written zero from an untouched variable.
 */
#include "hex/HexSecurity.h"

#include "HexTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using hextest::fromHex;
using hextest::readFile;
using hextest::runCommand;
using hextest::runPython;
using hextest::TemporaryDirectory;
using hextest::toHex;
using hextest::writeFile;

namespace {

// Mode argument of init: 0 enciphers, 1 deciphers.
constexpr uint16_t kEncipher = 0;
constexpr uint16_t kDecipher = 1;

// Checks with EXPECT because gtest's ASSERT macros return without a value and so need a void
// function. The cipher comes back without a key; init has to follow before any data goes in.
boost::shared_ptr<HexSecurity> aesCipher()
{
    boost::shared_ptr<HexSecurity> cipher;
    EXPECT_TRUE(HexSecurity::getInstance("HEXSEC_aes", cipher));
    return cipher;
}

// Relies on getLastError ending the text with a null byte within the given size, since the buffer
// is not cleared first.
std::string lastErrorOf(HexSecurity& cipher)
{
    char buffer[256];
    cipher.getLastError(buffer, sizeof(buffer));
    return buffer;
}

// Runs data through an initialised cipher; the byte counts of update and finalize go to `counts`.
std::string transform(HexSecurity& cipher, const std::string& data, std::vector<uint32_t>* counts = nullptr)
{
    // Padding adds at most one block of 16 bytes, so 32 spare bytes hold whatever update and
    // finalize write together. Finalize gets only the space that update left, and writes right
    // behind it.
    std::vector<uint8_t> out(data.size() + 32);
    uint32_t updated = 0;
    EXPECT_EQ(1, cipher.update(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                     static_cast<uint32_t>(out.size()), out.data(), &updated));
    uint32_t finished = 0;
    EXPECT_EQ(1, cipher.finalize(static_cast<uint32_t>(out.size() - updated), out.data() + updated, &finished))
        << lastErrorOf(cipher);
    if (counts != nullptr)
        *counts = {updated, finished};
    return std::string(reinterpret_cast<const char*>(out.data()), updated + finished);
}

// Leaves openssl's padding check on, so the padding must be right as well as the key and IV. The
// key and IV are hex digits, two for each byte.
std::string opensslDecipher(const std::string& cipherName, const std::string& keyHex, const std::string& ivHex,
    const std::string& enciphered)
{
    TemporaryDirectory directory;
    writeFile(directory / "in", enciphered);
    int status = -1;
    runCommand("openssl enc -d -" + cipherName + " -K " + keyHex + " -iv " + ivHex + " -in '"
            + (directory / "in").string() + "' -out '" + (directory / "out").string() + "'",
        &status);
    EXPECT_EQ(0, status);
    return readFile(directory / "out");
}

} // namespace

// Names are matched exactly: a trailing space, another case or a missing prefix is enough to be
// unknown. getInstance then returns false but still sets a non-null object, so callers can go on
// without a null check: its calls return 0, its error text is empty, and blockSize and length keep
// their 77 and 9.
TEST(HexSecurityTest, UnknownNamesLeaveANullCipher)
{
    for (const char* name : {"HEXSEC_aes_pkcs11 ", "", "hexsec_aes", "HEXSEC_aes ", "aes", "HEXSEC_legacy ",
             "HEXSEC_Xtea"})
    {
        SCOPED_TRACE(name);
        boost::shared_ptr<HexSecurity> cipher;
        EXPECT_FALSE(HexSecurity::getInstance(name, cipher));
        ASSERT_TRUE(cipher);
        uint16_t blockSize = 77;
        EXPECT_EQ(0, cipher->init(kEncipher, R"({"passphrase":"x"})", &blockSize));
        EXPECT_EQ(77, blockSize);
        uint8_t out[4] = {1, 2, 3, 4};
        uint32_t length = 9;
        EXPECT_EQ(0, cipher->update(out, 4, 4, out, &length));
        EXPECT_EQ(0, cipher->finalize(4, out, &length));
        EXPECT_EQ(9u, length);
        EXPECT_EQ("", lastErrorOf(*cipher));
    }
}

// A failed init on one object must not leak into another: the second lacks a passphrase and
// records an error, while the first keeps an empty error text and its key. The 7 bytes of
// "payload" are padded to one block of 16.
TEST(HexSecurityTest, EachInstanceIsIndependent)
{
    const auto first = aesCipher();
    const auto second = aesCipher();
    ASSERT_NE(first.get(), second.get());
    uint16_t blockSize = 0;
    ASSERT_EQ(1, first->init(kEncipher, R"({"passphrase":"one","padding":true})", &blockSize));
    ASSERT_EQ(0, second->init(kEncipher, R"({"padding":true})", &blockSize));
    EXPECT_EQ("Passphrase undefined.", lastErrorOf(*second));
    EXPECT_EQ("", lastErrorOf(*first));
    EXPECT_EQ(16u, transform(*first, "payload").size());
}

// The size passed to getLastError includes the terminating null. One byte therefore holds nothing
// but the terminator, and six bytes hold the first five letters of "Passphrase undefined.".
TEST(HexSecurityTest, OneByteErrorBufferHoldsAnEmptyText)
{
    const auto cipher = aesCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(0, cipher->init(kEncipher, "{}", &blockSize));
    char buffer[1] = {'x'};
    cipher->getLastError(buffer, 1);
    EXPECT_EQ('\0', buffer[0]);
    char small[6];
    cipher->getLastError(small, sizeof(small));
    EXPECT_STREQ("Passp", small);
}

// Holds bare pointers, so the text behind them must outlive the tests. String literals do, and so
// do the strings at namespace scope below.
struct InitFailure
{
    const char* specification;
    const char* error;
};

class AesInitFailureTest : public testing::TestWithParam<InitFailure>
{
};

// Each refusal is tried on a cipher that was already initialised, to show that a failed init also
// discards the earlier key.
TEST_P(AesInitFailureTest, RefusesWithItsText)
{
    const auto cipher = aesCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, R"({"passphrase":"earlier","padding":true})", &blockSize));
    // Some of these failures also print to standard output. The capture only keeps that out of the
    // test log; the printed text has a test of its own.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, cipher->init(kEncipher, GetParam().specification, &blockSize));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetParam().error, lastErrorOf(*cipher));
    uint32_t length = 5;
    uint8_t out[16];
    EXPECT_EQ(0, cipher->finalize(sizeof(out), out, &length)) << "a failed init leaves no usable cipher, not even the earlier one";
}

// The JSON array [0,1,...,31], a valid 32-byte key. It has to stay above the strings built from
// it, because namespace-scope objects in one source file are initialised from top to bottom.
const std::string kKey32 = "[" + [] {
    std::string list;
    for (int i = 0; i < 32; ++i)
        list += (i ? "," : "") + std::to_string(i);
    return list;
}() + "]";

const std::string kMissingIv = R"({"key":)" + kKey32 + "}";
// Fifteen numbers, one short of the 16-byte block that the IV has to fill.
const std::string kShortIv = R"({"key":)" + kKey32 + R"(,"iv":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]})";
// Sixteen characters would be the right length, but an IV must be an array of numbers, so the
// format is what gets refused.
const std::string kBadIv = R"({"key":)" + kKey32 + R"(,"iv":"0123456789abcdef"})";
// Well-formed key and IV, but AES takes keys of 16, 24 or 32 bytes only. The refusal carries the
// text of the AES library instead of one about the JSON.
const std::string kKey20 = R"({"key":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],)"
                           R"("iv":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})";

// The expected texts separate two kinds of bad number. A string, a fraction or 4294967296 (2^32,
// one more than 32 bits hold) gives "Invalid '...' option.", whereas 0 iterations or a keylen of
// -1 gives "Invalid value for ...". A keylen of 2147483647 passes both checks and is refused as a
// key length. The key is examined before the IV: the case with both arrays empty names the key.
// Valid JSON that is not an object, such as [1,2], counts as a parsing failure.
INSTANTIATE_TEST_SUITE_P(Specifications, AesInitFailureTest,
    testing::Values(InitFailure{kMissingIv.c_str(), "Missing 'iv'."},
        InitFailure{kShortIv.c_str(), "Invalid length of 'iv'."},
        InitFailure{kBadIv.c_str(), "Invalid format of 'iv'."},
        InitFailure{R"({"key":[],"iv":[]})", "Invalid length of 'key'."},
        InitFailure{R"({"key":"secret"})", "Invalid format of 'key'."},
        InitFailure{kKey20.c_str(), "AES/CBC: 20 is not a valid key length"},
        InitFailure{R"({"passphrase":"x","iterations":0})", "Invalid value for 'iterations' option."},
        InitFailure{R"({"passphrase":"x","iterations":"1000"})", "Invalid 'iterations' option."},
        InitFailure{R"({"passphrase":"x","iterations":4294967296})", "Invalid 'iterations' option."},
        InitFailure{R"({"passphrase":"x","keylen":-1})", "Invalid value for 'keylen' option."},
        InitFailure{R"({"passphrase":"x","keylen":1.5})", "Invalid 'keylen' option."},
        InitFailure{R"({"passphrase":"x","keylen":20})", "AES/CBC: 20 is not a valid key length"},
        InitFailure{R"({"passphrase":"x","keylen":2147483647})", "AES/CBC: 2147483647 is not a valid key length"},
        InitFailure{R"({"passphrase":"x","padding":"yes"})", "Invalid or missing padding option."},
        InitFailure{R"({"passphrase":"x","salt":"Qy3Hk9Tb"})", "Invalid format of 'salt'."},
        InitFailure{R"({"padding":true})", "Passphrase undefined."},
        InitFailure{R"({"passphrase":42})", "Passphrase undefined."},
        InitFailure{R"({"passphrase":"x"} trailing)", "Parsing of specifications failed."},
        InitFailure{"not json", "Parsing of specifications failed."},
        InitFailure{"[1,2]", "Parsing of specifications failed."}));

TEST(AesEncryptionTest, UnparsableSpecificationIsAnnouncedOnStandardOutput)
{
    const auto cipher = aesCipher();
    uint16_t blockSize = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, cipher->init(kEncipher, "{", &blockSize));
    EXPECT_EQ("\nParsing of specifications failed.\n", testing::internal::GetCapturedStdout());
}

// Passphrase keying against Python's PBKDF2 and OpenSSL's AES.
struct PassphraseCase
{
    std::string specification;
    // This and the salt are Python expressions, pasted as they stand into the program text, so a
    // backslash meant for Python is doubled in the C++ literal.
    std::string pythonPassphrase;
    std::string pythonSalt;
    int iterations;
    // Length of the key alone; the derivation asks for 16 bytes more, which become the IV.
    int keyBytes;
    std::string opensslCipher;
};

// One PBKDF2 run with SHA-1 yields the key followed directly by the IV. Python repeats that
// derivation and openssl deciphers with the outcome, so an error in the cipher's own derivation
// cannot cancel itself out, as it could in a mere round trip.
TEST(AesEncryptionTest, PassphraseKeyingMatchesPbkdf2AndOpenssl)
{
    // The first case leaves out salt, iterations and keylen, so its expected values spell out the
    // defaults. The second shows that an empty salt array is not replaced by the default salt. In
    // the third, the passphrase continues past its zero byte, and salt numbers keep only their low
    // 8 bits: 259 = 256 + 3 becomes 3.
    const std::vector<PassphraseCase> cases = {
        {R"({"passphrase":"X","padding":true})", "b'X'", "b'Qy3Hk9Tb'", 1000, 32, "aes-256-cbc"},
        {R"({"passphrase":"pw","salt":[],"iterations":7,"keylen":16,"padding":true})", "b'pw'", "b''", 7, 16,
            "aes-128-cbc"},
        {R"({"passphrase":"a\u0000b","salt":[1,2,259],"keylen":24,"padding":true})", "b'a\\x00b'",
            "bytes([1,2,3])", 1000, 24, "aes-192-cbc"},
    };
    const std::string payload = "The quick brown fox jumps over the lazy dog, 0123456789.";
    for (const PassphraseCase& c : cases)
    {
        SCOPED_TRACE(c.specification);
        const std::string material = runPython("import hashlib\nprint(hashlib.pbkdf2_hmac('sha1', " + c.pythonPassphrase
            + ", " + c.pythonSalt + ", " + std::to_string(c.iterations) + ", " + std::to_string(c.keyBytes + 16)
            + ").hex().upper())\n");
        // Two hex digits stand for each byte: with a 16-byte key, digits 0 to 31 are the key and
        // 32 to 63 the IV. The newline that print adds lies behind both.
        const std::string keyHex = material.substr(0, 2 * c.keyBytes);
        const std::string ivHex = material.substr(2 * c.keyBytes, 32);

        const auto cipher = aesCipher();
        uint16_t blockSize = 0;
        ASSERT_EQ(1, cipher->init(kEncipher, c.specification.c_str(), &blockSize)) << lastErrorOf(*cipher);
        EXPECT_EQ(16, blockSize);
        const std::string enciphered = transform(*cipher, payload);
        // The payload has 56 bytes, three full blocks and 8 bytes more, so 8 bytes of padding
        // bring it to 64.
        EXPECT_EQ(64u, enciphered.size());
        EXPECT_EQ(payload, opensslDecipher(c.opensslCipher, keyHex, ivHex, enciphered));

        // The same object is initialised again, which must replace the enciphering state
        // completely.
        ASSERT_EQ(1, cipher->init(kDecipher, c.specification.c_str(), &blockSize));
        EXPECT_EQ(payload, transform(*cipher, enciphered));
    }
}

// While enciphering, update can release each full block at once: 32 bytes come out, and finalize
// adds a whole block of padding. While deciphering, the last block seen so far might be padding,
// so 48 bytes in give only 32 out; finalize then finds 16 bytes of padding and hands out none.
TEST(AesEncryptionTest, PaddingHoldsBackTheLastBlockOnlyWhenDeciphering)
{
    const std::string key = R"({"key":)" + kKey32 + R"(,"iv":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],"padding":true})";
    const auto cipher = aesCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, key.c_str(), &blockSize));
    std::vector<uint32_t> counts;
    const std::string enciphered = transform(*cipher, std::string(32, 'a'), &counts);
    EXPECT_EQ((std::vector<uint32_t>{32, 16}), counts);

    // The bytes of kKey32 as openssl expects them: 00, 01, up to 1F.
    std::string keyHex;
    for (int i = 0; i < 32; ++i)
        keyHex += toHex(std::string(1, static_cast<char>(i)));
    EXPECT_EQ(std::string(32, 'a'), opensslDecipher("aes-256-cbc", keyHex, "00000000000000000000000000000001", enciphered));

    ASSERT_EQ(1, cipher->init(kDecipher, key.c_str(), &blockSize));
    EXPECT_EQ(std::string(32, 'a'), transform(*cipher, enciphered, &counts));
    EXPECT_EQ((std::vector<uint32_t>{32, 0}), counts);

    // A second finalize only collects what is left: nothing.
    uint8_t out[16];
    uint32_t length = 99;
    EXPECT_EQ(1, cipher->finalize(sizeof(out), out, &length));
    EXPECT_EQ(0u, length);
}

// A specification without "padding" adds none, so 32 bytes stay 32 and the input has to fill whole
// blocks.
TEST(AesEncryptionTest, WithoutPaddingOnlyWholeBlocksPass)
{
    const std::string key = R"({"key":)" + kKey32 + R"(,"iv":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})";
    const auto cipher = aesCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, key.c_str(), &blockSize));
    const std::string enciphered = transform(*cipher, std::string(32, 'b'));
    EXPECT_EQ(32u, enciphered.size());

    std::string keyHex;
    for (int i = 0; i < 32; ++i)
        keyHex += toHex(std::string(1, static_cast<char>(i)));
    // Runs openssl directly because opensslDecipher has no way to pass -nopad. Without that option
    // openssl would look for padding in the last block and fail.
    TemporaryDirectory directory;
    writeFile(directory / "in", enciphered);
    int status = -1;
    runCommand("openssl enc -d -nopad -aes-256-cbc -K " + keyHex + " -iv 00000000000000000000000000000000 -in '"
            + (directory / "in").string() + "' -out '" + (directory / "out").string() + "'",
        &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(std::string(32, 'b'), readFile(directory / "out"));

    ASSERT_EQ(1, cipher->init(kEncipher, key.c_str(), &blockSize));
    // Twenty bytes are one block and 4 bytes over. Update releases the 16; the 4 can never fill a
    // block, so finalize fails and sets length back to 0.
    const std::string twenty(20, 'c');
    uint8_t out[64];
    uint32_t length = 0;
    ASSERT_EQ(1, cipher->update(reinterpret_cast<const uint8_t*>(twenty.data()), 20, sizeof(out), out, &length));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(0, cipher->finalize(sizeof(out), out, &length));
    EXPECT_EQ(0u, length);
    EXPECT_NE(std::string::npos, lastErrorOf(*cipher).find("not a multiple of block size"));
}

// Update cannot notice a wrong passphrase: it deciphers to garbage and holds back the last block.
// Only finalize examines the padding there, and it reports the failure through getLastError.
TEST(AesEncryptionTest, BadPaddingFailsInFinalizeWithTheLibraryText)
{
    const auto cipher = aesCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kDecipher, R"({"passphrase":"right","padding":true})", &blockSize));
    // Key and IV depend only on the passphrase and fixed defaults, so the ciphertext is the same
    // on every run and the padding failure does not hinge on chance.
    const std::string enciphered = [] {
        const auto encipherer = aesCipher();
        uint16_t size = 0;
        EXPECT_EQ(1, encipherer->init(kEncipher, R"({"passphrase":"wrong","padding":true})", &size));
        return transform(*encipherer, "some payload text");
    }();
    uint8_t out[64];
    uint32_t length = 0;
    ASSERT_EQ(1, cipher->update(reinterpret_cast<const uint8_t*>(enciphered.data()),
                     static_cast<uint32_t>(enciphered.size()), sizeof(out), out, &length));
    EXPECT_EQ(0, cipher->finalize(sizeof(out), out, &length));
    EXPECT_NE(std::string::npos, lastErrorOf(*cipher).find("padding")) << lastErrorOf(*cipher);
}

// With no room for output, update still succeeds and reports 0 bytes, and nothing is lost:
// finalize hands out all 40 bytes padded to 48.
TEST(AesEncryptionTest, UpdateWithoutOutputBufferKeepsTheBytesInside)
{
    const auto cipher = aesCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, R"({"passphrase":"p","padding":true})", &blockSize));
    const std::string data(40, 'd');
    uint32_t length = 7;
    ASSERT_EQ(1, cipher->update(reinterpret_cast<const uint8_t*>(data.data()), 40, 0, nullptr, &length));
    EXPECT_EQ(0u, length);
    uint8_t out[64];
    ASSERT_EQ(1, cipher->finalize(sizeof(out), out, &length));
    EXPECT_EQ(48u, length);
}
