/*
 * Checks the container format around the payload: the exact text the writer produces, the variants
 * the reader tolerates, the code and message for each kind of bad file, and the older protection
 * methods. Most tests put a container together by hand, with checksum and Base64 computed by
 * Python and coreutils, write it to the fixture's package.raz and read it through readContainer.
 * The tests for the older methods let openssl encipher the payload, so the reader is compared with
 * an independent implementation. The last tests leave files aside and call the passphrase cipher
 * helpers and the Base64 functions directly, including decoding and encoding within one buffer.
 */
#include "hex/SynchronizedRazIo.h"
#include "hex/RazEncoding.h"
#include "utils/Base64.h"

#include "HexTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <regex>

using hextest::readFile;
using hextest::runCommand;
using hextest::runPython;
using hextest::TemporaryDirectory;
using hextest::toHex;
using hextest::writeFile;
using testing::HasSubstr;

namespace {

constexpr uint32_t kTimeoutMs = 1000;

struct ReadResult
{
    bool ok = false;
    SynchronizedRazIo::IoError_t code = SynchronizedRazIo::IoOk;
    std::string error;
    std::string payload;
};

// Captures standard error during the read, because a failing read also prints its message there,
// and throws the captured text away. GoogleTest allows one capture at a time, so a caller must not
// have one running; a test that wants to see the output calls read itself.
ReadResult readContainer(const boost::filesystem::path& path, const std::string& passphrase = "",
    const std::string& publicKey = "")
{
    SynchronizedRazIo io(path);
    ReadResult result;
    result.code = static_cast<SynchronizedRazIo::IoError_t>(-1);
    testing::internal::CaptureStderr();
    result.ok = io.read(result.payload, passphrase, publicKey, kTimeoutMs, &result.code);
    testing::internal::GetCapturedStderr();
    result.error = io.lastError;
    return result;
}

std::string pythonAdler32Hex(const std::string& bytes)
{
    // The bytes travel as hexadecimal digits, so quotes, line ends and zero bytes cannot disturb
    // the script. The 'x' format gives lower case without leading zeros, which is also how the
    // writer prints a checksum.
    return runPython("import zlib\nprint(format(zlib.adler32(bytes.fromhex('" + toHex(bytes) + "')), 'x'), end='')\n");
}

std::string base64Of(const std::string& bytes)
{
    TemporaryDirectory directory;
    // Passing the bytes through a file keeps them out of the shell command. The -w0 option then
    // turns off line wrapping and the final line end, so the output can go straight between two
    // tags.
    writeFile(directory / "in", bytes);
    return runCommand("base64 -w0 '" + (directory / "in").string() + "'");
}

// An unprotected 1.0 container around `payload`, made by hand.
std::string plainContainer(const std::string& payload, const std::string& dataAttributes = "")
{
    // With no extra attributes this is character for character what the writer produces for an
    // unprotected payload. Extra attributes are pasted in as they are and need a leading space.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<file version=\"1.0\" type=\"csed\">\n\t<data protection=\"none\" "
           "checksum=\""
        + pythonAdler32Hex(payload) + "\"" + dataAttributes + ">" + base64Of(payload) + "</data>\n</file>\n\n";
}

// A pre-1.0 container with its metadata as elements.
std::string olderContainer(const std::string& protectedText, const std::string& checksum, const std::string& data)
{
    // The file element has no version attribute, which is what makes the reader look for the
    // metadata in elements. The arguments are inserted without escaping, so they must not contain
    // markup characters.
    return "<?xml version=\"1.0\"?>\n<file>\n\t<doc-type>csed</doc-type>\n\t<protocol>0</protocol>\n\t<protected>"
        + protectedText + "</protected>\n\t<checksum>" + checksum + "</checksum>\n\t<data>" + data
        + "</data>\n</file>\n";
}

class RazContainerTest : public testing::Test
{
protected:
    boost::filesystem::path package() const { return directory / "package.raz"; }

    TemporaryDirectory directory;
};

} // namespace

TEST_F(RazContainerTest, UnprotectedRoundTripHasTheExactLayout)
{
    // The loop adds all 256 byte values, so Base64 text and checksum cover binary data. The 303
    // bytes form 101 whole groups of three, which gives 404 characters and no padding.
    std::string payload = "ELF";
    for (int i = 0; i < 300; ++i)
        payload += static_cast<char>(i * 7);
    SynchronizedRazIo io(package());
    auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
    ASSERT_TRUE(io.write(payload, "", "", kTimeoutMs, &code)) << io.lastError;
    EXPECT_EQ(SynchronizedRazIo::IoOk, code);
    // The error text of a new object stays empty when the write succeeds.
    EXPECT_EQ("", io.lastError);

    const std::string text = readFile(package());
    const std::string checksum = pythonAdler32Hex(payload);
    const std::string base64 = base64Of(payload);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<file version=\"1.0\" type=\"csed\">\n"
              "\t<data protection=\"none\" checksum=\""
            + checksum + "\">" + base64 + "</data>\n</file>\n\n",
        text);

    // The data text alone, decoded by base64(1), is the payload.
    const std::smatch data = [&] {
        // The match holds iterators into text, not copies, so text has to outlive it; returning
        // the match from the lambda is fine because text belongs to the enclosing test. The check
        // is an EXPECT since the lambda returns a value.
        std::smatch match;
        EXPECT_TRUE(std::regex_search(text, match, std::regex("<data [^>]*>([^<]*)</data>")));
        return match;
    }();
    writeFile(directory / "data.txt", data[1].str());
    EXPECT_EQ(payload, runCommand("base64 -d '" + (directory / "data.txt").string() + "'"));

    const ReadResult result = readContainer(package());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(SynchronizedRazIo::IoOk, result.code);
    EXPECT_EQ(payload, result.payload);
}

TEST_F(RazContainerTest, ChecksumHasNoLeadingZeros)
{
    // Adler-32 of "a" is 0x00620062.
    SynchronizedRazIo io(package());
    // Adler-32 starts its first sum at 1 and adds the byte, 1 + 97 = 98 = 0x62, and the second sum
    // is then 0x62 too. Printed with eight digits this would be 00620062; the format drops the two
    // leading zeros.
    ASSERT_TRUE(io.write("a", "", "", kTimeoutMs, nullptr));
    EXPECT_THAT(readFile(package()), HasSubstr("checksum=\"620062\""));
    EXPECT_EQ("620062", pythonAdler32Hex("a"));
}

TEST_F(RazContainerTest, AcceptedVariantsRead)
{
    const std::string payload = "payload bytes \x01\x02\xff";
    const std::string checksum = pythonAdler32Hex(payload);
    const std::string base64 = base64Of(payload);
    // The 17 payload bytes give 24 characters. The first break falls between two groups of four,
    // the second after character 18, in the middle of a group, so the decoder has to carry a
    // partial group across white space.
    const std::string wrapped = base64.substr(0, 8) + "\n   " + base64.substr(8, 10) + "\r\n" + base64.substr(18);
    // A version below 1.0 selects the element layout, and "1" counts as 1.0. The word false is
    // taken as no protection in either layout, as is an empty protected element. The name of the
    // root element does not matter, and the entity &#101; is the letter e, so the type there reads
    // csed once the parser has resolved it.
    const std::vector<std::pair<const char*, std::string>> variants = {
        {"byte-order mark", "\xEF\xBB\xBF" + plainContainer(payload)},
        {"re-wrapped Base64", plainContainer(payload).replace(plainContainer(payload).find(base64), base64.size(), wrapped)},
        {"version 0.5 as an older container",
            "<file version=\"0.5\"><doc-type>csed</doc-type><protocol>0</protocol><protected>false</protected>"
            "<checksum>"
                + checksum + "</checksum><data>" + base64 + "</data></file>"},
        {"older container, empty protected", olderContainer("", checksum, base64)},
        {"older container, checksum with prefix and space", olderContainer("false", "  0x" + checksum, base64)},
        {"uppercase checksum", "<file version=\"1\" type=\"csed\"><data protection=\"false\" checksum=\""
                + boost::algorithm::to_upper_copy(checksum) + "\">" + base64 + "</data></file>"},
        {"root of another name, comment and entity",
            "<!-- made by hand --><package version=\"1.0\" type=\"cs&#101;d\"><data protection=\"none\" checksum=\""
                + checksum + "\">" + base64 + "</data></package>"},
    };
    for (const auto& [name, text] : variants)
    {
        SCOPED_TRACE(name);
        writeFile(package(), text);
        const ReadResult result = readContainer(package());
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(payload, result.payload);
    }
}

// One row of the table below: the text to store, the passphrase to read it with, and the code and
// exact message that must come back.
struct BadContainer
{
    const char* name;
    std::string text;
    std::string passphrase;
    SynchronizedRazIo::IoError_t code;
    std::string error;
};

TEST_F(RazContainerTest, BadContainersGetTheirTextAndCode)
{
    const std::string payload = "some payload";
    const std::string checksum = pythonAdler32Hex(payload);
    const std::string base64 = base64Of(payload);
    // The attributes are pasted directly behind the element name, so each argument has to begin
    // with a space.
    const auto v1 = [&](const std::string& dataAttributes, const std::string& dataText) {
        return "<file version=\"1.0\" type=\"csed\"><data" + dataAttributes + ">" + dataText + "</data></file>";
    };
    const std::string plainAttributes = " protection=\"none\" checksum=\"" + checksum + "\"";
    std::string deep;
    // None of these elements is closed. The expected message is about depth, so the parser must
    // stop at its limit of 256 levels instead of following all 100000 and complaining about the
    // end of the text.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    const std::string longMethod(40, 'm');

    using E = SynchronizedRazIo;
    // Several rows also fix the order of the checks. Version 1.5 is refused although the type is
    // missing too, and an unknown method is reported although its checksum of 1 is wrong. A
    // passphrase for an unprotected container is an error, not something to ignore. The legacy row
    // fails at the final step because "some payload" is 12 bytes, not a multiple of the 8-byte DES
    // block. Method names are cut to 32 characters and "..." before they enter a message.
    const std::vector<BadContainer> cases = {
        {"empty file", "", "", E::IoFormatError, "Missing node (file)."},
        {"declaration only", "<?xml version=\"1.0\"?>\n", "", E::IoFormatError, "Missing node (file)."},
        {"nested 100000 deep", "<file version=\"1.0\" type=\"csed\">" + deep, "", E::IoFormatError,
            "The XML nests deeper than 256 levels."},
        {"version 2", "<file version=\"2\" type=\"csed\"/>", "", E::IoVersionError, "Version 2 not supported."},
        {"version 1.5", "<file version=\"1.5\"/>", "", E::IoVersionError, "Version 1.5 not supported."},
        {"version -1", "<file version=\"-1\"/>", "", E::IoVersionError, "Version -1 not supported."},
        {"version nan", "<file version=\"nan\"/>", "", E::IoVersionError, "Version nan not supported."},
        {"1.0 without type", "<file version=\"1.0\"><data/></file>", "", E::IoFormatError, "Missing or invalid doc-type."},
        {"1.0 of another type", "<file version=\"1.0\" type=\"raz\"><data/></file>", "", E::IoFormatError,
            "Missing or invalid doc-type."},
        {"older without doc-type", "<file><protocol>0</protocol><data/></file>", "", E::IoFormatError,
            "Missing or invalid doc-type."},
        {"older with protocol 1", "<file><doc-type>csed</doc-type><protocol>1</protocol></file>", "", E::IoFormatError,
            "Invalid protocol."},
        {"missing data", "<file version=\"1.0\" type=\"csed\"><date/></file>", "", E::IoFormatError,
            "Missing data field."},
        {"missing protection", v1(" checksum=\"" + checksum + "\"", base64), "", E::IoFormatError,
            "Missing protection attribute"},
        {"missing checksum", v1(" protection=\"none\"", base64), "", E::IoFormatError, "Missing checksum attribute"},
        {"older without protected",
            "<file><doc-type>csed</doc-type><protocol>0</protocol><checksum>1</checksum><data>QQ==</data></file>", "",
            E::IoFormatError, "Missing protected field"},
        {"older without checksum",
            "<file><doc-type>csed</doc-type><protocol>0</protocol><protected/><data>QQ==</data></file>", "",
            E::IoFormatError, "Missing checksum"},
        {"aes2 in a pre-1.0 container", olderContainer("aes2", checksum, base64), "pw", E::IoFormatError,
            "A pre-1.0 container cannot carry the aes2 method."},
        {"mac under none", v1(plainAttributes + " mac=\"00\"", base64), "", E::IoFormatError,
            "The container carries a payload tag under the none method, which has none."},
        {"empty data", v1(plainAttributes, ""), "", E::IoFormatError, "Base64 conversion failed."},
        {"data without Base64 characters", v1(plainAttributes, "=== ..."), "", E::IoFormatError,
            "Base64 conversion failed."},
        {"unknown method", v1(" protection=\"rot13\" checksum=\"1\"", base64), "pw", E::IoCipherError,
            "Encryption module rot13 is not available in this build."},
        {"method not in this build", v1(" protection=\"serpent\" checksum=\"1\"", base64), "pw", E::IoCipherError,
            "Encryption module serpent is not available in this build."},
        // The container's passphrase specification gives XTEA no key.
        {"xtea method", v1(" protection=\"xtea\" checksum=\"1\"", base64), "pw", E::IoWrongPassphrase,
            "Decipher failed. Init for decoding failed: Key not specified."},
        // The legacy cipher leaves its own text empty (the library's goes to standard error).
        {"older legacy method, 12 bytes", olderContainer("true", checksum, base64), "pw", E::IoWrongPassphrase,
            "Decipher failed. Transformation (finalize) failed: "},
        {"long method name", v1(" protection=\"" + longMethod + "\" checksum=\"1\"", base64), "pw", E::IoCipherError,
            "Encryption module " + longMethod.substr(0, 32) + "... is not available in this build."},
        {"passphrase for none", v1(plainAttributes, base64), "pw", E::IoCipherError,
            "A passphrase was supplied for a container that carries no protection."},
        {"passphrase for older false", olderContainer("false", checksum, base64), "pw", E::IoCipherError,
            "A passphrase was supplied for a container that carries no protection."},
        {"wrong checksum", v1(" protection=\"none\" checksum=\"1a2b3c4d\"", base64), "", E::IoChecksumError,
            "Invalid checksum."},
        {"checksum without a hex digit", v1(" protection=\"none\" checksum=\"xyz\"", base64), "", E::IoChecksumError,
            "Invalid checksum."},
        {"checksum beyond 32 bits", v1(" protection=\"none\" checksum=\"1" + checksum + "00\"", base64), "",
            E::IoChecksumError, "Invalid checksum."},
    };
    for (const BadContainer& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(package(), c.text);
        const ReadResult result = readContainer(package(), c.passphrase);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(c.code, result.code);
        EXPECT_EQ(c.error, result.error);
    }
}

TEST_F(RazContainerTest, ParserAndConversionErrorsAreFormatErrors)
{
    // The version texts here do not convert to a number at all, a leading space included, and so
    // count as format errors. By contrast "-1" and "nan" in the table above do convert and are
    // refused as unsupported versions. The wording differs from case to case, so the test asks
    // just for some text.
    for (const std::string text : {"<file version=\"1.0\" type=\"csed\"><data", "<file version=\"abc\"/>",
             "<file version=\" 1\"/>", "<file version=\"\"/>", "just text", "<a><b></a>"})
    {
        SCOPED_TRACE(text);
        writeFile(package(), text);
        const ReadResult result = readContainer(package());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(SynchronizedRazIo::IoFormatError, result.code);
        EXPECT_FALSE(result.error.empty());
    }
}

TEST_F(RazContainerTest, MissingFile)
{
    // One object serves all three calls, so each failure has to replace the message of the one
    // before. A missing file is a read error with the system's text for read, but an open error
    // for getProtection and verifySignature.
    SynchronizedRazIo io(package());
    std::string payload;
    auto code = SynchronizedRazIo::IoOk;
    // The capture is made here and not through readContainer because the printed line is itself
    // part of what is checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.read(payload, "", "", kTimeoutMs, &code));
    EXPECT_EQ("Error: No such file or directory\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(SynchronizedRazIo::IoReadError, code);
    EXPECT_EQ("No such file or directory", io.lastError);

    // The starting value shows that a failed call empties the method, so a caller cannot go on
    // with an old one. The same idea lies behind isSigned starting as true below.
    std::string method = "unchanged";
    EXPECT_FALSE(io.getProtection(method, &code));
    EXPECT_EQ(SynchronizedRazIo::IoOpenError, code);
    EXPECT_EQ("Unable to open file.", io.lastError);
    EXPECT_EQ("", method);

    bool isSigned = true;
    EXPECT_FALSE(io.verifySignature("", isSigned, &code));
    EXPECT_EQ(SynchronizedRazIo::IoOpenError, code);
    EXPECT_FALSE(isSigned);
}

TEST_F(RazContainerTest, ASuccessfulCallKeepsTheLastError)
{
    SynchronizedRazIo io(package());
    std::string payload;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.read(payload, "", "", kTimeoutMs, nullptr));
    testing::internal::GetCapturedStderr();
    // The first read fails because nothing has been written yet. Its message survives the later
    // successes, so lastError says nothing about whether the latest call worked; the return value
    // does.
    const std::string error = io.lastError;
    ASSERT_TRUE(io.write("x", "", "", kTimeoutMs, nullptr));
    ASSERT_TRUE(io.read(payload, "", "", kTimeoutMs, nullptr));
    EXPECT_EQ(error, io.lastError);
}

TEST_F(RazContainerTest, GetProtectionNormalisesTheMethod)
{
    const std::string longMethod(40, 'q');
    // The word true becomes legacy, the prefix KxHEXSEC_ is removed, and an empty value or false
    // becomes none. The call is more lenient than read: a missing protection attribute counts as
    // none, and version 7 is not refused. Long names are cut to 32 characters and "...", and a tab
    // becomes a dot, so the result can be shown on one line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {olderContainer("true", "1", "QQ=="), "legacy"},
        {olderContainer("KxHEXSEC_aes", "1", "QQ=="), "aes"},
        {olderContainer("", "1", "QQ=="), "none"},
        {olderContainer("false", "1", "QQ=="), "none"},
        {olderContainer("xtea", "1", "QQ=="), "xtea"},
        {"<file version=\"1.0\" type=\"csed\"><data protection=\"none\" checksum=\"1\"/></file>", "none"},
        {"<file version=\"1.0\" type=\"csed\"><data checksum=\"1\"/></file>", "none"},
        {"<file version=\"7\"><data protection=\"" + longMethod + "\"/></file>", longMethod.substr(0, 32) + "..."},
        {"<file><data protection=\"a\tb\"/></file>", "a.b"},
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(text);
        writeFile(package(), text);
        SynchronizedRazIo io(package());
        std::string method;
        auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
        ASSERT_TRUE(io.getProtection(method, &code)) << io.lastError;
        EXPECT_EQ(SynchronizedRazIo::IoOk, code);
        EXPECT_EQ(expected, method);
    }

    // The data element itself is required, even though its attributes are not.
    writeFile(package(), "<file version=\"1.0\"><other/></file>");
    SynchronizedRazIo io(package());
    std::string method;
    auto code = SynchronizedRazIo::IoOk;
    EXPECT_FALSE(io.getProtection(method, &code));
    EXPECT_EQ(SynchronizedRazIo::IoFormatError, code);
    EXPECT_EQ("Missing data field.", io.lastError);
}

TEST_F(RazContainerTest, VerifySignatureOfUnsignedContainers)
{
    const std::string payload = "unsigned payload";
    writeFile(package(), plainContainer(payload));
    SynchronizedRazIo io(package());
    bool isSigned = true;
    auto code = SynchronizedRazIo::IoOk;
    // An unsigned file makes the call return false with a format code, so isSigned is what tells
    // it apart from a file that is signed but fails.
    EXPECT_FALSE(io.verifySignature("", isSigned, &code));
    EXPECT_FALSE(isSigned);
    EXPECT_EQ(SynchronizedRazIo::IoFormatError, code);
    EXPECT_EQ("File is not signed.", io.lastError);

    // The offset of 10 is the length of checksum=", which leads to the first digit. That digit is
    // not 0, since leading zeros are dropped, so writing 0 there changes the value for certain.
    writeFile(package(), plainContainer(payload).replace(plainContainer(payload).find("checksum=\"") + 10, 1, "0"));
    EXPECT_FALSE(io.verifySignature("", isSigned, &code));
    EXPECT_EQ(SynchronizedRazIo::IoChecksumError, code);
    EXPECT_EQ("File is not signed, and its payload is corrupt (invalid checksum).", io.lastError);

    // Not an unprotected 1.0 container: no checksum is examined.
    writeFile(package(), olderContainer("false", "0", "QQ=="));
    EXPECT_FALSE(io.verifySignature("", isSigned, &code));
    EXPECT_EQ(SynchronizedRazIo::IoFormatError, code);
    EXPECT_EQ("File is not signed.", io.lastError);
}

TEST_F(RazContainerTest, OlderAesContainerMadeByOpensslReads)
{
    // The key and IV that the "aes" method derives from the passphrase X (PBKDF2-HMAC-SHA1, salt "Qy3Hk9Tb",
    // 1000 iterations), as OpenSSL prints them.
    const std::string printed = runCommand(
        "openssl enc -aes-256-cbc -pbkdf2 -iter 1000 -md sha1 -S 517933486B395462 -pass pass:X -P");
    std::smatch key;
    std::smatch iv;
    // An AES-256 key is 32 bytes or 64 digits and the IV 16 bytes or 32 digits; the openssl tool
    // prints a space before the equals sign of the latter. Both matches point into printed, which
    // must stay alive and unchanged while they are used.
    ASSERT_TRUE(std::regex_search(printed, key, std::regex("key=([0-9A-F]{64})"))) << printed;
    ASSERT_TRUE(std::regex_search(printed, iv, std::regex("iv =([0-9A-F]{32})"))) << printed;

    const std::string payload = "An older package payload, enciphered by OpenSSL.";
    writeFile(directory / "plain", payload);
    int status = -1;
    runCommand("openssl enc -aes-256-cbc -K " + key[1].str() + " -iv " + iv[1].str() + " -in '"
            + (directory / "plain").string() + "' -out '" + (directory / "enciphered").string() + "'",
        &status);
    // Without this stop, a failed openssl run would appear further down as a confusing read error.
    ASSERT_EQ(0, status);
    const std::string enciphered = readFile(directory / "enciphered");
    writeFile(package(), olderContainer("KxHEXSEC_aes", pythonAdler32Hex(payload), base64Of(enciphered)));

    ReadResult result = readContainer(package(), "X");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(payload, result.payload);

    // A wrong key is noticed here through the padding of the last block. Random bytes form valid
    // padding now and then, so another passphrase or payload could pass this step and fail on the
    // checksum instead; with these fixed inputs the outcome does not vary.
    result = readContainer(package(), "not X");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(SynchronizedRazIo::IoWrongPassphrase, result.code);
    EXPECT_THAT(result.error, testing::StartsWith("Decipher failed. Transformation (finalize) failed: "));

    // The checksum covers the plain bytes.
    writeFile(package(), olderContainer("KxHEXSEC_aes", pythonAdler32Hex(enciphered), base64Of(enciphered)));
    result = readContainer(package(), "X");
    EXPECT_EQ(SynchronizedRazIo::IoChecksumError, result.code);
    EXPECT_EQ("Invalid checksum.", result.error);
}

TEST_F(RazContainerTest, LegacyAndLoopbackContainersRead)
{
    // The legacy method's key and IV: PBKDF1 with MD5 over the passphrase and the fixed salt, 19 digests.
    const std::string digest = runPython("import hashlib\n"
                                         "t = hashlib.md5(b'old secret' + bytes.fromhex('5E17A04CD2680BF9')).digest()\n"
                                         "for _ in range(18):\n"
                                         "    t = hashlib.md5(t).digest()\n"
                                         "print(t.hex(), end='')\n");
    // The first digest and the 18 further rounds make the 19. The 16 resulting bytes are split in
    // half, 8 for the DES key and 8 for the IV, and this check keeps both substr calls below
    // within the text.
    ASSERT_EQ(32u, digest.size());
    const std::string payload = "A pre-1.0 package payload protected with the legacy method.";
    writeFile(directory / "plain", payload);
    int status = -1;
    // OpenSSL 3 keeps single DES in its legacy provider, so that one has to be named; naming it
    // explicitly means the default provider must be named as well.
    runCommand("openssl enc -des-cbc -provider legacy -provider default -K " + digest.substr(0, 16) + " -iv "
            + digest.substr(16) + " -in '" + (directory / "plain").string() + "' -out '"
            + (directory / "enciphered").string() + "'",
        &status);
    ASSERT_EQ(0, status);
    const std::string enciphered = readFile(directory / "enciphered");
    writeFile(package(), olderContainer("true", pythonAdler32Hex(payload), base64Of(enciphered)));
    ReadResult result = readContainer(package(), "old secret");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(payload, result.payload);

    result = readContainer(package(), "other secret");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(SynchronizedRazIo::IoWrongPassphrase, result.code);

    // Loopback copies blocks: the stored bytes are the payload with its PKCS #7 padding.
    const std::string padded = payload + std::string(8 - payload.size() % 8, static_cast<char>(8 - payload.size() % 8));
    // The payload has 59 bytes and 59 % 8 is 3, so five bytes of value 5 fill it up to 64. The
    // reader must strip them again, and the checksum is that of the payload without them.
    writeFile(package(),
        "<file version=\"1.0\" type=\"csed\"><data protection=\"loopback\" checksum=\"" + pythonAdler32Hex(payload)
            + "\">" + base64Of(padded) + "</data></file>");
    result = readContainer(package(), "any");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(payload, result.payload);
}

TEST(RazPassphraseCipherTest, EncypherAndDecypherRoundTrip)
{
    boost::shared_ptr<HexSecurity> cipher;
    ASSERT_TRUE(HexSecurity::getInstance("HEXSEC_aes", cipher));
    // The functions replace the data in place. The 40 characters grow to 48, the next multiple of
    // the 16-byte block, and deciphering must bring back the original length. The quote and the
    // backslash in the passphrase have to be treated alike in both directions.
    std::string data = "round trip through the passphrase cipher";
    std::string error;
    ASSERT_TRUE(SynchronizedRazIo::encypherData(data, cipher, "quote \" and backslash \\", error)) << error;
    EXPECT_EQ(48u, data.size());
    ASSERT_TRUE(SynchronizedRazIo::decypherData(data, cipher, "quote \" and backslash \\", error)) << error;
    EXPECT_EQ("round trip through the passphrase cipher", data);

    // There is no cipher object for the method none. Handing over the pointer from the failed
    // lookup must give an error in both directions, with nothing after the colon because no cipher
    // is there to supply a reason.
    boost::shared_ptr<HexSecurity> none;
    EXPECT_FALSE(HexSecurity::getInstance("HEXSEC_none", none));
    EXPECT_FALSE(SynchronizedRazIo::decypherData(data, none, "pw", error));
    EXPECT_EQ("Init for decoding failed: ", error);
    EXPECT_FALSE(SynchronizedRazIo::encypherData(data, none, "pw", error));
    EXPECT_EQ("Init for encoding failed: ", error);
}

// The payload codec against coreutils base64: every tail length, text wrapped at 76 columns with stray
// characters (long enough to cross the decoder's runs of 4096 characters), and final groups too short to
// make a byte.
TEST(Base64, MatchesCoreutils)
{
    TemporaryDirectory dir;
    std::string bytes;
    for (int i = 0; i < 10000; ++i)
        bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    // Sizes 0 to 5 cover the possible tail lengths. 3072 bytes make exactly 4096 characters, one
    // full run of the decoder, and 3073 go just beyond it.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{1000},
             size_t{3072}, size_t{3073}, size_t{10000}})
    {
        const std::string input = bytes.substr(0, size);
        writeFile(dir / "in.bin", input);
        int status = -1;
        std::string expected = runCommand("base64 -w0 '" + (dir / "in.bin").string() + "'", &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(expected, encodeBase64(input)) << size;

        const std::string wrapped = runCommand("base64 '" + (dir / "in.bin").string() + "'", &status);
        std::string decoded;
        // The return value says whether at least one byte was decoded, so an empty input gives
        // false even though its text is not malformed. The added characters at both ends are
        // outside the alphabet and must be skipped.
        EXPECT_EQ(size != 0, decodeBase64("*" + wrapped + " \t-", decoded)) << size;
        EXPECT_EQ(input, decoded) << size;
    }
    std::string decoded;
    EXPECT_TRUE(decodeBase64("QQ", decoded));
    EXPECT_EQ("A", decoded);
    // A single character carries 6 bits, too few for a byte. The call fails and also clears the
    // output, which still held the A from the call before.
    EXPECT_FALSE(decodeBase64("Q===", decoded));
    EXPECT_TRUE(decoded.empty());
    // Padding inside the text is skipped like any other character.
    EXPECT_TRUE(decodeBase64("QQ==QQ==", decoded));
    // With the padding skipped, the text reads as QQQQ. Q is 16, or 010000, and four of them
    // regroup into 01000001 00000100 00010000, which is 41 04 10 in hexadecimal.
    EXPECT_EQ(std::string("A\x04\x10", 3), decoded);
}

// The decoding rules case by case: characters outside the alphabet (padding, white space, the URL-safe
// alphabet, bytes above 0x7F, NUL) are skipped wherever they stand; a final group of two or three
// characters makes one or two bytes whatever its spare bits hold; a lone final character makes none.
TEST(Base64, DecodingRules)
{
    const struct
    {
        // R is 17, or 010001, so QR gives 01000001 and leaves 0001 over; the decoder drops such
        // spare bits whether or not they are zero. The text with a NUL needs its length given,
        // since a literal alone would end at the NUL.
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"====", ""},
        {"Q", ""},
        {"-_", ""},
        {"QQ", "A"},
        {"QR==", "A"},
        {"QUI", "AB"},
        {"QUJ=", "AB"},
        {"QUJD", "ABC"},
        {"QUJDR", "ABC"},
        {"QUJDRA", "ABCD"},
        {"Q Q\r\n=Q\tQ", std::string("A\x04\x10", 3)},
        {"\xFF\x80QUJD\xC3\xA9", "ABC"},
        {std::string("QU\0JD", 5), "ABC"},
        {"Zm9v-YmFy_", "foobar"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(printableText(c.text));
        // The old content shows that the output is replaced, including in the cases where nothing
        // is decoded and the call returns false.
        std::string bytes = "stale";
        EXPECT_EQ(!c.bytes.empty(), decodeBase64(c.text, bytes));
        EXPECT_EQ(c.bytes, bytes);

        // Decoded over its own text, from the start of the buffer and from where the text begins.
        for (const size_t outAt : {size_t{0}, size_t{3}})
        {
            // The text starts at offset 3, after "<a>". Output goes either to the front of the
            // buffer or right over the text. Four characters yield three bytes, so writing does
            // not catch up with the characters still to be read. Output starting beyond the text's
            // own start would not have that guarantee.
            std::string buffer = "<a>" + c.text + "</a>";
            const std::string_view text = std::string_view(buffer).substr(3, c.text.size());
            // The buffer keeps its size and just its bytes change, so the returned count is needed
            // to know where the decoded part ends.
            const size_t written = decodeBase64To(text, buffer.data() + outAt);
            EXPECT_EQ(c.bytes, buffer.substr(outAt, written));
        }
    }
}

// RFC 4648 test vectors through both encoding entry points; in place with and without spare capacity.
TEST(Base64, EncodingEntryPointsAgree)
{
    // The inputs cover each tail length with its padding. The bytes 00 FF FE split into 0, 15, 63
    // and 62, which are A, P, / and +, so the two characters that are neither letters nor digits
    // appear as well.
    const std::pair<std::string, std::string> vectors[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"}};
    for (const auto& [bytes, text] : vectors)
    {
        EXPECT_EQ(text, encodeBase64(bytes));
        for (const size_t room : {size_t{0}, size_t{64}})
        {
            std::string inPlace = bytes;
            // With a room of 0 the function may have to enlarge the string itself; 64 more bytes
            // are ample for these short texts to fit where they are.
            inPlace.reserve(bytes.size() + room);
            encodeBase64InPlace(inPlace);
            EXPECT_EQ(text, inPlace);
        }
    }
    // Long enough that the in-place text overruns where the bytes started.
    std::string bytes;
    for (int i = 0; i < 3001; ++i)
        bytes += static_cast<char>(i * 37);
    std::string inPlace = bytes;
    // The 3001 bytes need 1001 groups, which is 4004 characters, so a capacity of 4096 holds the
    // text without a new allocation and the encoding really happens within one buffer.
    inPlace.reserve(4 * 1024);
    encodeBase64InPlace(inPlace);
    EXPECT_EQ(encodeBase64(bytes), inPlace);
    std::string decoded;
    EXPECT_TRUE(decodeBase64(inPlace, decoded));
    EXPECT_EQ(bytes, decoded);
}
