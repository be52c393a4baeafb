/*
 * Exercises the aes2 protection of raz containers from both sides: what the writer puts in the
 * file and what the reader accepts. A typical test writes package.raz in its own temporary
 * directory, takes the text apart with a regular expression, changes an attribute or the Base64
 * text, and reads the result back through a new SynchronizedRazIo. Expected values come from
 * outside the tested code where that is practical: Python and the openssl tool recompute key, tag,
 * checksum and plain text, and stored digests pin whole files. The steps of a test share that one
 * path, so an edited text must be on disk before the read that judges it.
 */
#include "hex/RazAes2.h"
#include "hex/RazContainerWrite.h"
#include "hex/RazEncoding.h"
#include "hex/RazXml.h"
#include "hex/SynchronizedRazIo.h"
#include "utils/Base64.h"

#include "HexTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <regex>
#include <sstream>

using hextest::readFile;
using hextest::replaceOnce;
using hextest::runCommand;
using hextest::runPython;
using hextest::TemporaryDirectory;
using hextest::writeFile;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace raz_aes2_cases {

namespace {

constexpr uint32_t kTimeoutMs = 1000;
// The Python script in WrittenContainerMatchesArgon2HmacAndOpenssl spells this passphrase out
// again with its own escapes, so the two must change together. If they differ, Python derives
// another key and the comparison of tag and plain text breaks down.
const std::string kPassphrase = "correct horse \"battery\" staple";

// The attributes and text of an aes2 container as written, in the order the format fixes.
struct Aes2Container
{
    std::string checksum;
    std::string salt;
    std::string iterations;
    std::string memory;
    std::string parallelism;
    std::string mac;
    std::string base64;
};

// Matches the whole text, line ends and attribute order included, so any change of layout shows up
// here. A mismatch records a failure and gives an empty struct; tests that go on to use the fields
// therefore assert that mac is not empty first.
Aes2Container parseWritten(const std::string& text)
{
    const std::regex layout("^<\\?xml version=\"1\\.0\" encoding=\"utf-8\"\\?>\n<file version=\"1\\.0\" type=\"csed\">\n"
                            "\t<data protection=\"aes2\" checksum=\"([0-9a-f]+)\" kdf=\"Argon2id\" salt=\"([0-9A-F]+)\" "
                            "iterations=\"([0-9]+)\" memory=\"([0-9]+)\" parallelism=\"([0-9]+)\" mac=\"([0-9A-F]+)\">"
                            "([A-Za-z0-9+/=]+)</data>\n</file>\n\n$");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match, layout)) << text;
    // A function that returns a value cannot use ASSERT_TRUE, so the check above lets execution
    // continue and this return keeps the empty match from being indexed.
    if (match.empty())
        return {};
    // The capture groups fill the struct by position. A new attribute needs a group in the
    // expression and a member at the same place in Aes2Container.
    return {match[1], match[2], match[3], match[4], match[5], match[6], match[7]};
}

struct ReadResult
{
    bool ok = false;
    SynchronizedRazIo::IoError_t code = SynchronizedRazIo::IoOk;
    std::string error;
    std::string payload;
};

ReadResult readContainer(const boost::filesystem::path& path, const std::string& passphrase)
{
    // A new object for each read matters because a successful call leaves lastError as it was;
    // with a shared object, the text of an earlier failure could be taken for that of this read.
    SynchronizedRazIo io(path);
    ReadResult result;
    // The -1 replaces the IoOk default, so a read that never stores a code cannot satisfy a test
    // that expects IoOk.
    result.code = static_cast<SynchronizedRazIo::IoError_t>(-1);
    result.ok = io.read(result.payload, passphrase, "", kTimeoutMs, &result.code);
    result.error = io.lastError;
    return result;
}

class RazAes2Test : public testing::Test
{
protected:
    boost::filesystem::path package() const { return directory / "package.raz"; }

    // Writes once per test with the given work parameters.
    std::string writeProtected(const std::string& payload, const SynchronizedRazIo::ProtectionSpec& spec = {})
    {
        // Leaving out the spec gives a value-initialized one, for which the writer picks its
        // defaults of 6 passes, 8192 KiB and a parallelism of 1. The test goes on after a failed
        // write, and the returned text is then whatever the path holds.
        SynchronizedRazIo io(package());
        auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
        EXPECT_TRUE(io.write(payload, kPassphrase, "", kTimeoutMs, &code, spec)) << io.lastError;
        EXPECT_EQ(SynchronizedRazIo::IoOk, code);
        return readFile(package());
    }

    TemporaryDirectory directory;
};

} // namespace

// Each header field is its length, a colon and its text, with nothing between fields. The tail
// "4:81921:1" is thus "4:8192" for the memory followed by "1:1" for the parallelism; the lengths
// are what keep neighbouring fields apart. The salt counts as 32 characters of upper-case
// hexadecimal, not 16 bytes, and a checksum of zero becomes "1:0" because leading zeros are
// dropped.
TEST(RazAes2HeaderTest, ExampleHeaderIsByteExact)
{
    Aes2Params params;
    params.kdf = "Argon2id";
    for (uint8_t i = 0; i < 16; ++i)
        params.salt.push_back(i);
    params.iterations = 6;
    params.memory = 8192;
    params.parallelism = 1;
    EXPECT_EQ("4:aes28:Argon2id32:000102030405060708090A0B0C0D0E0F1:64:81921:18:1a2b3c4d",
        aes2MacHeader("aes2", params, 0x1a2b3c4d));
    EXPECT_EQ("4:aes28:Argon2id32:000102030405060708090A0B0C0D0E0F1:64:81921:11:0", aes2MacHeader("aes2", params, 0));
}

TEST_F(RazAes2Test, WrittenContainerMatchesArgon2HmacAndOpenssl)
{
    struct Case
    {
        SynchronizedRazIo::ProtectionSpec spec;
        const char* iterations;
        const char* memory;
        const char* parallelism;
    };
    // Zero and negative work parameters both mean the default, taken for each field separately.
    // The first two rows therefore expect the same 6, 8192 and 1, while the third is written as
    // given.
    const std::vector<Case> cases = {
        {{}, "6", "8192", "1"},
        {{-1, 0, -5}, "6", "8192", "1"},
        {{2, 1024, 2}, "2", "1024", "2"},
    };
    std::string payload;
    // The step of 13 is odd, so 1000 bytes pass through all 256 byte values, zero included, and
    // text-only handling of the payload would show.
    for (int i = 0; i < 1000; ++i)
        payload += static_cast<char>(i * 13 + 1);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.iterations);
        const Aes2Container written = parseWritten(writeProtected(payload, c.spec));
        ASSERT_FALSE(written.mac.empty());
        // Two digits stand for one byte: 32 digits are a 16-byte salt, and the 64 digits of the
        // mac are a 32-byte HMAC-SHA256 tag.
        EXPECT_EQ(32u, written.salt.size());
        EXPECT_EQ(c.iterations, written.iterations);
        EXPECT_EQ(c.memory, written.memory);
        EXPECT_EQ(c.parallelism, written.parallelism);
        EXPECT_EQ(64u, written.mac.size());

        // Argon2id (version 19) from python3-argon2 recomputes the 80 bytes; they decipher the payload with
        // OpenSSL and key the HMAC-SHA256 tag over the header and the Base64 text.
        writeFile(directory / "data.b64", written.base64);
        // The derived bytes are split as 0 to 31 for the AES-256 key, 32 to 47 for the IV and 48
        // to 79 for the HMAC key. The checksum is taken over the enciphered bytes after Base64
        // decoding, whereas the tag covers the header and the Base64 characters themselves. The
        // script must build the same seven header fields in the same order as aes2MacHeader, or
        // the tags cannot agree.
        const std::string oracle = runPython(
            "import argon2.low_level as a, base64, hashlib, hmac, subprocess, sys, zlib\n"
            "pw = b'" + std::string("correct horse \\\"battery\\\" staple") + "'\n"
            "salt = bytes.fromhex('" + written.salt + "')\n"
            "m = a.hash_secret_raw(secret=pw, salt=salt, time_cost=" + written.iterations + ", memory_cost="
            + written.memory + ", parallelism=" + written.parallelism + ", hash_len=80, type=a.Type.ID, version=19)\n"
            "text = open('" + (directory / "data.b64").string() + "').read()\n"
            "enciphered = base64.b64decode(text)\n"
            "plain = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', m[:32].hex(), '-iv', m[32:48].hex()],"
            " input=enciphered, capture_output=True, check=True).stdout\n"
            "checksum = format(zlib.adler32(enciphered), 'x')\n"
            "fields = ['aes2', 'Argon2id', salt.hex().upper(), '" + written.iterations + "', '" + written.memory
            + "', '" + written.parallelism + "', checksum]\n"
            "header = ''.join('%d:%s' % (len(f), f) for f in fields)\n"
            "tag = hmac.new(m[48:80], (header + text).encode(), hashlib.sha256).hexdigest().upper()\n"
            "sys.stdout.write(checksum + ' ' + tag + ' ' + plain.hex())\n");
        std::istringstream fields(oracle);
        std::string checksum, tag, plainHex;
        // The script separates its three results with spaces, so plain extraction splits them.
        // This relies on the payload not being empty, since an empty plain text would leave no
        // third field.
        fields >> checksum >> tag >> plainHex;
        EXPECT_EQ(written.checksum, checksum);
        EXPECT_EQ(written.mac, tag);
        EXPECT_EQ(hextest::toHex(payload), boost::algorithm::to_upper_copy(plainHex));

        const ReadResult result = readContainer(package(), kPassphrase);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(payload, result.payload);

        SynchronizedRazIo io(package());
        std::string method;
        // No passphrase is needed to learn the method, and the code pointer may be null.
        ASSERT_TRUE(io.getProtection(method, nullptr)) << io.lastError;
        EXPECT_EQ("aes2", method);
    }
}

// The bytes the writer makes of fixed inputs, salt and signing key included, as the SHA-256 of the file (kept
// from the writer that framed the whole text before writing it): how the file gets written may change, its
// bytes may not. Payloads of one and of several slices of the writer, protected or not, signed or not.
TEST_F(RazAes2Test, FixedInputsGiveTheSameBytes)
{
    // A test key (PKCS #8 DER in Base64): Ed25519 signs deterministically.
    const std::string signingKey = "MC4CAQAwBQYDK2VwBCIEIK20IZxEN+e2WkRtowtJJCT85vSSq8I8s6X1DIVz18Do";
    // The parameters go straight to writeContainerFile, salt included, because
    // SynchronizedRazIo::write draws a new salt each time and its files could not be compared with
    // a stored digest.
    Aes2Params params;
    params.kdf = kAes2Kdf;
    for (uint8_t i = 0; i < kAes2SaltBytesWritten; ++i)
        params.salt.push_back(static_cast<uint8_t>(0xA0 + i));
    params.iterations = kAes2DefaultIterations;
    params.memory = kAes2DefaultMemory;
    params.parallelism = kAes2DefaultParallelism;
    struct Case
    {
        size_t payloadBytes;
        bool protect;
        bool sign;
        const char* sha256;
    };
    // These digests also depend on the default work parameters, the salt pattern, the passphrase
    // and the payload formula below. Changing one of those changes the protected rows even when
    // the writer itself is untouched.
    const std::vector<Case> cases = {
        {1000, true, false, "3f4f40777cddd7e96af217df1114cee1cd69921fe542cfcbe8eaaabd022e8ae7"},
        {100000, true, false, "d5021ff6cd754a5239718183d1e6272b5d62487cab6135f3b27048b3886f9fc5"},
        {100000, true, true, "cccf702e765e6f854dd01dc07f08ff34d4bdd002a1f6a7f078cdf0342a11d11a"},
        {100000, false, true, "85a4884032b98c4039631df338d8a1dc49c82d0b1a9588ca60e754cbce15225f"},
        {100000, false, false, "ce85fd60d93f5180eb96e929807edf1f975d6436fe2d4d062dc30a8e049f56e1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.payloadBytes) + (c.protect ? " protected" : "") + (c.sign ? " signed" : ""));
        std::string payload;
        // The i / 251 term shifts the pattern by one every 251 bytes, so the payload does not
        // simply repeat after 256 bytes and slices written in the wrong order or twice would alter
        // the digest.
        for (size_t i = 0; i < c.payloadBytes; ++i)
            payload += static_cast<char>(i * 13 + i / 251 + 1);
        ContainerWriteOutcome outcome;
        // An unprotected case passes a null parameter pointer together with an empty passphrase,
        // and an unsigned one passes an empty signing key.
        ASSERT_TRUE(writeContainerFile(package(), payload, c.protect ? kPassphrase : "", c.protect ? &params : nullptr,
            c.sign ? signingKey : "", kTimeoutMs, outcome))
            << outcome.error;
        // Reading from standard input keeps the path out of what sha256sum prints; cut then keeps
        // the 64 digits and tr drops the line end, leaving a string that compares directly.
        EXPECT_EQ(c.sha256, runCommand("sha256sum < '" + package().string() + "' | cut -c1-64 | tr -d '\\n'"));
        const ReadResult back = readContainer(package(), c.protect ? kPassphrase : "");
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_EQ(payload, back.payload);
    }
}

// With passphrase and work parameters equal, the salt is the one input that makes two derivations
// differ. A repeated salt would give the same key and IV, and the same payload would then encipher
// to the same bytes.
TEST_F(RazAes2Test, EachWriteUsesAFreshSalt)
{
    const std::string first = parseWritten(writeProtected("same payload")).salt;
    const std::string second = parseWritten(writeProtected("same payload")).salt;
    EXPECT_NE(first, second);
}

// A wrong passphrase and a modified file lead to one code and one message, since both appear as a
// tag that does not match. The second half shows which rewritings of the text the tag tolerates.
TEST_F(RazAes2Test, WrongPassphraseOrAnyChangeIsCode12)
{
    const std::string payload = "protected payload that is longer than one block";
    const std::string text = writeProtected(payload);
    const Aes2Container written = parseWritten(text);
    ASSERT_FALSE(written.mac.empty());

    // Turns 0 into 1 and anything else into 0, so the digit differs for certain and stays
    // hexadecimal. The edited attribute still parses, and the read gets as far as the tag instead
    // of stopping with a format error.
    const auto flipHexDigit = [](char c) { return c == '0' ? '1' : '0'; };
    std::string changedChecksum = written.checksum;
    changedChecksum[0] = flipHexDigit(changedChecksum[0]);
    std::string changedSalt = written.salt;
    changedSalt[5] = flipHexDigit(changedSalt[5]);
    std::string changedBase64 = written.base64;
    // Both letters belong to the Base64 alphabet, so the text still decodes to the same number of
    // bytes, with the third one changed.
    changedBase64[3] = changedBase64[3] == 'A' ? 'B' : 'A';

    // The edited work parameters remain inside the reader's limits, for example 8200 KiB in 6
    // passes is 49200 KiB-passes against a limit of 196608. Values outside them would be refused
    // as format errors before the tag is compared. The re-wrapped variant decodes to the very same
    // bytes and still fails, because the tag covers the Base64 characters as stored.
    const std::vector<std::pair<std::string, std::string>> variants = {
        {"wrong passphrase", text},
        {"checksum", replaceOnce(text, "checksum=\"" + written.checksum, "checksum=\"" + changedChecksum)},
        {"salt", replaceOnce(text, written.salt, changedSalt)},
        {"iterations", replaceOnce(text, "iterations=\"6\"", "iterations=\"5\"")},
        {"memory", replaceOnce(text, "memory=\"8192\"", "memory=\"8200\"")},
        {"parallelism", replaceOnce(text, "parallelism=\"1\"", "parallelism=\"2\"")},
        {"Base64 text", replaceOnce(text, written.base64, changedBase64)},
        {"Base64 re-wrapped", replaceOnce(text, written.base64, written.base64.substr(0, 10) + "\n" + written.base64.substr(10))},
    };
    for (const auto& [name, changed] : variants)
    {
        SCOPED_TRACE(name);
        writeFile(package(), changed);
        // The first variant leaves the file as written and changes the passphrase instead. It is
        // picked by its name, so that string has to match the one in the table.
        const ReadResult result = readContainer(package(), name == "wrong passphrase" ? "Correct horse" : kPassphrase);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(SynchronizedRazIo::IoWrongPassphrase, result.code);
        EXPECT_EQ("The passphrase is wrong or the file has been modified.", result.error);
        EXPECT_EQ("", result.payload);
    }

    // The loop leaves its last variant on disk, so the intact text is written back; otherwise the
    // empty passphrase would not be what makes this read fail.
    writeFile(package(), text);
    const ReadResult empty = readContainer(package(), "");
    EXPECT_EQ(SynchronizedRazIo::IoWrongPassphrase, empty.code);

    // Hexadecimal texts in lower case and with white space are the same bytes.
    std::string lowerSalt = boost::algorithm::to_lower_copy(written.salt);
    // The header is built from the salt's bytes, written again as upper-case digits, not from the
    // attribute as stored. Case and white space in the attribute thus leave the tag unchanged,
    // unlike a line break in the Base64 text.
    lowerSalt.insert(8, " \n\t");
    const std::string lowerMac = " " + boost::algorithm::to_lower_copy(written.mac) + " ";
    writeFile(package(), replaceOnce(replaceOnce(text, written.salt, lowerSalt), written.mac, lowerMac));
    const ReadResult relaxed = readContainer(package(), kPassphrase);
    ASSERT_TRUE(relaxed.ok) << relaxed.error;
    EXPECT_EQ(payload, relaxed.payload);
}

TEST_F(RazAes2Test, WriterRefusesWorkParametersOutsideTheLimits)
{
    // This content stands in for an existing package. Reading it back after each refused write
    // shows that the parameters are judged before the file is touched.
    writeFile(package(), "previous package");
    struct Case
    {
        SynchronizedRazIo::ProtectionSpec spec;
        std::string error;
    };
    // A zero takes the default, so {0, 512, 0} asks for 6 passes over 512 KiB. The third row gives
    // 6 * 65536 = 393216 KiB-passes, twice the limit of 196608, although passes and memory are
    // each within their own range. The 1024 KiB floor is worded as a rule for writing; the
    // reader's messages name 1 to 65536 KiB.
    const std::vector<Case> cases = {
        {{0, 512, 0}, "A container is not written with a derivation over 512 KiB of memory, below the 1024 KiB floor."},
        {{40, 0, 0}, "Unable to derive the container key. A derivation of 40 passes is outside 1 to 32."},
        {{6, 65536, 0}, "Unable to derive the container key. A derivation over 65536 KiB of memory in 6 passes is "
                        "beyond the 196608 KiB-passes a reader performs."},
        {{1, 1024, 5}, "Unable to derive the container key. A parallelism of 5 is outside 1 to 4."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.error);
        SynchronizedRazIo io(package());
        auto code = SynchronizedRazIo::IoOk;
        EXPECT_FALSE(io.write("payload", kPassphrase, "", kTimeoutMs, &code, c.spec));
        EXPECT_EQ(SynchronizedRazIo::IoProtectError, code);
        EXPECT_EQ(c.error, io.lastError);
        EXPECT_EQ("previous package", readFile(package()));
    }
}

// Each case makes one change to a good container. The format code, instead of the wrong-passphrase
// one, shows that the attribute is judged before the tag, and getProtection reports the same text
// without being given a passphrase.
TEST_F(RazAes2Test, StoredAttributesAreCheckedBeforeAnyDerivation)
{
    const std::string text = writeProtected("payload");
    const Aes2Container written = parseWritten(text);
    ASSERT_FALSE(written.mac.empty());
    const std::string longKdf(40, 'k');
    // Lengths are counted in bytes: 14 salt digits are 7 bytes, four salts and "00" are 4 * 16 + 1
    // = 65, and 62 mac digits are 31. A value beyond 32 bits, such as 2147483648, is not a number,
    // while -8 is one and fails on its range. With 33 passes over 8192 KiB the product is too
    // large as well, but the pass count is reported, so it is checked first. Four lanes of 8 KiB
    // need 32 KiB, hence the refusal of 16.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {replaceOnce(text, written.salt, written.salt.substr(0, 14)), "A salt of 7 bytes is outside 8 to 64."},
        {replaceOnce(text, written.salt, written.salt + written.salt + written.salt + written.salt + "00"),
            "A salt of 65 bytes is outside 8 to 64."},
        {replaceOnce(text, written.mac, written.mac.substr(0, 62)), "The mac attribute holds 31 bytes, not 32."},
        {replaceOnce(text, "iterations=\"6\"", "iterations=\"6x\""), "The iterations attribute is not a number."},
        {replaceOnce(text, "iterations=\"6\"", "iterations=\"\""), "The iterations attribute is not a number."},
        {replaceOnce(text, "iterations=\"6\"", "iterations=\" 6\""), "The iterations attribute is not a number."},
        {replaceOnce(text, "memory=\"8192\"", "memory=\"2147483648\""), "The memory attribute is not a number."},
        {replaceOnce(text, "parallelism=\"1\"", "parallelism=\"+\""), "The parallelism attribute is not a number."},
        {replaceOnce(text, "kdf=\"Argon2id\"", "kdf=\"scrypt\""), "Key derivation scrypt is not one this build performs."},
        {replaceOnce(text, "kdf=\"Argon2id\"", "kdf=\"" + longKdf + "\""),
            "Key derivation " + longKdf.substr(0, 32) + "... is not one this build performs."},
        {replaceOnce(text, "kdf=\"Argon2id\" ", ""), "Missing kdf attribute."},
        {replaceOnce(text, "memory=\"8192\" ", ""), "Missing memory attribute."},
        {replaceOnce(text, "iterations=\"6\" memory=\"8192\"", "iterations=\"6\" memory=\"65536\""),
            "A derivation over 65536 KiB of memory in 6 passes is beyond the 196608 KiB-passes a reader performs."},
        {replaceOnce(text, "iterations=\"6\" memory=\"8192\"", "iterations=\"33\" memory=\"8192\""),
            "A derivation of 33 passes is outside 1 to 32."},
        {replaceOnce(text, "memory=\"8192\" parallelism=\"1\"", "memory=\"16\" parallelism=\"4\""),
            "A derivation over 16 KiB of memory at a parallelism of 4 is below the 8 KiB each lane takes."},
        {replaceOnce(text, "memory=\"8192\"", "memory=\"-8\""), "A derivation over -8 KiB of memory is outside 1 to 65536."},
    };
    for (const auto& [changed, error] : cases)
    {
        SCOPED_TRACE(error);
        writeFile(package(), changed);
        const ReadResult result = readContainer(package(), kPassphrase);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(SynchronizedRazIo::IoFormatError, result.code);
        EXPECT_EQ(error, result.error);

        SynchronizedRazIo io(package());
        std::string method = "unchanged";
        auto code = SynchronizedRazIo::IoOk;
        EXPECT_FALSE(io.getProtection(method, &code));
        EXPECT_EQ(SynchronizedRazIo::IoFormatError, code);
        EXPECT_EQ(error, io.lastError);
    }

    writeFile(package(), replaceOnce(text, written.salt, "XYZ"));
    const ReadResult badHex = readContainer(package(), kPassphrase);
    EXPECT_EQ(SynchronizedRazIo::IoFormatError, badHex.code);
    // Only the start of the message is compared; what follows it is the detail of the failed
    // hexadecimal conversion.
    EXPECT_THAT(badHex.error, testing::StartsWith("Invalid salt or mac attribute. "));
}

TEST(RazAes2ParamsTest, IntegerAttributesTakeASignAndDigitsOnly)
{
    // The accepted values reach both ends of a 32-bit integer. The lowest is spelled -2147483647 -
    // 1 because 2147483648 does not fit an int, so a minus sign before it would not give an int
    // literal.
    const std::vector<std::pair<std::string, int>> good = {{"+6", 6}, {"-0", 0}, {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1}, {"007", 7}};
    const std::vector<std::string> bad = {"", "+", "-", "6 ", "0x10", "1e3", "2147483648", "-2147483649", "+-1", "--1"};
    for (const auto& [text, value] : good)
    {
        ContainerXml xml;
        std::string error;
        ASSERT_TRUE(xml.parse("<data n=\"" + text + "\"/>", error));
        int32_t parsed = 0;
        EXPECT_TRUE(readIntDataAttribute(*xml.root(), "n", parsed, error)) << text;
        EXPECT_EQ(value, parsed) << text;
    }
    for (const std::string& text : bad)
    {
        ContainerXml xml;
        std::string error;
        // The parse has to succeed so that the failure checked below is that of the number and not
        // of the XML around it.
        ASSERT_TRUE(xml.parse("<data n=\"" + text + "\"/>", error));
        int32_t parsed = 0;
        EXPECT_FALSE(readIntDataAttribute(*xml.root(), "n", parsed, error)) << text;
        EXPECT_EQ("The n attribute is not a number.", error);
    }
}

// The payload's own buffer is enciphered, encoded and wrapped in place, and the read deciphers over the
// file's buffer: sizes around the cipher's block and its 64 KiB slices, with the buffer sized by
// textCapacityFor and without room, read back whole, the checksum over the stored ciphertext.
TEST_F(RazAes2Test, PayloadsOfEverySizeRoundTripInPlace)
{
    // One pass over 1024 KiB is the least work the writer accepts. The loops below make 18 writes
    // and 18 reads, each with a derivation of its own, so the default parameters would slow the
    // test considerably.
    const SynchronizedRazIo::ProtectionSpec cheap{1, 1024, 1};
    for (const size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{65535},
             size_t{65536}, size_t{65537}, size_t{200003}})
    {
        for (const bool reserved : {false, true})
        {
            SCOPED_TRACE(testing::Message() << size << (reserved ? " reserved" : " unreserved"));
            std::string payload;
            if (reserved)
                payload.reserve(SynchronizedRazIo::textCapacityFor(size));
            for (size_t i = 0; i < size; ++i)
                payload += static_cast<char>((i * 7 + i / 251) & 0xFF);
            // The payload is moved into write, which may reuse its buffer, so the comparison needs
            // a copy made beforehand.
            const std::string expected = payload;

            SynchronizedRazIo io(package());
            auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
            ASSERT_TRUE(io.write(std::move(payload), kPassphrase, "", kTimeoutMs, &code, cheap)) << io.lastError;
            const std::string text = readFile(package());
            // The data text starts after the first '>' that follows "<data "; searching from the
            // start of the file would stop at the XML declaration instead.
            const size_t start = text.find('>', text.find("<data ")) + 1;
            const size_t end = text.find("</data>");
            ASSERT_LT(start, end);
            std::string enciphered;
            ASSERT_TRUE(decodeBase64(std::string_view(text).substr(start, end - start), enciphered));
            // Padding adds between 1 and 16 bytes, so a whole number of blocks still gains another
            // one: 0 and 15 bytes give 16, 16 gives 32, and 65536 gives 65552.
            EXPECT_EQ(expected.size() / 16 * 16 + 16, enciphered.size());
            EXPECT_NE(std::string::npos, text.find("checksum=\"" + checksumText(adler32(enciphered)) + "\""));

            const ReadResult result = readContainer(package(), kPassphrase);
            ASSERT_TRUE(result.ok) << result.error;
            EXPECT_EQ(expected, result.payload);
        }
    }
}

}  // namespace raz_aes2_cases
