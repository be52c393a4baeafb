// The legacy payload cipher against independent computations: python's MD5 chain gives the DES key and
// IV, openssl's DES-CBC the ciphertext.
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

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace legacy_cipher_cases {

namespace {

// Mode argument of init; the last test shows that other nonzero values decipher too.
constexpr uint16_t kEncipher = 0;
constexpr uint16_t kDecipher = 1;

// Returns a cipher that has no key yet: until init succeeds, its update returns 0.
boost::shared_ptr<HexSecurity> legacyCipher()
{
    boost::shared_ptr<HexSecurity> cipher;
    EXPECT_TRUE(HexSecurity::getInstance("HEXSEC_legacy", cipher));
    return cipher;
}

// The key and IV (hex, 16 digits each) of PBKDF1-MD5 over the passphrase and the fixed salt, 19 digests.
std::pair<std::string, std::string> pythonKeyAndIv(const std::string& passphrase)
{
    // The passphrase travels as hex digits, so quotes, backslashes and UTF-8 bytes need no
    // escaping in the Python source. The first digest covers passphrase and salt, and the loop
    // adds 18 more over the previous digest.
    const std::string printed = runPython("import hashlib\n"
                                          "t = hashlib.md5(bytes.fromhex('"
        + toHex(passphrase)
        + "') + bytes.fromhex('5E17A04CD2680BF9')).digest()\n"
          "for _ in range(18):\n"
          "    t = hashlib.md5(t).digest()\n"
          "print(t.hex(), end='')\n");
    // A failed Python run prints nothing and is noticed here, because its exit status is not asked
    // for. The empty end argument keeps a newline out of the count.
    EXPECT_EQ(32u, printed.size());
    // The 16 bytes of the last digest split evenly: 8 for the DES key, 8 for the IV.
    return {printed.substr(0, 16), printed.substr(16, 16)};
}

// The direction is -e or -d. OpenSSL 3 keeps single DES in its legacy provider, and naming that
// one stops the default provider from loading by itself, so both are named. Unless extra holds
// -nopad, openssl adds or strips the padding itself.
std::string openssl(const std::string& direction, const std::pair<std::string, std::string>& keyIv,
    const std::string& input, const std::string& extra = "")
{
    TemporaryDirectory directory;
    writeFile(directory / "in", input);
    int status = -1;
    runCommand("openssl enc " + direction + " -des-cbc -provider legacy -provider default " + extra + " -K "
            + keyIv.first + " -iv " + keyIv.second + " -in '" + (directory / "in").string() + "' -out '"
            + (directory / "out").string() + "'",
        &status);
    EXPECT_EQ(0, status);
    return readFile(directory / "out");
}

struct CipherRun
{
    // Result of the last update call, or 1 when there was no data to pass.
    int updated = 0;
    int finalized = 0;
    std::string output;
    std::string standardError;
};

// Runs `data` through the cipher in pieces of `piece` bytes with room for everything.
CipherRun transform(HexSecurity& cipher, const std::string& data, size_t piece = 5)
{
    // Pieces of 5 or 3 bytes never line up with the 8-byte block, so the cipher has to carry
    // partial blocks from one update to the next. Twelve bytes, for example, arrive as 5, 5 and 2.
    // The loop stops at the first failing update, but finalize is called in any case.
    CipherRun run;
    std::vector<uint8_t> out(data.size() + 16);
    uint32_t total = 0;
    // Spans update and finalize together, since the cipher prints library failures to standard
    // error.
    testing::internal::CaptureStderr();
    run.updated = 1;
    for (size_t at = 0; at < data.size() && run.updated == 1; at += piece)
    {
        const auto length = static_cast<uint32_t>(std::min(piece, data.size() - at));
        // Starts at 99 so that a call which does not set the count spoils the total and is
        // noticed.
        uint32_t produced = 99;
        run.updated = cipher.update(reinterpret_cast<const uint8_t*>(data.data() + at), length,
            static_cast<uint32_t>(out.size() - total), out.data() + total, &produced);
        total += produced;
    }
    uint32_t produced = 99;
    run.finalized = cipher.finalize(static_cast<uint32_t>(out.size() - total), out.data() + total, &produced);
    // A failed finalize must still report 0 bytes, otherwise the total would include output that
    // was never written.
    if (run.finalized == 0)
    {
        EXPECT_EQ(0u, produced);
    }
    total += produced;
    run.standardError = testing::internal::GetCapturedStderr();
    run.output.assign(reinterpret_cast<const char*>(out.data()), total);
    return run;
}

// Takes a complete JSON value, quotes included. It asks for no padding on purpose, as the tests
// expect padding all the same.
std::string specFor(const std::string& passphraseJson)
{
    return R"({"passphrase":)" + passphraseJson + R"(,"padding":false})";
}

std::string lastErrorOf(HexSecurity& cipher)
{
    // Starts out non-empty, so an empty result proves that getLastError wrote the terminator.
    char buffer[100] = "x";
    cipher.getLastError(buffer, sizeof buffer);
    return buffer;
}

} // namespace

TEST(LegacyCipherTest, MatchesOpensslUnderPythonsKeyDerivation)
{
    struct Case
    {
        std::string passphrase;
        std::string json;
    };
    // "padding" is ignored: PKCS #5 padding is always on.
    const std::vector<Case> cases = {
        {"Secret-42", R"("Secret-42")"},
        {"", R"("")"},
        {"quote \" back \\ \xC3\xBC", R"("quote \" back \\ \u00fc")"},
    };
    for (const Case& c : cases)
    {
        // Covers no data, exactly one block and a partial last block.
        for (const std::string& plain : {std::string(), std::string("8 bytes!"), std::string(1000, 'Q') + "tail"})
        {
            SCOPED_TRACE(c.json + " / " + std::to_string(plain.size()));
            const auto keyIv = pythonKeyAndIv(c.passphrase);
            const auto cipher = legacyCipher();
            uint16_t blockSize = 0;
            ASSERT_EQ(1, cipher->init(kEncipher, specFor(c.json).c_str(), &blockSize));
            EXPECT_EQ(8, blockSize);
            const CipherRun enciphered = transform(*cipher, plain);
            ASSERT_EQ(1, enciphered.finalized);
            EXPECT_EQ(toHex(openssl("-e", keyIv, plain)), toHex(enciphered.output));
            // Padding always adds between 1 and 8 bytes: 0 bytes become 8, 8 become 16, and 1004
            // become 1008.
            EXPECT_EQ((plain.size() / 8 + 1) * 8, enciphered.output.size());

            ASSERT_EQ(1, cipher->init(kDecipher, specFor(c.json).c_str(), &blockSize));
            // Deciphers in pieces of another size than the enciphering used, as the split must not
            // affect the result.
            const CipherRun deciphered = transform(*cipher, enciphered.output, 3);
            ASSERT_EQ(1, deciphered.finalized);
            EXPECT_EQ(plain, deciphered.output);
            EXPECT_EQ("", deciphered.standardError);
        }
    }
}

TEST(LegacyCipherTest, NoBytesGiveOneBlockOfPadding)
{
    const auto cipher = legacyCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, R"({"passphrase":"p"})", &blockSize));
    const CipherRun run = transform(*cipher, "");
    ASSERT_EQ(8u, run.output.size());
    // With -nopad openssl leaves the padding in place, so its bytes can be compared: eight times
    // the value 8.
    EXPECT_EQ(std::string(8, '\x08'), openssl("-d", pythonKeyAndIv("p"), run.output, "-nopad"));
}

TEST(LegacyCipherTest, LibraryFailuresGoToStandardErrorOnly)
{
    const auto cipher = legacyCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kDecipher, R"({"passphrase":"p"})", &blockSize));
    // One block and 4 bytes over: update accepts them, and only finalize finds the incomplete
    // block. Unlike the AES cipher, this one prints the library's text to standard error and
    // leaves getLastError empty.
    const CipherRun twelve = transform(*cipher, std::string(12, 'x'));
    EXPECT_EQ(1, twelve.updated);
    EXPECT_EQ(0, twelve.finalized);
    EXPECT_EQ("StreamTransformationFilter: ciphertext length is not a multiple of block size\n", twelve.standardError);
    EXPECT_EQ("", lastErrorOf(*cipher));

    // A wrong passphrase fails at the padding check, or by chance yields other bytes.
    ASSERT_EQ(1, cipher->init(kEncipher, R"({"passphrase":"right"})", &blockSize));
    const std::string enciphered = transform(*cipher, "the plain text").output;
    ASSERT_EQ(1, cipher->init(kDecipher, R"({"passphrase":"wrong"})", &blockSize));
    const CipherRun wrong = transform(*cipher, enciphered);
    // A garbled last block that happens to end in the byte 01 already counts as padded, so both
    // outcomes have to be accepted.
    if (wrong.finalized == 0)
    {
        EXPECT_EQ("StreamTransformationFilter: invalid PKCS #7 block padding found\n", wrong.standardError);
    }
    else
    {
        EXPECT_NE("the plain text", wrong.output);
    }
    EXPECT_EQ("", lastErrorOf(*cipher));
}

TEST(LegacyCipherTest, RefusedSpecifications)
{
    struct Case
    {
        const char* specification;
        const char* standardOutput;
    };
    // Text that does not parse is announced on standard output. JSON that parses but holds no
    // passphrase string is refused silently, and here that includes an array, which the AES cipher
    // reports as a parsing failure.
    const Case cases[] = {
        {"{", "\nParsing of specifications failed.\n"},
        {"", "\nParsing of specifications failed.\n"},
        {R"({"passphrase":"p"} x)", "\nParsing of specifications failed.\n"},
        {R"({"passphrase":1234})", ""},
        {R"({"padding":true})", ""},
        {"[]", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.specification);
        const auto cipher = legacyCipher();
        uint16_t blockSize = 77;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, cipher->init(kEncipher, c.specification, &blockSize));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.standardOutput, testing::internal::GetCapturedStdout());
        // A refused init must leave the caller's block size alone.
        EXPECT_EQ(77, blockSize);
        EXPECT_EQ("", lastErrorOf(*cipher));
        uint8_t out[16];
        uint32_t length = 5;
        EXPECT_EQ(0, cipher->update(out, 4, sizeof out, out, &length)) << "no cipher before a successful init";
        // Unlike the object returned for an unknown name, which leaves the count untouched, this
        // cipher sets it to 0.
        EXPECT_EQ(0u, length);
    }
}

// Follows 16 deciphered bytes through buffers that are too small: update has room for none, the
// first finalize hands out 10, the second the remaining 6. A further finalize still succeeds with
// 0 bytes, so callers can repeat it until nothing comes.
TEST(LegacyCipherTest, AnyModeButZeroDeciphersAndASecondFinalizeOnlyHandsOutTheRest)
{
    const auto cipher = legacyCipher();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, R"({"passphrase":"m"})", &blockSize));
    const std::string enciphered = transform(*cipher, "sixteen bytes!!!").output;
    // Sixteen bytes fill two blocks exactly, so the padding takes a third.
    ASSERT_EQ(24u, enciphered.size());

    ASSERT_EQ(1, cipher->init(2, R"({"passphrase":"m"})", &blockSize));
    uint8_t out[32];
    uint32_t produced = 99;
    ASSERT_EQ(1, cipher->update(reinterpret_cast<const uint8_t*>(enciphered.data()), 24, 0, out, &produced));
    EXPECT_EQ(0u, produced) << "no room: the output stays inside";
    ASSERT_EQ(1, cipher->finalize(10, out, &produced));
    ASSERT_EQ(10u, produced);
    uint32_t rest = 0;
    ASSERT_EQ(1, cipher->finalize(sizeof out - 10, out + 10, &rest));
    EXPECT_EQ(6u, rest);
    EXPECT_EQ("sixteen bytes!!!", std::string(reinterpret_cast<const char*>(out), 16));
    ASSERT_EQ(1, cipher->finalize(sizeof out, out, &rest));
    EXPECT_EQ(0u, rest);
}

}  // namespace legacy_cipher_cases
