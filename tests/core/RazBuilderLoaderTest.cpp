// Loader stages from recipe entries: image formats, boot records, staged certificates, and packages that
// carry a chain of stages.
#include "../hex/HexTestSupport.h"
#include "../security/CertificateFixtures.h"
#include "../security/SoftHsmToken.h"
#include "core/LoaderEntry.h"
#include "core/RazBuilder.h"
#include "hex/SynchronizedRazIo.h"
#include "image/ElfData.h"
#include "image/JsonParse.h"
#include "security/TiCertificateGenerator.h"
#include "security/TiCertificateParser.h"
#include "support/MemoryBoundChild.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using hextest::TemporaryDirectory;
using Bytes = std::vector<uint8_t>;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace raz_builder_loader_cases {

namespace {

const boost::filesystem::path kData = boost::filesystem::path(TVX_TEST_DATA_DIR) / "core";

// Runs a command and returns its output with stderr folded in. A non-zero exit status records a
// non-fatal failure with the command and its output, and the caller still gets the text. In a
// pipeline the appended redirect belongs to the last command only, so messages from earlier
// commands don't end up in the result.
std::string run(const std::string& command)
{
    int status = -1;
    const std::string output = hextest::runCommand(command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << output;
    return output;
}

// Wraps a path for the shell. Within single quotes blanks and dollar signs stay literal, so the
// path itself must not contain a single quote.
std::string quoted(const boost::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// `text` as a JSON string literal.
std::string jsonString(const std::string& text)
{
    // The writer adds the surrounding quotes and escapes inner ones, so {"key":"x"} comes out as
    // "{\"key\":\"x\"}". The signspec member needs this form, since it holds a JSON object as
    // text. The length is passed along so that a zero byte inside the text would not end it early.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string chipText(const std::string& name = "chip-two-banks.json")
{
    // Trailing newlines and blanks are cut so that the definition ends at its last visible
    // character.
    std::string text = hextest::readFile(kData / name);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A builder whose chip is set, as extend leaves it before it adds the stages.
struct LoaderBuilder : RazBuilder
{
    // createLoader is called directly in these tests, so nothing else would set the chip. EXPECT
    // is used since a fatal gtest assertion returns from the function, which a constructor can't
    // do with a value; a bad chip is reported and the test goes on.
    explicit LoaderBuilder(const std::string& chip = chipText())
    {
        mChipDef = boost::make_shared<ChipDef>();
        EXPECT_TRUE(mChipDef->set("", chip)) << mChipDef->getLastError();
    }
};

// srec_cat's Intel hex: 0x20 bytes of 0x11 at 0x0000 and 0x10 bytes of 0x22 at 0x0040.
boost::filesystem::path hexStage(const TemporaryDirectory& dir, const std::string& name = "stage.hex")
{
    const auto path = dir / name;
    // The end address of -generate is exclusive: 0x40 0x50 gives the sixteen bytes 0x40 to 0x4F.
    // The gap from 0x20 to 0x3F is what the flattening tests depend on, and the flattened stage is
    // 0x50 bytes long.
    run("srec_cat -generate 0x0 0x20 -constant 0x11 -generate 0x40 0x50 -constant 0x22 -o " + quoted(path) + " -intel");
    return path;
}

// An ELF program whose one LOAD segment holds `bytes` at `address`: objcopy of the raw bytes, linked by ld.
boost::filesystem::path elfImage(const TemporaryDirectory& dir, const std::string& name, const Bytes& bytes,
    uint32_t address)
{
    const auto raw = dir / (name + ".bin");
    hextest::writeFile(raw, std::string(bytes.begin(), bytes.end()));
    // objcopy puts the raw bytes into a .data section and builds symbol names from the input path
    // as given. Changing into the directory first keeps those names short and independent of the
    // temporary path.
    run("cd " + quoted(dir.path()) + " && objcopy -I binary -O elf32-i386 -B i386 " + name + ".bin " + name + ".o");
    char section[32];
    std::snprintf(section, sizeof section, "0x%X", address);
    const auto elf = dir / (name + ".elf");
    // -Tdata places .data at the wanted address and -N stops ld from page-aligning it, so an
    // address such as 0x8000 is used as given. The explicit entry of 0 spares the object a _start
    // symbol.
    run("ld -m elf_i386 -N -Tdata=" + std::string(section) + " -e 0 -o " + quoted(elf) + " " + quoted(dir / (name + ".o")));
    return elf;
}

std::string pemBody(const std::string& pemPath)
{
    std::istringstream lines(hextest::readFile(pemPath));
    std::string body;
    // Lines starting with five dashes are the PEM frame. The remaining lines, joined without
    // breaks, are the base64 text of the key's DER form.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0)
            body += line;
    return body;
}

std::string inlineSpec()
{
    // Base64 uses letters, digits, +, / and =, none of which need escaping in JSON, so the key
    // body can be pasted between the quotes. The result goes to the generator as it is, or through
    // jsonString when it becomes a signspec member.
    return R"({"key":")" + pemBody(sectest::keyPath(sectest::KeyKind::Ec, "stage")) + R"("})";
}

std::string upper(std::string text)
{
    // sectest::toHex results are compared with the lower-case digests of the command line tools,
    // so those are raised first. The cast to unsigned char is needed because std::toupper is
    // undefined for negative values.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A TI secure binary: a generated certificate padded to 0x400, then the image.
boost::filesystem::path tibinFile(const TemporaryDirectory& dir, const Bytes& image, uint32_t loadAddress)
{
    TiCertificateGenerator generator;
    EXPECT_TRUE(generator.setSigningSpec(inlineSpec())) << generator.getLastError();
    // The load address and image size are written into the certificate, so both must be set before
    // generateCertificate.
    generator.setLoadAddress(loadAddress);
    generator.setImageSize(static_cast<uint32_t>(image.size()));
    EXPECT_TRUE(generator.generateCertificate()) << generator.getLastError();
    Bytes file = generator.getCertificateDER();
    // The image begins at offset 0x400 whatever the DER length, so an image of 0x80 bytes gives a
    // file of 0x480. The DER must not exceed 0x400 bytes, because resize would then cut it short.
    file.resize(0x400, 0);
    file.insert(file.end(), image.begin(), image.end());
    // The name is fixed, and elfImage writes its raw bytes to the same kernel.bin when it is
    // called with the name "kernel". The two can't share a directory for that name.
    const auto path = dir / "kernel.bin";
    hextest::writeFile(path, std::string(file.begin(), file.end()));
    return path;
}

// The two segments of a stage that carries a certificate, copied out so that they stay valid when
// a later createLoader call replaces the stage.
struct Staged
{
    Bytes certificate; // the padded certificate segment
    Bytes block;       // the image segment
};

// Looks both segments up by exact start address. If one is missing, both parts come back empty, so
// the caller's own checks fail instead of an end iterator being read. EXPECT is used because a
// function with a return value can't hold a fatal assertion.
Staged stagedParts(const ProgData& stage, uint32_t certificateAddress, uint32_t loadAddress)
{
    EXPECT_EQ(stage.mSegments.size(), 2u);
    const auto certificate = stage.mSegments.find(certificateAddress);
    const auto block = stage.mSegments.find(loadAddress);
    if (certificate == stage.mSegments.end() || block == stage.mSegments.end())
        return {};
    return {certificate->second, block->second};
}

} // namespace

// Each row pairs an image entry with a loader object and the message createLoader must leave in
// mErrorString. The rows also fix the order of checks, since some rows break more than one rule
// and name the error that wins.
TEST(RazBuilderLoader, ErrorTable)
{
    TemporaryDirectory dir;
    const std::string hex = hexStage(dir).string();
    const auto bin = dir / "raw.bin";
    hextest::writeFile(bin, "abcd");
    // The record header is well formed but its data digits are not hexadecimal, so the hex reader
    // itself has to refuse the file.
    hextest::writeFile(dir / "broken.hex", ":10000000zz\n");
    hextest::writeFile(dir / "plain.bin", "not a certificate");
    // The closing brace is left off so that rows can append a certificate or data member before
    // ending the object.
    const std::string hexEntry = R"({"file":")" + hex + R"(","type":"hex")";
    // Complete settings for a staged certificate: image at 0x1000, certificate at 0x800. Rows
    // about missing staging data bring their own loader text instead.
    const std::string loader = R"({"id":"fk","settings":{"loadaddr":4096,"cert":[2048]}})";
    // An empty `error` means that any message will do, for rows whose text comes from deeper
    // layers. Numbers are checked by JSON type and not by value: 4096.0 is a whole number, but
    // rapidjson parses it as a double, so it is refused as a loadaddr.
    struct Case
    {
        std::string image;
        std::string loader;
        std::string error;
    } cases[] = {
        {"{", loader, "JSON parse error."},
        {R"({"type":"hex"})", loader, "JSON parse error."},
        {R"({"file":")" + hex + R"(","type":7})", loader, "JSON parse error."},
        {R"({"file":"/nonexistent/k.hex","type":"hex"})", loader, "File does not exist: \"/nonexistent/k.hex\"."},
        {hexEntry + R"(,"certificate":[]})", loader, "Invalid certificate: expected object."},
        {hexEntry + R"(,"certificate":{"type":1}})", loader, "Invalid type: expected string."},
        {hexEntry + R"(,"certificate":{"loadaddr":4096.0}})", loader, "Invalid loadaddr: expected number."},
        {hexEntry + R"(,"certificate":{"swrv":-1}})", loader, "Invalid swrv: expected a non-negative number."},
        {hexEntry + R"(,"certificate":{"padding":0}})", loader, "Invalid padding: expected a positive number."},
        {hexEntry + R"(,"certificate":{"padding":-16}})", loader, "Invalid padding: expected a positive number."},
        {hexEntry + R"(,"certificate":{"signspec":{}}})", loader, "Invalid signspec: expected string."},
        {hexEntry + R"(,"certificate":{"dummy_signature":1}})", loader, "Invalid dummy_signature: expected boolean."},
        {hexEntry + R"(,"certificate":{"signspec":"{}","dummy_signature":true}})", loader,
            "A certificate takes either signspec or dummy_signature, not both."},
        {hexEntry + R"(,"data":[4096]})", loader, "Invalid image definition."},
        {hexEntry + R"(,"data":"x"})", loader, "Invalid image definition."},
        // A bad image member is reported before the loader object is read.
        {hexEntry + R"(,"data":[1]})", "{", "Invalid image definition."},
        {hexEntry + "}", R"({"settings":{}})", "JSON parse error."},
        {hexEntry + "}", "[]", "JSON parse error."},
        {R"({"file":")" + hex + R"(","type":"zip"})", loader, "Unknown file type: zip."},
        {R"({"file":")" + bin.string() + R"(","type":"bin","certificate":{"type":"sbl","loadaddr":0,"dummy_signature":true}})",
            loader, "A certificate applies to a hex or elf image only, not to 'bin'."},
        {hexEntry + R"(,"certificate":{"type":"sbl","dummy_signature":true}})", loader,
            "A certificate needs both type and loadaddr."},
        {hexEntry + R"(,"certificate":{"type":"sbl","loadaddr":0,"dummy_signature":false}})", loader,
            "A certificate needs either signspec or dummy_signature."},
        {hexEntry + R"(,"certificate":{"type":"sbl","loadaddr":0,"dummy_signature":true}})",
            R"({"id":"fk","settings":{"loadaddr":4096}})", "Missing certificate staging address."},
        {hexEntry + R"(,"certificate":{"type":"sbl","loadaddr":0,"dummy_signature":true}})",
            R"({"id":"fk","settings":{"loadaddr":4096,"cert":["2048"]}})", "Missing certificate staging address."},
        {hexEntry + R"(,"certificate":{"type":"sbl","loadaddr":0,"signspec":"{\"key\":\"AAAA\"}"}})", loader, ""},
        {R"({"file":")" + (dir / "plain.bin").string() + R"(","type":"tibin"})", loader,
            "Unable to load " + (dir / "plain.bin").string() + " as 'tibin': No certificate found.."},
        {R"({"file":")" + (dir / "plain.bin").string() + R"(","type":"raz"})", loader, ""},
    };
    for (const auto& c : cases)
    {
        // A fresh builder for each row keeps a message left by one row from satisfying the next.
        LoaderBuilder builder;
        boost::shared_ptr<ProgData> stage;
        EXPECT_FALSE(builder.createLoader(c.image, c.loader, false, stage)) << c.image;
        if (c.error.empty())
            EXPECT_FALSE(builder.mErrorString.empty()) << c.image;
        else
            EXPECT_EQ(builder.mErrorString, c.error) << c.image;
    }

    // This case stands outside the table because only the beginning of its message is fixed; the
    // rest comes from the hex reader.
    LoaderBuilder builder;
    boost::shared_ptr<ProgData> stage;
    const std::string broken = (dir / "broken.hex").string();
    EXPECT_FALSE(builder.createLoader(R"({"file":")" + broken + R"(","type":"hex"})", loader, false, stage));
    EXPECT_THAT(builder.mErrorString, testing::StartsWith("Unable to load " + broken + " as 'hex': "));
}

// The stage is flattened with its gaps filled: bytes far from the rest are refused, not filled. Run in a
// child under a memory cap.
TEST(RazBuilderLoader, FarApartImageIsNotFlattened)
{
    for (const uint32_t strayAddress : {0x40000000u, 0xFFFFFFF0u})
    {
        // The message is compared inside the lambda so that a single boolean tells the parent
        // whether the refusal was the expected one.
        const auto outcome = memorybound::runBounded(
            [strayAddress]
            {
                ProgData image(true, 1);
                image.addSegment(0x0, Bytes(16, 0x11));
                // The cast keeps the bit pattern: 0xFFFFFFF0 is passed as -16 and still means the
                // address sixteen bytes below 4 GiB.
                image.addSegment(static_cast<int>(strayAddress), Bytes(16, 0x22));
                LoaderEntry entry;
                entry.type = "hex";
                entry.certificate = StagedCertificateRequest{};
                entry.certificate->type = "sbl";
                entry.certificate->loadAddress = 0;
                entry.certificate->dummySignature = true;
                entry.loadAddress = 0x20000000;
                entry.certificateAddress = 0x1FFFF000;
                std::ostringstream out;
                std::string error;
                // The span is computed in 64 bits. For 0xFFFFFFF0 plus 16 the result is
                // 4294967296, which would wrap to 0 in 32 bits and look like a tiny image. The
                // limit of 16777216 bytes is 16 MiB.
                return !stageWithCertificate(image, entry, false, out, error) &&
                       error == "The loader image spans " + std::to_string(uint64_t{strayAddress} + 16) +
                                    " bytes from its lowest to its highest address; at most 16777216 can be staged "
                                    "as one block.";
            });
        EXPECT_EQ(outcome, memorybound::Outcome::Held) << std::hex << strayAddress << ": " << memorybound::describe(outcome);
    }
}

TEST(RazBuilderLoader, CertificatePaddingToAMultiple)
{
    // 1301 is 81 times 16 plus 5, so padding to a multiple of 16 adds 11 bytes and gives 1312. The
    // filler 0x5A is non-zero, which makes the zero padding easy to tell from the content.
    const Bytes der(1301, 0x5A);
    const Bytes stored = padCertificate(der, 16);
    ASSERT_EQ(stored.size(), 1312u);
    EXPECT_TRUE(std::equal(der.begin(), der.end(), stored.begin()));
    EXPECT_EQ(Bytes(stored.begin() + 1301, stored.end()), Bytes(11, 0));
    // A multiple of 1 leaves the data as it is, and a length that is already a multiple, such as
    // 32, gains no extra block.
    EXPECT_EQ(padCertificate(der, 1), der);
    EXPECT_EQ(padCertificate(Bytes(32, 1), 16).size(), 32u);
}

TEST(RazBuilderLoader, BinaryStagesBootRecordsAndTheLoaderNote)
{
    TemporaryDirectory dir;
    const auto bin = dir / "raw.bin";
    run("srec_cat -generate 0 6 -constant 0x77 -o " + quoted(bin) + " -binary");
    const std::string image = R"({"file":")" + bin.string() + R"(","type":"bin")";

    LoaderBuilder builder;
    boost::shared_ptr<ProgData> stage;
    // Without settings there is no load address, so the raw bytes stay at address 0.
    ASSERT_TRUE(builder.createLoader(image + "}", R"({"id":"fk"})", false, stage)) << builder.mErrorString;
    EXPECT_EQ(stage->mSegments, (ProgData::SegmentMap{{0u, Bytes(6, 0x77)}}));
    ASSERT_EQ(stage->mNotes.size(), 1u);
    // The note holds the loader's own text after a fixed prefix. It isn't parsed and written
    // again, which the later loader shows with the blank inside [1, 2] surviving.
    EXPECT_EQ(stage->getNoteAsString(0), R"({"loader": {"id":"fk"}})");
    EXPECT_FALSE(stage->mLoader);

    const std::string loader = R"({"id":"fk","settings":{"loadaddr":4096},"other":[1, 2]})";
    // The first data value is an address and the rest are 16-bit words stored low byte first. 256
    // is 0x100, 4660 is 0x1234 and becomes 34 12, and 22136 is 0x5678 and becomes 78 56. The image
    // itself moves to loadaddr 4096, which is 0x1000.
    ASSERT_TRUE(builder.createLoader(image + R"(,"data":[256,4660,22136]})", loader, false, stage))
        << builder.mErrorString;
    EXPECT_EQ(stage->mSegments, (ProgData::SegmentMap{{256u, Bytes{0x34, 0x12, 0x78, 0x56}}, {4096u, Bytes(6, 0x77)}}));
    EXPECT_EQ(stage->getNoteAsString(0), std::string("{\"loader\": ") + loader + "}");

    // A boot record over the image's own start is refused by the image, and so is the stage.
    EXPECT_FALSE(builder.createLoader(image + R"(,"data":[4096,1]})", loader, false, stage));
    EXPECT_EQ(builder.mErrorString, "Data already exists for this address.");
}

// The start address is set only when two conditions meet: a chip type that begins with "concerto"
// and a loader id that contains "Stellaris". Each of the last three rows breaks one of them;
// "concert" shows that a shorter name is not enough.
TEST(RazBuilderLoader, StellarisHexStartAddressOnConcertoChipsOnly)
{
    TemporaryDirectory dir;
    const std::string image = R"({"file":")" + hexStage(dir).string() + R"(","type":"hex"})";
    struct Case
    {
        const char* chipType;
        const char* loaderId;
        unsigned int start;
    } cases[] = {
        {"concerto", "TiStellarisUart", 0x20005000},
        {"concerto_m3", "StellarisFlash", 0x20005000},
        {"concert", "TiStellarisUart", 0},
        {"c28x", "TiStellarisUart", 0},
        {"concerto", "TiC2000Sci", 0},
    };
    for (const auto& c : cases)
    {
        // The chip's unit is two bytes, so a stage read with a unit of one byte can be told from
        // one that follows the chip.
        LoaderBuilder builder(std::string(R"({"architecture":{"type":")") + c.chipType + R"(","data_width_bytes":2}})");
        boost::shared_ptr<ProgData> stage;
        ASSERT_TRUE(builder.createLoader(image, std::string(R"({"id":")") + c.loaderId + "\"}", false, stage))
            << builder.mErrorString;
        EXPECT_EQ(stage->mStartAddress, c.start) << c.chipType << " " << c.loaderId;
        // A Stellaris loader reads the hex file in bytes whatever the chip's unit.
        const bool stellaris = std::string(c.loaderId).find("Stellaris") != std::string::npos;
        EXPECT_EQ(stage->mLauInBytes, stellaris ? 1 : 2) << c.loaderId;
    }
}

TEST(RazBuilderLoader, DummySignedCertificateStagedWithTheImage)
{
    TemporaryDirectory dir;
    // In hexadecimal the image is staged at 0x20000000 and the certificate 0x1000 below it, at
    // 0x1FFFF000.
    const std::string loader = R"({"id":"fk","settings":{"loadaddr":536870912,"cert":[536866816]}})";
    for (const bool hsm : {false, true})
    {
        // The certificate's loadaddr, 268435712 or 0x10000100, is separate from the staging
        // address in the loader settings. It is the value written inside the certificate, while
        // the settings decide where the two segments lie.
        const std::string image = R"({"file":")" + hexStage(dir).string() + R"(","type":"hex","certificate":{"type":")"
            + (hsm ? "hsm" : "sbl") + R"(","loadaddr":268435712,"padding":16,"dummy_signature":true}})";
        LoaderBuilder builder;
        boost::shared_ptr<ProgData> stage;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(builder.createLoader(image, loader, true, stage)) << builder.mErrorString;
        // The print flag is on in this call, so the silence comes from the dummy signature and not
        // from the flag.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "only a signspec certificate is announced";
        const Staged parts = stagedParts(*stage, 0x1FFFF000, 0x20000000);

        // The image flattened with zero bytes in its gap.
        Bytes expected(0x50, 0);
        std::fill(expected.begin(), expected.begin() + 0x20, 0x11);
        std::fill(expected.begin() + 0x40, expected.end(), 0x22);
        EXPECT_EQ(parts.block, expected);

        // The parser gets the padded segment, so it has to accept zero bytes after the end of the
        // DER.
        TiCertificateParser parser(parts.certificate);
        ASSERT_TRUE(parser.parse());
        ASSERT_TRUE(parser.getBootSequence());
        // The certificate type and the boot core follow from the type name in the entry: "sbl"
        // gives 1 and core 16, "hsm" gives 2 and core 0.
        EXPECT_EQ(parser.getBootSequence()->certificateType, hsm ? 2u : 1u);
        EXPECT_EQ(parser.getBootSequence()->bootCore, hsm ? 0u : 16u);
        EXPECT_EQ(parser.getBootSequence()->loadAddress, 0x10000100u);
        // The size counts the flattened image with its filled gap, 0x50 bytes, and not the 0x30
        // bytes that the hex file holds.
        EXPECT_EQ(parser.getBootSequence()->imageSize, 0x50u);
        ASSERT_TRUE(parser.getDebugInfo());
        EXPECT_EQ(parser.getDebugInfo()->debugType, 1u);

        const auto blockFile = dir / "block.bin";
        hextest::writeFile(blockFile, std::string(parts.block.begin(), parts.block.end()));
        // The hash must cover the staged block exactly, so it is compared with sha512sum over the
        // same bytes. The newline is added on the left because cut ends its output with one.
        ASSERT_TRUE(parser.getImageIntegrity());
        EXPECT_EQ(sectest::toHex(parser.getImageIntegrity()->hash) + "\n",
            upper(run("sha512sum " + quoted(blockFile) + " | cut -c1-128")));

        // Padded with zero bytes after the DER to a multiple of 16.
        uint64_t derLength = 0;
        // isCertificate reports the length of the DER alone. The segment size minus that length is
        // the padding, which must be less than one unit of 16 and all zero.
        ASSERT_TRUE(TiCertificateParser::isCertificate(parts.certificate, &derLength));
        EXPECT_EQ(parts.certificate.size() % 16, 0u);
        EXPECT_LT(parts.certificate.size() - derLength, 16u);
        EXPECT_EQ(Bytes(parts.certificate.begin() + static_cast<std::ptrdiff_t>(derLength), parts.certificate.end()),
            Bytes(parts.certificate.size() - derLength, 0));
    }
}

TEST(RazBuilderLoader, SignedCertificatesVerifyAndAreAnnounced)
{
    TemporaryDirectory dir;
    // The program is linked at 0x8000, but the settings ask for 8192, so the block is expected at
    // 0x2000 and the address in the ELF file doesn't carry over.
    const std::string elf = elfImage(dir, "kernel", Bytes(0x40, 0xC3), 0x8000).string();
    const std::string loader = R"({"id":"fk","settings":{"loadaddr":8192,"cert":[4096]}})";
    // The signer is identified by the SHA-256 of its public key in DER form. sha256sum prints a
    // file name after the digest, so only the first 64 characters are kept.
    const std::string keyHash = upper(run("openssl pkey -in " + quoted(boost::filesystem::path(sectest::keyPath(sectest::KeyKind::Ec, "stage")))
        + " -pubout -outform DER | sha256sum").substr(0, 64));

    const std::string image = R"({"file":")" + elf + R"(","type":"elf","certificate":{"type":"sbl","loadaddr":0,"swrv":7,)"
        + R"("signspec":)" + jsonString(inlineSpec()) + "}}";
    LoaderBuilder builder;
    boost::shared_ptr<ProgData> stage;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(builder.createLoader(image, loader, true, stage)) << builder.mErrorString;
    // The wording follows the certificate type: "sbl" is announced as a flash kernel and "hsm",
    // further down, as an HSM runtime. The revision is the entry's swrv.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Staged flash kernel certificate: software revision 7\n");
    const Staged parts = stagedParts(*stage, 4096, 8192);
    EXPECT_EQ(parts.block, Bytes(0x40, 0xC3));
    TiCertificateParser parser(parts.certificate);
    ASSERT_TRUE(parser.parse());
    EXPECT_TRUE(parser.verifySignature(keyHash));
    // Debug information goes with the dummy signature only, so a certificate with a real signature
    // must not have it.
    EXPECT_FALSE(parser.getDebugInfo());

    // Without the print flag nothing is written.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(builder.createLoader(image, loader, false, stage)) << builder.mErrorString;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A key held on a token.
    sectest::SoftHsmToken token;
    // The same key is imported into the token under the id 0C, so the hash computed from the key
    // file must verify this certificate too.
    token.importKey(sectest::keyPath(sectest::KeyKind::Ec, "stage"), "0C");
    const std::string hsmImage = R"({"file":")" + elf + R"(","type":"elf","certificate":{"type":"hsm","loadaddr":0,"swrv":2,)"
        + R"("signspec":)" + jsonString(token.spec("0C")) + "}}";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(builder.createLoader(hsmImage, loader, true, stage)) << builder.mErrorString;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Staged HSM runtime certificate: software revision 2\n");
    TiCertificateParser tokenSigned(stagedParts(*stage, 4096, 8192).certificate);
    ASSERT_TRUE(tokenSigned.parse());
    EXPECT_TRUE(tokenSigned.verifySignature(keyHash));

    // A signing specification the generator refuses ends the stage with its text.
    const std::string badSpec = R"({"file":")" + elf + R"(","type":"elf","certificate":{"type":"hsm","loadaddr":0,)"
        + R"("signspec":"{\"pkcs11\":{}}"}})";
    EXPECT_FALSE(builder.createLoader(badSpec, loader, true, stage));
    EXPECT_FALSE(builder.mErrorString.empty());
}

TEST(RazBuilderLoader, PackageWithAChainOfThreeStages)
{
    TemporaryDirectory dir;
    const Bytes app(0x100, 0xA1);
    const Bytes kernel(0x80, 0xB2);
    const auto appElf = elfImage(dir, "app", app, 0x0);
    const auto kernelBin = tibinFile(dir, kernel, 0x9000);
    const auto stageHex = hexStage(dir);

    // Three stages in order. The first loader has no image, as it loads the application. The
    // kernel goes to 36864, or 0x9000. The last stage has its certificate at 0x9000 and its image
    // at 40960, or 0xA000.
    const std::string loaders = std::string("[")
        + R"({"loader":{"id":"app"}},)"
        + R"({"loader":{"id":"kernel","settings":{"loadaddr":36864},"image":{"file":")" + kernelBin.string()
        + R"(","type":"tibin"}}},)"
        + R"({"loader":{"id":"stage","settings":{"loadaddr":40960,"cert":[36864]},"image":{"file":")"
        + stageHex.string() + R"(","type":"hex","certificate":{"type":"sbl","loadaddr":0,"dummy_signature":true}}}}])";
    const std::string recipe = R"({"global":{"speed":4},"editor":{},"loaders":)" + loaders + "}";

    // A plain builder is enough here because extend takes the chip text and sets the chip itself.
    RazBuilder builder;
    ASSERT_TRUE(builder.loadBinary(appElf)) << builder.mErrorString;
    std::string banner, key;
    ASSERT_TRUE(builder.extend("board", recipe, chipText(), banner, key)) << builder.mErrorString;
    const auto package = dir / "chain.raz";
    ASSERT_TRUE(builder.save(package, "", key)) << builder.mErrorString;

    boost::shared_ptr<ProgData> image;
    ASSERT_TRUE(RazBuilder::getProgDataFromRaz(package, "", "", image)) << RazBuilder::mStaticErrorString;
    EXPECT_EQ(image->getBinaryBlock(0, 0x100, 0xFF), app);
    ASSERT_TRUE(image->mLoader);
    const ProgData& second = *image->mLoader;
    // Only the kernel bytes are left: the certificate and its padding in front of the image are
    // not part of the stage.
    EXPECT_EQ(second.mSegments, (ProgData::SegmentMap{{0x9000u, kernel}}));
    // The image member is gone from the stored loader, since the stage itself now carries the
    // image; the other members stay.
    EXPECT_EQ(second.getNoteAsString(0), R"({"loader": {"id":"kernel","settings":{"loadaddr":36864}}})");
    ASSERT_TRUE(second.mLoader);
    const ProgData& third = *second.mLoader;
    EXPECT_EQ(third.mSegments.size(), 2u);
    EXPECT_EQ(third.mSegments.count(0x9000u) + third.mSegments.count(0xA000u), 2u);
    EXPECT_FALSE(third.mLoader);

    std::string target, config, chipId, chip;
    ASSERT_TRUE(RazBuilder::getConfigFromRaz(package, "", "", target, config, chipId, chip, banner))
        << RazBuilder::mStaticErrorString;
    rapidjson::Document document;
    ASSERT_TRUE(parseJson(document, config));
    ASSERT_EQ(document["loaders"].Size(), 3u);
    // On reading back, each loader's image points into the package itself, with the stage's
    // position as its index. The application is 0, the kernel 1 and the last stage 2.
    for (rapidjson::SizeType k = 0; k < 3; ++k)
    {
        const auto& entry = document["loaders"][k]["loader"]["image"];
        EXPECT_EQ(entry["index"].GetUint64(), k);
        EXPECT_EQ(std::string(entry["type"].GetString()), "raz");
    }

    // A "raz" image entry takes stage k of the package, without notes or the stages after it.
    const std::string fromRaz = R"({"file":")" + package.string() + R"(","type":"raz","index":)";
    LoaderBuilder reader;
    boost::shared_ptr<ProgData> stage;
    ASSERT_TRUE(reader.createLoader(fromRaz + "1}", R"({"id":"again"})", false, stage)) << reader.mErrorString;
    EXPECT_EQ(stage->mSegments, second.mSegments);
    // The single note is the loader given in this call. The notes that the stage had inside the
    // package are dropped.
    EXPECT_EQ(stage->mNotes.size(), 1u);
    EXPECT_FALSE(stage->mLoader);
    ASSERT_TRUE(reader.createLoader(fromRaz + "2}", R"({"id":"again"})", false, stage)) << reader.mErrorString;
    EXPECT_EQ(stage->mSegments, third.mSegments);
    // A non-integer index counts as 0: the application image.
    ASSERT_TRUE(reader.createLoader(fromRaz + "\"1\"}", R"({"id":"again"})", false, stage)) << reader.mErrorString;
    EXPECT_EQ(stage->mSegments, image->mSegments);
    // With three stages, 3 is the first index past the end. 4294967296 is 2 to the 32nd and would
    // become 0 if it were cut to 32 bits, which would quietly pick the application, so the full
    // value must be checked.
    for (const char* index : {"3", "-1", "4294967296", "18446744073709551615"})
    {
        EXPECT_FALSE(reader.createLoader(fromRaz + index + "}", R"({"id":"again"})", false, stage)) << index;
        EXPECT_EQ(reader.mErrorString, "Invalid index into raz.") << index;
    }

    // The payload carries the stages as nested type-4 notes.
    SynchronizedRazIo io(package);
    std::string payload;
    SynchronizedRazIo::IoError_t code;
    ASSERT_TRUE(io.read(payload, "", "", 1000, &code)) << io.lastError;
    const auto outer = dir / "payload.elf";
    hextest::writeFile(outer, payload);
    // readelf names note type 4 after the GNU owner's meaning of it; its description is the stage's ELF.
    const std::string nestedNote = "(GO BUILDID|\\(0x00000004\\))\n +description data: 7f 45 4c 46 ";
    EXPECT_THAT(run("readelf -n " + quoted(outer)), testing::ContainsRegex(nestedNote));
    // The kernel stage read from the package is encoded again. Its own ELF must again contain a
    // nested note, which proves that the third stage hangs inside the second and not beside it.
    ElfData nested(second);
    std::ostringstream secondElf(std::ios::binary);
    ASSERT_TRUE(nested.save(secondElf, true)) << nested.mLastError;
    hextest::writeFile(dir / "second.elf", secondElf.str());
    EXPECT_THAT(run("readelf -n " + quoted(dir / "second.elf")), testing::ContainsRegex(nestedNote));
    // The nested stage's ELF is the note's payload, byte for byte.
    EXPECT_NE(payload.find(secondElf.str()), std::string::npos);
}

}  // namespace raz_builder_loader_cases
