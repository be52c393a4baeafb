// F29x image processing on a shrunk F29H85x layout: certificates kept, added or replaced by the decision
// rules, encrypted domains checked against openssl and sha512sum, SECCFG gating, and whole packages.
#include "core/RazBuilder.h"

#include "../hex/HexTestSupport.h"
#include "../security/CertificateFixtures.h"
#include "../security/SoftHsmToken.h"
#include "../security/seccfg/SeccfgImageWriter.h"
#include "image/JsonParse.h"
#include "security/TiCertificateParser.h"

#include <boost/algorithm/string.hpp>
#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace hextest;
using testing::HasSubstr;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace raz_builder_c29_cases {

namespace {

using Bytes = std::vector<uint8_t>;

// Runs `RazBuilder::processBinaryC29` on small hand-made images and checks the bytes placed, the
// certificates, the banner, the error text and the rewritten recipe. `imageOf` builds a source,
// `process` copies it, runs the builder with a recipe from `makeRecipe` and returns everything in
// a `Processed`; `block` and `certificateAt` then read the result back. Expected digests,
// ciphertexts and key fingerprints come from command-line tools, so the builder's cryptography is
// compared with an independent implementation. Several tests feed the image from one `process`
// call into a second one, which is how certificates already present are exercised. The last test
// goes through `extend`, `save` and `getProgDataFromRaz` instead.
const boost::filesystem::path kData = boost::filesystem::path(TVX_TEST_DATA_DIR) / "core";
// These addresses have to agree with the chip definitions that `chipText` loads. Where a core has
// a certificate area, it takes the 0x1000 bytes in front of the image: CPU1's certificate sits at
// 0x10000000 and its image at 0x10001000. In the default definition CPU2 has no such area, so its
// data belongs at the start of its range.
constexpr uint32_t kCpu1 = 0x10000000;
constexpr uint32_t kCpu1Image = 0x10001000;
constexpr uint32_t kCpu3Image = 0x10011000;
constexpr uint32_t kHsmImage = 0x10021000;
constexpr uint32_t kCpu2 = 0x10030000;
constexpr uint32_t kSeccfg = 0x10040000;
// 64 hex digits, that is the 32 bytes AES-256 needs. The openssl command line takes this form
// directly, while the specifications carry the same key through `keyBase64`.
const std::string kKeyHex = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";

// Returns the definition as JSON text and not as a parsed object, so that a test can edit it
// before `process` hands it to `ChipDef`, as the small-area case does.
std::string chipText(const std::string& name = "chip-f29h85x.json")
{
    return boost::algorithm::trim_copy(readFile(kData / name));
}

// Folds stderr into the output, so a failing tool's message ends up in the test log. The status
// check is an EXPECT because gtest's ASSERT macros do not compile in a function that returns a
// value; a caller therefore still gets whatever text was printed.
std::string run(const std::string& command)
{
    int status = -1;
    const std::string output = runCommand(command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << output;
    return output;
}

// Byte i is i * 7 + seed, cut to eight bits: `pattern(3, 1)` gives 1, 8, 15. Two different seeds
// differ at every offset, so data from the wrong domain cannot pass for the expected data.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

// Encodes the raw key bytes, not the hex text. `-w0` turns off line wrapping, so the result is a
// single line that fits into a JSON string.
std::string keyBase64(const std::string& hex)
{
    TemporaryDirectory directory;
    writeFile(directory / "k", fromHex(hex));
    return boost::algorithm::trim_copy(run("base64 -w0 '" + (directory / "k").string() + "'"));
}

// The PKCS#8 body of an RSA key, as the signing specification takes it inline.
std::string inlineKeyBody(const std::string& pemPath)
{
    // The body lines are joined without their line breaks, because a raw newline is not allowed
    // inside a JSON string and the callers paste this text between quotes.
    std::string body;
    std::istringstream lines(readFile(pemPath));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0)
            body += line;
    return body;
}

// SHA-256 of the key's SubjectPublicKeyInfo, by openssl.
std::string fingerprintOf(const std::string& pemPath)
{
    const std::string out = run("openssl pkey -in '" + pemPath + "' -pubout -outform DER | sha256sum");
    // sha256sum prints the 64 digits first and the input's name after them; the cut keeps only the
    // digest.
    return boost::algorithm::to_upper_copy(out.substr(0, 64));
}

// Returns 128 upper-case digits, the form that `hexOf` and `toHex` results are compared with as
// text.
std::string sha512sum(const Bytes& bytes)
{
    TemporaryDirectory directory;
    writeFile(directory / "b", std::string(bytes.begin(), bytes.end()));
    return boost::algorithm::to_upper_copy(run("sha512sum '" + (directory / "b").string() + "'").substr(0, 128));
}

std::string hexOf(const Bytes& bytes)
{
    return toHex(std::string(bytes.begin(), bytes.end()));
}

// The result ends with the last data in the range and is not filled up to `size`: asking for
// 0x4000 bytes at a 112-byte image gives 112 bytes. The tests rely on this to check an image's
// length together with its content. Gaps between data would read as 0xFF.
Bytes block(const ProgData& image, uint32_t address, uint32_t size)
{
    return image.getBinaryBlock(address, size, 0xFF);
}

// Everything one `process` call leaves behind. `image` and `recipe` are the copies the builder
// worked on, so they show its changes while the caller's originals stay as they were.
struct Processed
{
    bool ok = false;
    std::string error;
    std::string banner;
    boost::shared_ptr<ProgData> image;
    RazBuilderRecipe recipe;
};

// The tests compare the rewritten `global` and loader texts literally, so a change to these
// defaults also changes the expected strings.
RazBuilderRecipe makeRecipe(const std::string& certSpec = "", const std::string& loader = R"({"name":"fk"})")
{
    RazBuilderRecipe recipe;
    recipe.global = R"({"speed":4})";
    recipe.loaders = {loader};
    recipe.certSpec = certSpec;
    return recipe;
}

// Takes the recipe by value because the builder rewrites it: it adds "active_domains" to the
// global part and "certified_blocks" to the loader. The source image is copied for the same
// reason, which lets a test run one source through several recipes. A fresh builder per call keeps
// error text and state from carrying over.
Processed process(const ProgData& source, RazBuilderRecipe recipe, const std::string& chip = chipText())
{
    RazBuilder builder;
    builder.mChipDef = boost::make_shared<ChipDef>();
    EXPECT_TRUE(builder.mChipDef->set("", chip)) << builder.mChipDef->getLastError();
    Processed result;
    result.image = boost::make_shared<ProgData>(source);
    std::ostringstream banner;
    result.ok = builder.processBinaryC29(result.image, banner, recipe);
    result.error = builder.mErrorString;
    result.banner = banner.str();
    result.recipe = recipe;
    return result;
}

// Builds an image from address and data pairs. A segment that `addSegment` turns down is reported
// as a test failure, but the remaining ones are still added.
ProgData imageOf(std::initializer_list<std::pair<uint32_t, Bytes>> segments)
{
    ProgData image(true, 1);
    for (const auto& [address, bytes] : segments)
        EXPECT_TRUE(image.addSegment(static_cast<int>(address), bytes)) << image.mLastError;
    return image;
}

// The image with `bytes` written over it at `address` (inside one of its segments).
ProgData overwritten(const ProgData& image, uint32_t address, const Bytes& bytes)
{
    ProgData result(true, 1);
    bool written = false;
    // The structured binding copies each segment, so the bytes are changed in the copy and the
    // const source stays intact. The replacement has to lie wholly inside one segment, though it
    // may end exactly at that segment's end; otherwise the result equals the source and the check
    // after the loop fails.
    for (auto [start, data] : image.mSegments)
    {
        if (address >= start && address + bytes.size() <= start + data.size())
        {
            std::copy(bytes.begin(), bytes.end(), data.begin() + (address - start));
            written = true;
        }
        EXPECT_TRUE(result.addSegment(static_cast<int>(start), data));
    }
    EXPECT_TRUE(written) << std::hex << address;
    return result;
}

// `specMembers` goes inside the "spec" object without braces of its own. `more` lands beside
// "encrypt" at the top level, so it has to start with a comma: `,"sign-pubkey-fp":"..."` gives
// `{"encrypt":{...},"sign-pubkey-fp":"..."}`.
std::string encryptSpec(const std::string& specMembers, const std::string& module = "KxHEXSEC_aes_pkcs11",
    const std::string& more = "")
{
    return R"({"encrypt":{"module":")" + module + R"(","spec":{)" + specMembers + "}}" + more + "}";
}

// The usual specification for a successful encryption: the 32-byte test key written inline, and no
// "signspec".
std::string literalKeySpec()
{
    return encryptSpec(R"("key":")" + keyBase64(kKeyHex) + "\"");
}

// The certificate at the head of a domain's area, parsed.
std::unique_ptr<TiCertificateParser> certificateAt(const ProgData& image, uint32_t area)
{
    auto parser = std::make_unique<TiCertificateParser>(block(image, area, 0x1000));
    EXPECT_TRUE(parser->parse());
    return parser;
}

// Keeps the lines for one domain in their order. The space after the name matters: without it,
// CPU1 would also collect the lines of CPU1_SECCFG.
std::string bannerLines(const std::string& banner, const std::string& domain)
{
    std::string lines;
    std::istringstream in(banner);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(domain + " ", 0) == 0)
            lines += line + "\n";
    return lines;
}

} // namespace

// Follows one unencrypted build from image to certificate to recipe, then checks the recipe
// without a mode, with an empty mode, with a certificate area that is too small and with no usable
// data.
TEST(RazBuilderC29, CertificateAddedPlacedAndRecorded)
{
    // 100 bytes of CPU1 become 112 (flash blocks of 16), and CPU2 carries no certificate area.
    const ProgData source = imageOf({{kCpu1Image, pattern(100, 1)}, {kCpu2 + 0x20, pattern(40, 2)}});
    const Processed out = process(source, makeRecipe("", R"({"name":"fk","settings":{"mode":"dfu"}})"));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ("CPU1 certificate added.\n", bannerLines(out.banner, "CPU1"));
    EXPECT_EQ("", bannerLines(out.banner, "CPU2"));
    Bytes expected = pattern(100, 1);
    expected.resize(112, 0xFF);
    EXPECT_EQ(expected, block(*out.image, kCpu1Image, 0x4000));
    // CPU2 from the start of its range, zero-filled up to the data.
    Bytes cpu2(0x20, 0x00);
    const Bytes data = pattern(40, 2);
    cpu2.insert(cpu2.end(), data.begin(), data.end());
    // 0x20 bytes of lead plus 40 of data make 72, which fills up to the next multiple of 16, 80.
    // The lead is zero while the tail is 0xFF, so the two fills must not be swapped.
    cpu2.resize(80, 0xFF);
    EXPECT_EQ(cpu2, block(*out.image, kCpu2, 0x4000));

    const auto certificate = certificateAt(*out.image, kCpu1);
    ASSERT_TRUE(certificate->getBootSequence());
    EXPECT_EQ(1u, certificate->getBootSequence()->certificateType);
    EXPECT_EQ(16u, certificate->getBootSequence()->bootCore);
    EXPECT_EQ(kCpu1Image, certificate->getBootSequence()->loadAddress);
    EXPECT_EQ(112u, certificate->getBootSequence()->imageSize);
    // The digest covers the 112 bytes as they are placed, fill included, and not the 100 bytes
    // supplied.
    EXPECT_EQ(sha512sum(expected), hexOf(certificate->getImageIntegrity()->hash));
    EXPECT_FALSE(certificate->getFwEncryption());

    rapidjson::Document loader;
    ASSERT_TRUE(parseJson(loader, out.recipe.loaders[0]));
    // One entry per domain that received a certificate, holding four numbers in a fixed order:
    // certificate address, placed certificate length, image address, image length. CPU2 has no
    // certificate area and so no entry, which is why exactly one member is expected.
    const auto& blocks = loader["settings"]["certified_blocks"];
    ASSERT_TRUE(blocks.IsObject()) << out.recipe.loaders[0];
    ASSERT_EQ(1u, blocks.MemberCount()) << out.recipe.loaders[0];
    const auto& cpu1 = blocks["CPU1"];
    const uint64_t placed = cpu1[1].GetUint64();
    EXPECT_EQ(kCpu1, cpu1[0].GetUint64());
    EXPECT_EQ(0u, placed % 16);
    EXPECT_GE(placed, certificate->rawData.size() - 16);
    EXPECT_EQ(kCpu1Image, cpu1[2].GetUint64());
    EXPECT_EQ(112u, cpu1[3].GetUint64());
    // Compared as text, so the order of the members counts too. The mode set in the loader's
    // settings comes back as "top_mode", and CPU2 is listed as active although it has no
    // certificate.
    EXPECT_EQ(R"({"speed":4,"active_domains":["CPU1","CPU2"],"top_mode":"dfu"})", out.recipe.global);

    // The certificate parses for openssl too.
    TemporaryDirectory directory;
    const Bytes der = block(*out.image, kCpu1, static_cast<uint32_t>(placed));
    writeFile(directory / "c.der", std::string(der.begin(), der.end()));
    EXPECT_THAT(run("openssl x509 -inform DER -noout -text -in '" + (directory / "c.der").string() + "'"),
        HasSubstr("1.3.6.1.4.1.294.1.1"));

    // Without a mode there is no "top_mode"; "active_domains" comes even without certificates.
    const Processed plain = process(imageOf({{kCpu2, pattern(16, 3)}}), makeRecipe());
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(R"({"speed":4,"active_domains":["CPU2"]})", plain.recipe.global);
    // The loader had no "settings" at all; the object is created to hold an empty
    // "certified_blocks".
    EXPECT_EQ(R"({"name":"fk","settings":{"certified_blocks":{}}})", plain.recipe.loaders[0]);

    // An empty mode is no mode.
    const Processed emptyMode = process(imageOf({{kCpu2, pattern(16, 3)}}), makeRecipe("", R"({"settings":{"mode":""}})"));
    ASSERT_TRUE(emptyMode.ok) << emptyMode.error;
    EXPECT_EQ(R"({"speed":4,"active_domains":["CPU2"]})", emptyMode.recipe.global);

    // A new certificate that would not fit its area is refused before it overlaps the image.
    std::string smallArea = chipText();
    // The definition gives ranges in decimal with an inclusive end. 268435456 to 268439551 is
    // 0x10000000 to 0x10000FFF, 4096 bytes; the new end 268435711 is 0x100000FF and leaves 256. If
    // the text were not found, the definition would stay unchanged and the refusal below would not
    // come.
    boost::algorithm::replace_first(smallArea, "\"CPU1\":[268435456,268439551]", "\"CPU1\":[268435456,268435711]");
    const Processed tooLong = process(imageOf({{kCpu1Image, pattern(16, 1)}}), makeRecipe(), smallArea);
    EXPECT_FALSE(tooLong.ok);
    // `MatchesRegex` has to match the whole message. Only the certificate's length is left open,
    // since it depends on the key and the fields encoded.
    EXPECT_THAT(tooLong.error, testing::MatchesRegex(
        "The new CPU1 certificate is [0-9]+ bytes long; its certificate area holds 256 bytes\\."));

    const Processed none = process(imageOf({{0x30000000, {1, 2}}}), makeRecipe());
    EXPECT_FALSE(none.ok);
    EXPECT_EQ("No programming data detected for selected CPU(s).", none.error);
}

// Data that no domain takes is refused with its first address and length, as a C2000 image's data outside
// the flash sectors is; certificate areas count as the domain's. An image with nothing in any domain carries
// no programming data.
TEST(RazBuilderC29, DataOutsideEveryDomainIsRefused)
{
    struct Row
    {
        const char* what;
        ProgData image;
        std::string error; // empty: accepted
    };
    // The reported stretch is the first run of bytes outside the domains, not the whole segment.
    // In the 0x10000-byte case the data runs from 0x10001000 to 0x10010FFF: CPU1 takes it up to
    // 0x10003FFF and CPU3's area takes it again from 0x10010000, which leaves 0xC000 bytes at
    // 0x10004000. Doubling the size moves only the end, so the message stays the same. Addresses
    // are printed without leading zeros, hence 0xFFFFFFF for the byte before 0x10000000.
    const Row rows[] = {
        {"a RAM segment beside CPU1 code", imageOf({{kCpu1Image, pattern(100, 1)}, {0x20000100, pattern(256, 2)}}),
            "Sector violation (0x20000100, len=0x100)."},
        {"a RAM segment alone", imageOf({{0x30000000, {1, 2}}}), "No programming data detected for selected CPU(s)."},
        {"a second stray segment", imageOf({{kCpu2, pattern(16, 8)}, {0x20000000, {1}}, {0x30000000, {2}}}),
            "Sector violation (0x20000000, len=0x1)."},
        // CPU1's flash ends at 0x10003FFF, and CPU3's certificate area starts at 0x10010000.
        {"an image larger than its domain", imageOf({{kCpu1Image, pattern(0x10000, 3)}}),
            "Sector violation (0x10004000, len=0xC000)."},
        {"an image reaching from CPU1 into CPU3", imageOf({{kCpu1Image, pattern(0x20000, 4)}}),
            "Sector violation (0x10004000, len=0xC000)."},
        {"one byte behind a domain", imageOf({{0x10003FF0, pattern(17, 5)}}), "Sector violation (0x10004000, len=0x1)."},
        {"one byte before the lowest domain", imageOf({{kCpu1 - 1, pattern(2, 6)}}),
            "Sector violation (0xFFFFFFF, len=0x1)."},
        {"a certificate area and its flash, exactly", imageOf({{kCpu1, pattern(0x4000, 7)}}), ""},
        {"a domain's last byte", imageOf({{0x10003FFF, {9}}}), ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        const Processed out = process(row.image, makeRecipe());
        if (row.error.empty())
        {
            EXPECT_TRUE(out.ok) << out.error;
            continue;
        }
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(row.error, out.error);
        // A refusal also leaves the working image without segments, so no partly processed data
        // remains for a caller to use.
        EXPECT_TRUE(out.image->mSegments.empty());
    }
}

// Encrypts three domains in one build and repeats each encryption with openssl, using the IV read
// from that domain's certificate. The sizes cover an image with a partial last block (100 bytes),
// an exact multiple of 16 (64) and one byte over a block (33).
TEST(RazBuilderC29, EncryptedDomainsMatchOpensslAndTheirCertificates)
{
    const ProgData source = imageOf({{kCpu1Image, pattern(100, 1)}, {kCpu3Image, pattern(64, 5)},
        {kHsmImage, pattern(33, 9)}, {kCpu2, pattern(48, 4)}});
    const Processed out = process(source, makeRecipe(literalKeySpec()));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ("CPU1 certificate added.\nCPU1 image encrypted (AES-256-CBC).\n", bannerLines(out.banner, "CPU1"));
    EXPECT_EQ("HSM certificate added.\nHSM image encrypted (AES-256-CBC).\n", bannerLines(out.banner, "HSM"));
    EXPECT_EQ("", bannerLines(out.banner, "CPU2"));
    // CPU2 is never encrypted.
    EXPECT_EQ(pattern(48, 4), block(*out.image, kCpu2, 0x4000));

    // Each row holds where to look, how the source was made and what the certificate must state.
    // The HSM row expects a load address of 0 and not the address its image is placed at.
    const struct
    {
        uint32_t area;
        uint32_t image;
        size_t size;
        uint8_t seed;
        uint32_t type;
        uint32_t core;
        uint32_t load;
    } domains[] = {
        {kCpu1, kCpu1Image, 100, 1, 1, 16, kCpu1Image},
        {0x10010000, kCpu3Image, 64, 5, 4, 16, kCpu3Image},
        {0x10020000, kHsmImage, 33, 9, 2, 0, 0},
    };
    std::set<std::string> ivs;
    for (const auto& d : domains)
    {
        SCOPED_TRACE(d.type);
        Bytes plain = pattern(d.size, d.seed);
        // The plaintext is filled with 0xFF before it is encrypted: 100 bytes become 112, 64 stay
        // 64 and 33 become 48.
        plain.resize((d.size + 15) / 16 * 16, 0xFF);
        const Bytes cipherText = block(*out.image, d.image, 0x3000);
        // Equal sizes show that no padding block was appended to the ciphertext.
        ASSERT_EQ(plain.size(), cipherText.size());
        const auto certificate = certificateAt(*out.image, d.area);
        ASSERT_TRUE(certificate->getFwEncryption());
        const Bytes iv = certificate->getFwEncryption()->iv;
        ASSERT_EQ(16u, iv.size());
        ivs.insert(toHex(std::string(iv.begin(), iv.end())));
        TemporaryDirectory directory;
        writeFile(directory / "plain", std::string(plain.begin(), plain.end()));
        // `-nopad` is needed because the data is a multiple of 16 already; without it openssl
        // would append a full padding block, turning 112 bytes into 128, and the comparison would
        // fail.
        run("openssl enc -aes-256-cbc -nopad -K " + kKeyHex + " -iv " + toHex(std::string(iv.begin(), iv.end()))
            + " -in '" + (directory / "plain").string() + "' -out '" + (directory / "cipher").string() + "'");
        EXPECT_EQ(readFile(directory / "cipher"), std::string(cipherText.begin(), cipherText.end()));
        const auto& fw = certificate->getFwEncImageIntegrity();
        ASSERT_TRUE(fw);
        // The certificate of an encrypted image carries two digests, one of the ciphertext here
        // and one of the filled plaintext below. The decision rules compare a supplied image with
        // both to tell which of the two it is.
        EXPECT_EQ(sha512sum(cipherText), toHex(std::string(fw->hash.begin(), fw->hash.end())));
        EXPECT_EQ(cipherText.size(), fw->encryptedImageSize);
        EXPECT_EQ(sha512sum(plain), hexOf(certificate->getImageIntegrity()->hash));
        EXPECT_EQ(d.type, certificate->getBootSequence()->certificateType);
        EXPECT_EQ(d.core, certificate->getBootSequence()->bootCore);
        EXPECT_EQ(d.load, certificate->getBootSequence()->loadAddress);
    }
    EXPECT_EQ(3u, ivs.size()) << "every image gets its own IV";
}

// Builds one plain and one encrypted signed image, derives mismatched variants from them and sends
// each through the builder again. What is decided depends on the image found, the certificate's
// digests, the signer expected and whether encryption is asked for.
TEST(RazBuilderC29, DecisionRulesForCertificatesFound)
{
    const std::string otherFingerprint = fingerprintOf(sectest::keyPath(sectest::KeyKind::Rsa, "other"));
    // Both sizes are multiples of 16, so no fill is added and the first build's output can be
    // compared with the same patterns later.
    const ProgData source = imageOf({{kCpu1Image, pattern(96, 1)}, {kCpu3Image, pattern(64, 5)}});
    const Processed signedPlain = process(source, makeRecipe());
    ASSERT_TRUE(signedPlain.ok) << signedPlain.error;
    const Processed signedEncrypted = process(source, makeRecipe(literalKeySpec()));
    ASSERT_TRUE(signedEncrypted.ok) << signedEncrypted.error;

    // The encrypted build's CPU1 certificate in front of the plain CPU1 image.
    const ProgData encryptedCertPlainImage
        = imageOf({{kCpu1, block(*signedEncrypted.image, kCpu1, 0x1000)}, {kCpu1Image, pattern(96, 1)}});
    // Images that match neither hash.
    const ProgData plainCertChanged = overwritten(*signedPlain.image, kCpu1Image, pattern(96, 77));
    // Seed 77 changes every byte of the 96, so the image fits neither the ciphertext digest nor
    // the plaintext digest of the certificate in front of it.
    const ProgData encryptedCertChanged = overwritten(*signedEncrypted.image, kCpu1Image, pattern(96, 77));

    // Names the fingerprint of a key that did not sign these images, so the certificates found
    // count as someone else's.
    const std::string foreign = R"({"sign-pubkey-fp":")" + otherFingerprint + "\"}";
    const std::string foreignEncrypting = encryptSpec(R"("key":")" + keyBase64(kKeyHex) + "\"", "HEXSEC_aes_pkcs11",
        R"(,"sign-pubkey-fp":")" + otherFingerprint + "\"");
    // In each row either `lines` or `error` is filled, not both. The rows also fix the precedence:
    // an encrypted image with both a foreign signer and encryption asked for gets the rule 6
    // message and not that of rule 5, and a plain image that does not match is replaced for that
    // reason even when encryption is asked for.
    const struct
    {
        std::string name;
        const ProgData* image;
        std::string certSpec;
        std::string lines;
        std::string error;
    } cases[] = {
        {"rule 1", &encryptedCertPlainImage, "",
            "CPU1 certificate replaced (it describes the encrypted image, not the plaintext image supplied).\n", ""},
        {"rule 2, no encryption", &encryptedCertChanged, "", "",
            "The CPU1 certificate matches neither the image it carries nor that image encrypted. Supply the plaintext "
            "image."},
        {"rule 2, encryption asked", &encryptedCertChanged, literalKeySpec(), "",
            "The CPU1 certificate matches neither the image it carries nor that image encrypted. Supply the plaintext "
            "image."},
        {"rule 3", &plainCertChanged, "", "CPU1 certificate replaced (it does not match the image).\n", ""},
        {"rule 3, encryption asked", &plainCertChanged, literalKeySpec(),
            "CPU1 certificate replaced (it does not match the image).\nCPU1 image encrypted (AES-256-CBC).\n", ""},
        {"rule 4, plain", signedPlain.image.get(), "", "CPU1 certificate detected.\n", ""},
        {"rule 4, encrypted image kept", signedEncrypted.image.get(), "", "CPU1 certificate detected.\n", ""},
        {"rule 5", signedEncrypted.image.get(), literalKeySpec(), "",
            "The CPU1 image is encrypted already; leave out --encrypt to keep its certificate."},
        {"rule 6", signedEncrypted.image.get(), foreignEncrypting, "",
            "The CPU1 image carries a certificate for an encrypted image that the signing key did not sign; it cannot "
            "be signed again. Supply the plaintext image, or one signed with this key."},
        {"rule 6, no encryption asked", signedEncrypted.image.get(), foreign, "",
            "The CPU1 image carries a certificate for an encrypted image that the signing key did not sign; it cannot "
            "be signed again. Supply the plaintext image, or one signed with this key."},
        {"rule 7, foreign signer", signedPlain.image.get(), foreign,
            "CPU1 certificate replaced (signature was not valid).\n", ""},
        {"rule 7, encryption asked", signedPlain.image.get(), literalKeySpec(),
            "CPU1 certificate replaced (the image is encrypted).\nCPU1 image encrypted (AES-256-CBC).\n", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Processed out = process(*c.image, makeRecipe(c.certSpec));
        // An expected error and success exclude each other, so one comparison covers both
        // directions; the banner is looked at only for builds that succeed.
        EXPECT_EQ(c.error.empty(), out.ok) << out.error;
        EXPECT_EQ(c.error, out.error);
        if (out.ok)
        {
            EXPECT_EQ(c.lines, bannerLines(out.banner, "CPU1"));
        }
    }

    // A kept certificate is placed unchanged, with the image as it was.
    const Processed kept = process(*signedPlain.image, makeRecipe());
    ASSERT_TRUE(kept.ok);
    // The range starts at the certificate area and takes in the flash behind it, so one comparison
    // covers certificate and image together.
    EXPECT_EQ(block(*signedPlain.image, kCpu1, 0x4000), block(*kept.image, kCpu1, 0x4000));
    // The own signer's fingerprint keeps it too.
    const std::string own = certificateAt(*signedPlain.image, kCpu1)->getPublicKeyFingerprint();
    const Processed ownSigner = process(*signedPlain.image, makeRecipe(R"({"sign-pubkey-fp":")" + own + "\"}"));
    ASSERT_TRUE(ownSigner.ok) << ownSigner.error;
    EXPECT_EQ("CPU1 certificate detected.\n", bannerLines(ownSigner.banner, "CPU1"));
}

// Each row spoils a specification in one way and expects the exact message. All but the last are
// refused for what the specification says; the last passes those checks and fails in the
// encryption module, so its message names the domain as well.
TEST(RazBuilderC29, EncryptionSpecificationsRefused)
{
    const ProgData source = imageOf({{kCpu1Image, pattern(32, 1)}});
    const std::string key = R"("key":")" + keyBase64(kKeyHex) + "\"";
    // HEXSEC_aes and KxHEXSEC_aes give the same message, because the name is reported without its
    // "Kx". "require-keylen" is refused even when set to false, and a salt without a passphrase
    // ends in the missing-key message.
    const struct
    {
        std::string certSpec;
        std::string error;
    } cases[] = {
        {"{", "Unable to decode the certificate specification."},
        {R"({"encrypt":{"module":"HEXSEC_aes_pkcs11"}})",
            "The image encryption specification needs a 'module' name and a 'spec' object."},
        {encryptSpec(key, "HEXSEC_aes"), "F29x image encryption runs through the HEXSEC_aes_pkcs11 module, not HEXSEC_aes."},
        {encryptSpec(key, "KxHEXSEC_aes"), "F29x image encryption runs through the HEXSEC_aes_pkcs11 module, not HEXSEC_aes."},
        {encryptSpec(key + R"(,"iv":"00")"),
            "The image encryption specification cannot set 'iv', 'padding' or the key length; they follow from what "
            "TIFS decrypts."},
        {encryptSpec(key + R"(,"require-keylen":false)"),
            "The image encryption specification cannot set 'iv', 'padding' or the key length; they follow from what "
            "TIFS decrypts."},
        {encryptSpec(R"("passphrase":"p")"),
            "The image encryption key cannot come from a passphrase, which would also fix the IV."},
        {encryptSpec(R"("salt":"00")"), "The image encryption specification names no key ('key' or 'pkcs11')."},
        // A 16-byte key: the builder requires 32.
        {encryptSpec(R"("key":")" + keyBase64(kKeyHex.substr(0, 32)) + "\""),
            "Unable to encrypt the CPU1 image. The encryption module rejected its specification (The key is 16 bytes "
            "long, not the 32 bytes 'keylen' requires)."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.certSpec);
        const Processed out = process(source, makeRecipe(c.certSpec));
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(c.error, out.error);
    }
    // The refusals above prove little unless the same key is accepted under the right module; this
    // is that counter-check.
    const Processed accepted = process(source, makeRecipe(encryptSpec(key, "KxHEXSEC_aes_pkcs11")));
    EXPECT_TRUE(accepted.ok) << accepted.error;

    // Another domain with a certificate area has no certificate type.
    const Processed cpu2 = process(imageOf({{kCpu2 + 0x1000, pattern(16, 1)}}), makeRecipe(), chipText("chip-f29h85x-cpu2-cert.json"));
    EXPECT_FALSE(cpu2.ok);
    EXPECT_EQ("Unsupported certificate type: CPU2", cpu2.error);
}

// Signs with a key given inline, checks the signature against the right and a wrong fingerprint,
// and then builds again from the signed output.
TEST(RazBuilderC29, NewCertificatesVerifyAgainstTheSignersFingerprint)
{
    const std::string pem = sectest::keyPath(sectest::KeyKind::Rsa, "inline");
    const ProgData source = imageOf({{kCpu1Image, pattern(64, 1)}});
    // The key body is pasted into the JSON unescaped, which works because `inlineKeyBody` returns
    // base64 text on a single line.
    const std::string signing = R"({"signspec":{"key":")" + inlineKeyBody(pem) + R"("},"swrv":7})";
    const Processed out = process(source, makeRecipe(signing));
    ASSERT_TRUE(out.ok) << out.error;
    const auto certificate = certificateAt(*out.image, kCpu1);
    EXPECT_TRUE(certificate->verifySignature(fingerprintOf(pem)));
    EXPECT_FALSE(certificate->verifySignature(fingerprintOf(sectest::keyPath(sectest::KeyKind::Rsa, "other"))));
    // `value_or(0)` turns a missing value into 0, which then fails against 7 instead of reading an
    // empty optional.
    EXPECT_EQ(7u, certificate->getSwrvValue().value_or(0));
    // Built again with that fingerprint expected, the certificate stays.
    const Processed again = process(*out.image,
        makeRecipe(R"({"signspec":{"key":")" + inlineKeyBody(pem) + R"("},"sign-pubkey-fp":")" + fingerprintOf(pem) + "\"}"));
    ASSERT_TRUE(again.ok) << again.error;
    // The second recipe leaves out "swrv", and the certificate is still kept: digest and signer
    // decide here, not the other settings in the specification.
    EXPECT_EQ("CPU1 certificate detected.\n", bannerLines(again.banner, "CPU1"));
}

// Takes both the signing key and the image key from a token. Everything else is checked as for
// literal keys, by repeating the encryption with openssl.
TEST(RazBuilderC29, TokenSignedAndTokenEncrypted)
{
    sectest::SoftHsmToken token;
    const std::string pem = sectest::keyPath(sectest::KeyKind::Rsa, "token");
    // The ids given at import are how the specifications find the keys later: "01" for signing and
    // "04" for the image key.
    token.importKey(pem, "01");
    const auto keyFile = token.directory() / "aes.key";
    writeFile(keyFile, fromHex(kKeyHex));
    token.importRawAesKey(keyFile.string(), "04", "image-key");
    // One "pkcs11" member without outer braces, ready for `encryptSpec` to place inside "spec".
    // The slot is written as a JSON number, the id and the PIN as strings.
    const std::string tokenAes = std::string(R"("pkcs11":{"provider":")") + sectest::SoftHsmToken::kProvider
        + R"(","pin":")" + sectest::SoftHsmToken::kPin + R"(","slot":)" + std::to_string(token.slot())
        + R"(,"id":"04"})";
    const std::string certSpec = encryptSpec(tokenAes, "HEXSEC_aes_pkcs11",
        R"(,"signspec":)" + token.spec("01"));
    const ProgData source = imageOf({{kCpu1Image, pattern(64, 1)}, {kCpu3Image, pattern(32, 2)}});
    const Processed out = process(source, makeRecipe(certSpec));
    ASSERT_TRUE(out.ok) << out.error;
    // The banner is shown to users, so the PIN from the specification must not turn up in it.
    EXPECT_EQ(out.banner.find(sectest::SoftHsmToken::kPin), std::string::npos);
    // The first element spells out the tuple type so that the list's element type can be deduced;
    // the second is converted to it. Both sizes are multiples of 16, so the patterns serve as
    // plaintext without any fill.
    for (const auto& [area, image, size, seed] :
        {std::tuple<uint32_t, uint32_t, size_t, uint8_t>{kCpu1, kCpu1Image, 64, 1}, {0x10010000, kCpu3Image, 32, 2}})
    {
        const auto certificate = certificateAt(*out.image, area);
        EXPECT_TRUE(certificate->verifySignature(fingerprintOf(pem)));
        const Bytes iv = certificate->getFwEncryption()->iv;
        TemporaryDirectory directory;
        const Bytes plain = pattern(size, seed);
        writeFile(directory / "plain", std::string(plain.begin(), plain.end()));
        run("openssl enc -aes-256-cbc -nopad -K " + kKeyHex + " -iv " + toHex(std::string(iv.begin(), iv.end()))
            + " -in '" + (directory / "plain").string() + "' -out '" + (directory / "cipher").string() + "'");
        const Bytes cipherText = block(*out.image, image, 0x3000);
        EXPECT_EQ(readFile(directory / "cipher"), std::string(cipherText.begin(), cipherText.end()));
    }

    // A wrong PIN for the image key names the login, not the PIN.
    const Processed badPin = process(source, makeRecipe(encryptSpec(
        boost::algorithm::replace_first_copy(tokenAes, std::string("\"pin\":\"") + sectest::SoftHsmToken::kPin, "\"pin\":\"97531"))));
    EXPECT_FALSE(badPin.ok);
    EXPECT_THAT(badPin.error, HasSubstr("Login failed: "));
    // The specification text holds the PIN, so a message that quoted the specification would give
    // it away; this guards against that.
    EXPECT_EQ(badPin.error.find("97531"), std::string::npos) << badPin.error;
}

// The three blocks lie 0x2000 apart and this chip definition gives them no certificate areas. They
// need the allow switch, have to be complete and must pass validation; each refusal below breaks
// one of these conditions.
TEST(RazBuilderC29, SeccfgBlocksAreGatedAndValidated)
{
    const Bytes seccfg = seccfgtest::templateImage().bytes;
    const ProgData all = imageOf({{kCpu1Image, pattern(32, 1)}, {kSeccfg, seccfg}, {kSeccfg + 0x2000, seccfg},
        {kSeccfg + 0x4000, seccfg}});
    // Kept in a variable because the broken-block case needs the switch as well; without it the
    // build would stop at the gate and never reach the validation.
    RazBuilderRecipe allowed = makeRecipe();
    allowed.allowSeccfg = true;
    const Processed ok = process(all, allowed);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(seccfg, block(*ok.image, kSeccfg + 0x2000, 0x800));
    // Each block counts as an active domain of its own, listed after the code domains.
    EXPECT_EQ(R"({"speed":4,"active_domains":["CPU1","CPU1_SECCFG","CPU2_SECCFG","CPU3_SECCFG"]})", ok.recipe.global);

    const Processed notAllowed = process(all, makeRecipe());
    EXPECT_FALSE(notAllowed.ok);
    EXPECT_EQ("The image carries a security configuration; enable 'Allow Security Configuration Programming' "
              "(--allow-seccfg) to program it.",
        notAllowed.error);

    // A missing block is named before the allow check.
    const ProgData missing = imageOf({{kSeccfg, seccfg}, {kSeccfg + 0x4000, seccfg}});
    const Processed gap = process(missing, makeRecipe());
    EXPECT_FALSE(gap.ok);
    EXPECT_EQ("CPU2_SECCFG seccfg block missing at 0x10042000; the binary's flash bank mode likely does not match "
              "--target. No raz written.",
        gap.error);

    Bytes broken = seccfg;
    broken[0x7F4] ^= 0xFF; // the stored CRC
    // Only CPU1's block is damaged and the other two are intact, so the name in the message shows
    // which block was checked. The text behind the prefix is left open.
    const Processed invalid = process(imageOf({{kSeccfg, broken}, {kSeccfg + 0x2000, seccfg}, {kSeccfg + 0x4000, seccfg}}), allowed);
    EXPECT_FALSE(invalid.ok);
    EXPECT_THAT(invalid.error, testing::StartsWith("Unable to validate CPU1 SecCfg: "));
}

// With this chip definition every block has a 0x1000-byte certificate area in front of it.
// Certificates found at 0x10040000, 0x10042000 and 0x10044000 therefore belong to blocks that
// start 0x1000 higher.
TEST(RazBuilderC29, SeccfgCertificateAreas)
{
    const std::string chip = chipText("chip-f29h85x-seccfg-certs.json");
    const Bytes seccfg = seccfgtest::templateImage().bytes;
    const uint32_t blocks[] = {kSeccfg + 0x1000, kSeccfg + 0x3000, kSeccfg + 0x5000};
    const ProgData all = imageOf({{blocks[0], seccfg}, {blocks[1], seccfg}, {blocks[2], seccfg}});
    // No allow switch needed: the blocks get certificates instead.
    const Processed ok = process(all, makeRecipe(), chip);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ("CPU2_SECCFG certificate added.\n", bannerLines(ok.banner, "CPU2_SECCFG"));
    const auto cpu2 = certificateAt(*ok.image, kSeccfg + 0x2000);
    EXPECT_EQ(5u, cpu2->getBootSequence()->certificateType);
    // The load address is not the block's own address, which is 0x10043000 for CPU2.
    EXPECT_EQ(0x10001000u, cpu2->getBootSequence()->loadAddress);
    // The certificate covers the first 2032 of the block's 2048 bytes. The last 16, from 0x7F0 on,
    // stay outside both the size and the digest, so the expected hash is taken over the shortened
    // copy below.
    EXPECT_EQ(2048u - 16, cpu2->getBootSequence()->imageSize);
    Bytes cut(seccfg.begin(), seccfg.end() - 16);
    EXPECT_EQ(sha512sum(cut), hexOf(cpu2->getImageIntegrity()->hash));

    // A short CPU1 block, and CPU2 before any CPU1 block.
    const Processed shortBlock = process(imageOf({{blocks[0], Bytes(seccfg.begin(), seccfg.begin() + 1000)},
        {blocks[1], seccfg}, {blocks[2], seccfg}}), makeRecipe(), chip);
    EXPECT_FALSE(shortBlock.ok);
    // The size is reported after filling: 1000 bytes become 1008, the next multiple of 16, and
    // that is still not the 2048 a block must have.
    EXPECT_EQ("CPU1_SECCFG has unexpected size: 1008 (expected 0x800).", shortBlock.error);

    // Certified for CPU1 already, so only CPU2 needs the CPU1 block's mode, which is not known then.
    Bytes changed = seccfg;
    // Offset 0x100 lies within the 2032 hashed bytes, so the flipped bit makes CPU2's certificate
    // stop matching. A change in the last 16 bytes would not affect the digest.
    changed[0x100] ^= 1;
    const ProgData noCpu1Check = overwritten(*ok.image, blocks[1], changed);
    const Processed early = process(noCpu1Check, makeRecipe(), chip);
    EXPECT_FALSE(early.ok);
    EXPECT_EQ("CPU2_SECCFG encountered before CPU1_SECCFG; cannot validate.", early.error);
}

// Damages a valid certificate at many places and checks that the build either succeeds or ends
// with the one parse message; any other error text fails the test. What a successful build decided
// is left open.
TEST(RazBuilderC29, MutatedCertificatesEndInARuleOrAParseFailure)
{
    const ProgData source = imageOf({{kCpu1Image, pattern(64, 1)}});
    const Processed signedPlain = process(source, makeRecipe());
    ASSERT_TRUE(signedPlain.ok) << signedPlain.error;
    const Bytes der = block(*signedPlain.image, kCpu1, 0x1000);
    uint64_t length = 0;
    // The block read may run past the certificate, so the loop is bounded by the certificate's own
    // length and does not spend rounds on the fill behind it.
    ASSERT_TRUE(TiCertificateParser::isCertificate(der, &length));
    for (size_t at = 0; at < length; at += 19)
    {
        // One flip changes only the lowest bit and the other inverts the whole byte, so tags and
        // lengths are hit by both a near miss and a large change.
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}})
        {
            Bytes bytes = der;
            // `bytes` is a fresh copy in each round, so there is exactly one damaged byte at a
            // time.
            bytes[at] ^= flip;
            const ProgData mutated = overwritten(*signedPlain.image, kCpu1, bytes);
            const Processed out = process(mutated, makeRecipe());
            if (!out.ok)
            {
                EXPECT_EQ("Unable to parse certificate.", out.error) << at;
            }
        }
    }
}

// Takes the outer route: `extend` reads a whole recipe, `save` writes the package and
// `getProgDataFromRaz` loads it again. The image has to be in the builder before `extend` is
// called.
TEST(RazBuilderC29, PackagesBuildSaveAndReadBack)
{
    TemporaryDirectory directory;
    RazBuilder builder;
    builder.mImage = boost::make_shared<ProgData>(imageOf({{kCpu1Image, pattern(100, 1)}, {kCpu2, pattern(20, 2)}}));
    const std::string certSpec = literalKeySpec();
    std::string escaped;
    // The certificate specification travels as a string inside the recipe's JSON, so its quotes
    // have to be escaped: `{"encrypt"` becomes `{\"encrypt\"`. Quotes are the only characters to
    // treat, as neither the specification nor base64 text contains a backslash.
    for (const char c : certSpec)
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string recipeText = R"({"global":{"speed":4,"certspec":")" + escaped
        + R"("},"editor":{},"loaders":[{"loader":{"name":"fk","settings":{"mode":"m1"}}}]})";
    std::string banner;
    std::string key;
    ASSERT_TRUE(builder.extend("board", recipeText, chipText(), banner, key)) << builder.mErrorString;
    EXPECT_THAT(banner, HasSubstr("CPU1 image encrypted (AES-256-CBC).\n"));
    // The key is looked for in the form it had in the specification, first in the banner and after
    // saving in the package file.
    EXPECT_EQ(banner.find(keyBase64(kKeyHex)), std::string::npos);
    ASSERT_TRUE(builder.save(directory / "f29.raz", "", "")) << builder.mErrorString;
    EXPECT_EQ(readFile(directory / "f29.raz").find(keyBase64(kKeyHex)), std::string::npos);

    boost::shared_ptr<ProgData> image;
    ASSERT_TRUE(RazBuilder::getProgDataFromRaz(directory / "f29.raz", "", "", image)) << RazBuilder::mStaticErrorString;
    EXPECT_EQ(112u, block(*image, kCpu1Image, 0x3000).size());
    const Bytes cpu2 = block(*image, kCpu2, 0x4000);
    // 20 bytes fill up to 32. Only the first 20 are compared, and as CPU2 is not encrypted they
    // come back as they went in.
    ASSERT_EQ(32u, cpu2.size());
    EXPECT_EQ(pattern(20, 2), Bytes(cpu2.begin(), cpu2.begin() + 20));
    rapidjson::Document loader;
    // The stored definition keeps its outer "loader" member, so the settings lie one level deeper
    // than in the recipes that `process` returns; the same holds for "global" below.
    ASSERT_TRUE(parseJson(loader, image->getDefinition("loader")));
    EXPECT_TRUE(loader["loader"]["settings"]["certified_blocks"].HasMember("CPU1")) << image->getDefinition("loader");
    rapidjson::Document global;
    ASSERT_TRUE(parseJson(global, image->getDefinition("global")));
    EXPECT_EQ(std::string("m1"), global["global"]["top_mode"].GetString()) << image->getDefinition("global");
    EXPECT_EQ(2u, global["global"]["active_domains"].Size());
    // The specification holds the image key, so it must be gone from the global definition that is
    // stored in the package.
    EXPECT_EQ(image->getDefinition("global").find("certspec"), std::string::npos);
}

}  // namespace raz_builder_c29_cases
