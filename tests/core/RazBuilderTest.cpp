/*
 * Drives RazBuilder through its whole path and also through single steps. Most tests write a hex
 * image with srec_cat, load it, call extend with a recipe and a chip, save the package and read it
 * back with the static readers. Malformed or older packages are written by hand through
 * SynchronizedRazIo, which bypasses extend. Builder calls leave their message in mErrorString,
 * while the static readers share mStaticErrorString, so it must be read before the next such call.
 * Command line tools such as openssl and readelf act as independent references for the expected
 * bytes.
 */
#include "core/RazBuilder.h"

#include "../hex/HexTestSupport.h"
#include "hex/SynchronizedRazIo.h"
#include "image/ElfData.h"
#include "image/JsonParse.h"
#include "support/MemoryBoundChild.h"
#include "utils/Base64.h"

#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

using namespace hextest;

namespace {

const boost::filesystem::path kData = boost::filesystem::path(TVX_TEST_DATA_DIR) / "core";

// A failing command is recorded without ending the test, and its output is still returned. Where
// the exit status should not matter, tests call runCommand directly.
std::string run(const std::string& command)
{
    int status = -1;
    const std::string output = runCommand(command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << output;
    return output;
}

std::string chipText(const std::string& name = "chip-two-banks.json")
{
    std::string text = readFile(kData / name);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Builds a recipe around a fixed "speed" member. The comma is added only when there are further
// global members, so an empty argument still gives valid JSON. A build that consumes all of its
// option members therefore leaves {"speed":4} behind.
std::string recipe(const std::string& globalMembers = "", const std::string& loaders = R"([{"loader":{"name":"fk"}}])")
{
    return R"({"global":{"speed":4)" + std::string(globalMembers.empty() ? "" : ",") + globalMembers
        + R"(},"editor":{"view":1},"loaders":)" + loaders + "}";
}

// An Intel-hex image with a gap: 0x20 bytes of 0x11 at 0x0000 and 0x10 bytes of 0x22 at 0x0040.
boost::filesystem::path makeHexImage(const TemporaryDirectory& dir, const std::string& ranges = "")
{
    // The name is fixed, so a second call in the same directory replaces the file; load an image
    // before making the next. Non-empty `ranges` replaces the default ranges and doesn't add to
    // them.
    const auto path = dir / "app.hex";
    run("srec_cat " + (ranges.empty() ? "-generate 0x0 0x20 -constant 0x11 -generate 0x40 0x50 -constant 0x22" : ranges)
        + " -o '" + path.string() + "' -intel");
    return path;
}

// Opens the container and returns what is inside it, already deciphered when a passphrase is
// given. This gives the plain ELF bytes without going through RazBuilder.
std::string payloadOf(const boost::filesystem::path& path, const std::string& passphrase = "")
{
    SynchronizedRazIo io(path);
    std::string payload;
    SynchronizedRazIo::IoError_t code;
    EXPECT_TRUE(io.read(payload, passphrase, "", 1000, &code)) << io.lastError;
    return payload;
}

// Puts arbitrary bytes into an unprotected container, so that a broken payload can reach the
// readers inside a valid package. A failed ASSERT leaves this helper only; the calling test goes
// on.
void writePayload(const boost::filesystem::path& path, const std::string& payload)
{
    SynchronizedRazIo io(path);
    SynchronizedRazIo::IoError_t code;
    ASSERT_TRUE(io.write(payload, "", "", 1000, &code)) << io.lastError;
}

// Encodes an image as the ELF bytes of a payload, both for building packages by hand and for
// comparing with what save wrote.
std::string elfOf(const ProgData& image)
{
    ElfData encoder(image);
    std::ostringstream out(std::ios::binary);
    EXPECT_TRUE(encoder.save(out, true)) << encoder.mLastError;
    return out.str();
}

struct Built
{
    boost::filesystem::path package;
    std::string banner;
};

// Builds and saves a package from the hex image; fails the test on any error.
Built buildPackage(const TemporaryDirectory& dir, const std::string& recipeText, const std::string& chip,
    const std::string& passphrase = "", const std::string& targetName = "board", std::string banner = "")
{
    RazBuilder builder;
    // EXPECT is used throughout because the function returns a value. After a failed step the
    // later ones still run and report their own errors.
    EXPECT_TRUE(builder.loadHex(makeHexImage(dir), true, 1)) << builder.mErrorString;
    std::string key;
    // extend fills in the key, and save needs it, so the two calls must stay in this order. The
    // banner is this function's own copy, which extend may overwrite, and the result is returned
    // beside the path.
    EXPECT_TRUE(builder.extend(targetName, recipeText, chip, banner, key)) << builder.mErrorString;
    const auto package = dir / "app.raz";
    EXPECT_TRUE(builder.save(package, passphrase, key)) << builder.mErrorString;
    return {package, banner};
}

} // namespace

TEST(RazBuilderPackage, BuildsAndReadsBackWithNotesInOrder)
{
    TemporaryDirectory dir;
    const auto built = buildPackage(dir, recipe(R"("append_crc":true,"bannerhead64":"SGVsbG8=")"), chipText());
    // The decoded heading comes first, then the start address, then the CRC line. Banner text
    // comes from the heading and from the processing steps.
    EXPECT_THAT(built.banner, testing::StartsWith("Hello\nImage starts at 0x0\nCRC Info added at 0x"));

    boost::shared_ptr<ProgData> image;
    ASSERT_TRUE(RazBuilder::getProgDataFromRaz(built.package, "", "", image)) << RazBuilder::mStaticErrorString;
    EXPECT_EQ(1, image->mLauInBytes);
    EXPECT_EQ(image->getVal(0x00), 0x11u);
    EXPECT_EQ(image->getVal(0x40), 0x22u);
    // Address 0x30 lies in the gap between the two ranges and reads as 0xFF, the erased value,
    // rather than zero.
    EXPECT_EQ(image->getVal(0x30), 0xFFu);
    EXPECT_EQ(image->getBottomAddress(), 0u);
    // The end of the image is aligned to the chip's programming unit, so the top address must be a
    // multiple of 8.
    EXPECT_EQ(image->getTopAddress() % 8, 0u);

    // The order of the notes is part of what this test fixes; checking one member name per
    // position catches a swap that a search would miss.
    const char* members[] = {"chip", "global", "editor", "loader", "target_name", "banner64"};
    ASSERT_EQ(image->mNotes.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        rapidjson::Document note;
        ASSERT_TRUE(parseJson(note, image->getNoteAsString(i)));
        EXPECT_TRUE(note.IsObject() && note.HasMember(members[i])) << image->getNoteAsString(i);
    }
    EXPECT_EQ(image->getNoteAsString(3), R"({"loader": {"name":"fk"}})");
    EXPECT_EQ(image->getNoteAsString(4), R"({"target_name": "board"})");
    std::string banner;
    // The text before the value, {"banner64": ", is 14 characters long, and the closing quote and
    // brace are two more. Starting at 14 and taking the size minus 16 leaves just the base64
    // value.
    ASSERT_TRUE(decodeBase64(image->getNoteAsString(5).substr(14, image->getNoteAsString(5).size() - 16), banner));
    EXPECT_EQ(banner, built.banner);

    const auto elfFile = dir / "payload.elf";
    // The payload is also given to readelf, so that the notes and load segments are confirmed by a
    // tool that shares no code with the writer.
    writeFile(elfFile, payloadOf(built.package));
    const std::string notes = run("readelf -n '" + elfFile.string() + "'");
    EXPECT_THAT(notes, testing::HasSubstr("tools.torvex.io"));
    EXPECT_THAT(notes, testing::HasSubstr("0x00000003"));
    EXPECT_THAT(run("readelf -l '" + elfFile.string() + "'"), testing::HasSubstr("LOAD"));
}

TEST(RazBuilderPackage, CallerBannerIsReplacedByReport)
{
    TemporaryDirectory dir;
    // The caller's text is made long and uniform so that any remnant would show. Once processing
    // has something to report, the report replaces the text and is not appended to it.
    const auto built = buildPackage(dir, recipe(R"("append_crc":true)"), chipText(), "", "board",
        std::string(500, 'x'));
    EXPECT_THAT(built.banner, testing::StartsWith("Image starts at 0x0\n"));
    EXPECT_EQ(built.banner.find("xx"), std::string::npos);
}

TEST(RazBuilderPackage, PassphraseAndSigningKey)
{
    TemporaryDirectory dir;
    run("openssl genpkey -algorithm ed25519 -outform DER -out '" + (dir / "k.der").string() + "'");
    run("openssl pkey -inform DER -in '" + (dir / "k.der").string() + "' -pubout -outform DER -out '"
        + (dir / "k.pub").string() + "'");
    // With -w0 base64 prints a single line without a newline, so the output can go straight into a
    // JSON string.
    const std::string privateKey = runCommand("base64 -w0 '" + (dir / "k.der").string() + "'");
    const std::string publicKey = runCommand("base64 -w0 '" + (dir / "k.pub").string() + "'");

    // The razspec value is JSON held in a string, hence the escaped quotes. One iteration and 1024
    // units of memory keep the key derivation quick, and the two values can be recognised in the
    // container.
    const auto built = buildPackage(dir,
        recipe(R"("sigkey":")" + privateKey + R"(","razspec":"{\"protection\":{\"iterations\":1,\"memory\":1024,\"parallelism\":1}}")"),
        chipText(), "secret");
    const std::string container = readFile(built.package);
    // The protection settings must be readable in the container itself, because a reader needs
    // them to derive the key before anything can be deciphered.
    EXPECT_THAT(container, testing::HasSubstr("protection=\"aes2\""));
    EXPECT_THAT(container, testing::HasSubstr("iterations=\"1\""));
    EXPECT_THAT(container, testing::HasSubstr("memory=\"1024\""));

    boost::shared_ptr<ProgData> image;
    EXPECT_TRUE(RazBuilder::getProgDataFromRaz(built.package, "secret", publicKey, image))
        << RazBuilder::mStaticErrorString;
    // A wrong passphrase with the right public key must fail at deciphering, which the start of
    // the message shows.
    EXPECT_FALSE(RazBuilder::getProgDataFromRaz(built.package, "wrong", publicKey, image));
    EXPECT_THAT(RazBuilder::mStaticErrorString, testing::StartsWith("Unable to decipher file. "));
}

TEST(RazBuilderConfig, ConfigurationDocument)
{
    TemporaryDirectory dir;
    // The name holds quotes and a backslash, so it returns unchanged only if it is escaped when
    // the note is written and unescaped when it is read.
    const std::string name = "a \"quoted\" \\ name";
    const auto built = buildPackage(dir, recipe(R"("smart_sector":true)"), chipText(), "pw", name);
    std::string target, config, chipId, chip, banner;
    ASSERT_TRUE(RazBuilder::getConfigFromRaz(built.package, "pw", "", target, config, chipId, chip, banner))
        << RazBuilder::mStaticErrorString;
    EXPECT_EQ(target, name);
    EXPECT_TRUE(banner.empty()) << "no report without processing output";
    // The chip id is the upper-case MD5 of the package's path, not of its contents, so the same
    // package under another path has another id. printf adds no newline to the hashed text; the
    // one added to chipId matches the line end of tr's output.
    const std::string md5 = run("printf %s '" + built.package.string() + "' | md5sum | cut -c1-32 | tr a-f A-F");
    EXPECT_EQ(chipId + "\n", md5);
    ChipDef chipDef;
    EXPECT_TRUE(chipDef.set("", chip)) << chipDef.getLastError();

    rapidjson::Document document;
    ASSERT_TRUE(parseJson(document, config));
    // Comparing documents would not show the order, because rapidjson treats objects as equal in
    // any member order. The names are therefore collected in sequence.
    std::vector<std::string> order;
    for (const auto& member : document.GetObject())
        order.emplace_back(member.name.GetString());
    EXPECT_EQ(order, (std::vector<std::string>{"chip_id", "loaders", "global", "editor"}));
    ASSERT_EQ(document["loaders"].Size(), 1u);
    // The loader's image refers back to the package and carries the passphrase that opened it, so
    // that the configuration alone is enough to open it again.
    const std::string expectedImage = R"({"file":")" + built.package.string()
        + R"(","type":"raz","index":0,"pass_phrase":"pw","pub_key":""})";
    rapidjson::Document expected;
    ASSERT_TRUE(parseJson(expected, expectedImage));
    EXPECT_TRUE(document["loaders"][0]["loader"]["image"] == expected);
    EXPECT_FALSE(document["loaders"][0]["loader"].HasMember("bootrecord"));
    // With smart_sector on, the sector selection starts out equal to the mask of sectors that the
    // image needs erased.
    EXPECT_TRUE(document["global"]["sector_mask"] == document["global"]["image_erasable_sector_mask"]);
}

namespace {

// A package written by hand: stage 0 with `notes`, and `extraStages` nested stages each with one loader note.
boost::filesystem::path handPackage(const TemporaryDirectory& dir, const std::vector<std::string>& notes,
    int extraStages = 0, std::vector<std::string> stageNotes = {})
{
    // The chain is built from the last stage back to the first, because a stage has to hold its
    // follower before it is added to its own parent. With two extra stages, stage 2 is made first,
    // stage 1 takes it in, and the image takes stage 1.
    std::unique_ptr<ProgData> chain;
    for (int k = extraStages; k >= 1; --k)
    {
        ProgData stage(true, 1);
        stage.addSegment(0x100 * k, std::vector<uint8_t>{1, 2, 3, 4});
        // Without a text of its own a stage gets a default note with a bootrecord member, which
        // lets tests check that reading drops it.
        stage.addNote(k - 1 < static_cast<int>(stageNotes.size()) ? stageNotes[k - 1]
                                                                   : R"({"loader":{"bootrecord":[1],"k":)" + std::to_string(k) + "}}");
        if (chain)
            stage.addLoader(*chain);
        chain = std::make_unique<ProgData>(stage);
    }
    ProgData image(true, 1);
    image.addSegment(0, std::vector<uint8_t>{9, 9, 9, 9});
    for (const auto& note : notes)
        image.addNote(note);
    if (chain)
        image.addLoader(*chain);
    // The path is the same on each call, so a later package in the same directory overwrites the
    // earlier one.
    const auto path = dir / "hand.raz";
    writePayload(path, elfOf(image));
    return path;
}

// The notes that a readable package needs. Tests leave one out or replace one at a time, so that
// an error can be put down to that note.
const std::string kChipNote = R"({"chip": {"architecture":{"type":"c28x","data_width_bytes":1}}})";
const std::string kGlobalNote = R"({"global": {"a":1}})";
const std::string kLoaderNote = R"({"loader": {"name":"fk"}})";
const std::string kTargetNote = R"({"target_name": "t"})";

} // namespace

// The package follows an older note layout, with a plain "banner" and a separate "script" note.
// The reader has to merge these into the same results that newer packages give.
TEST(RazBuilderConfig, ThreeStagesAndLegacyNotes)
{
    TemporaryDirectory dir;
    // writeWord(0x100, 1) encoded: d3JpdGVXb3JkKDB4MTAwLCAxKQ==
    const auto path = handPackage(dir,
        {kChipNote, kGlobalNote, kLoaderNote, kTargetNote, R"({"banner": "plain banner"})",
            R"({"script": "d3JpdGVXb3JkKDB4MTAwLCAxKQ=="})"},
        2);
    std::string target, config, chipId, chip, banner;
    ASSERT_TRUE(RazBuilder::getConfigFromRaz(path, "", "", target, config, chipId, chip, banner))
        << RazBuilder::mStaticErrorString;
    EXPECT_EQ(banner, "plain banner");
    rapidjson::Document document;
    ASSERT_TRUE(parseJson(document, config));
    ASSERT_EQ(document["loaders"].Size(), 3u);
    for (unsigned k = 0; k < 3; ++k)
    {
        EXPECT_EQ(document["loaders"][k]["loader"]["image"]["index"].GetInt(), static_cast<int>(k));
        // The nested stages were written with a bootrecord in their notes, so its absence shows
        // that the reader removes it.
        EXPECT_FALSE(document["loaders"][k]["loader"].HasMember("bootrecord"));
    }
    // The editor note is optional: leaving it out is no error, and the configuration simply lacks
    // the member.
    EXPECT_FALSE(document.HasMember("editor"));
    rapidjson::Document chipDocument;
    ASSERT_TRUE(parseJson(chipDocument, chip)) << chip;
    std::string script;
    ASSERT_TRUE(decodeBase64(chipDocument["script"].GetString(), script));
    // The older script call had no handle argument. The reader decodes the script, turns
    // writeWord(0x100, 1) into writeWord(h, 0x100, 1), encodes it again and stores it in the chip
    // definition.
    EXPECT_EQ(script, "writeWord(h, 0x100, 1)");

    // A banner64 note wins over the plain one; a script without writeWord(0 keeps its text.
    const auto second = handPackage(dir,
        {kChipNote, kGlobalNote, kLoaderNote, kTargetNote, R"({"banner": "old"})",
            R"({"banner64": "bmV3"})", R"({"script": "eCA9IDE="})"});
    ASSERT_TRUE(RazBuilder::getConfigFromRaz(second, "", "", target, config, chipId, chip, banner));
    EXPECT_EQ(banner, "new");
    // The script is appended as the last member of the chip text, just before its closing brace,
    // so the rest of the chip text stays as it was.
    EXPECT_THAT(chip, testing::HasSubstr(R"(, "script":"eCA9IDE="})"));

    // A script that is not a string can't be decoded. The whole read fails instead of returning a
    // chip without its script.
    const auto bad = handPackage(dir, {kChipNote, kGlobalNote, kLoaderNote, kTargetNote, R"({"script": 5})"});
    EXPECT_FALSE(RazBuilder::getConfigFromRaz(bad, "", "", target, config, chipId, chip, banner));
    EXPECT_EQ(RazBuilder::mStaticErrorString, "Unable to add legacy script.");
}

TEST(RazBuilderConfig, MissingOrMalformedNotes)
{
    // One hundred thousand nested arrays. A parser that recursed once per level could exhaust the
    // stack, so the expected result is the ordinary parse error.
    const std::string deep = "{\"global\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Each row removes or spoils one of the chip, target, loader or global notes, and all of these
    // give the same message. The last row shows that the optional editor note has its own text
    // when it has the wrong type.
    const struct
    {
        std::vector<std::string> notes;
        std::string error;
    } cases[] = {
        {{kGlobalNote, kLoaderNote, kTargetNote}, "JSON parse error."},
        {{R"({"chip": 1})", kGlobalNote, kLoaderNote, kTargetNote}, "JSON parse error."},
        {{kChipNote, kGlobalNote, kLoaderNote}, "JSON parse error."},
        {{kChipNote, kGlobalNote, kLoaderNote, R"({"target_name": 3})"}, "JSON parse error."},
        {{kChipNote, kGlobalNote, kTargetNote}, "JSON parse error."},
        {{kChipNote, kLoaderNote, kTargetNote}, "JSON parse error."},
        {{kChipNote, deep, kLoaderNote, kTargetNote}, "JSON parse error."},
        {{kChipNote, R"({"global": []})", kLoaderNote, kTargetNote}, "JSON parse error."},
        {{kChipNote, kGlobalNote, kLoaderNote, kTargetNote, R"({"editor": 2})"}, "JSON parse error (editor)."},
    };
    for (const auto& c : cases)
    {
        TemporaryDirectory dir;
        std::string target, config, chipId, chip, banner;
        EXPECT_FALSE(RazBuilder::getConfigFromRaz(handPackage(dir, c.notes), "", "", target, config, chipId, chip,
            banner));
        EXPECT_EQ(RazBuilder::mStaticErrorString, c.error) << c.notes.size();
    }
}

TEST(RazBuilderRead, BadPayloads)
{
    // The payloads sit in valid containers, so the failures come from decoding the payload. Three
    // bytes are too few to recognise a format, while the four bytes of the ELF magic get as far as
    // the loader. The magic is written as two literals because in one the E would be read as
    // another hex digit of the escape.
    const struct
    {
        std::string payload;
        std::string error;
    } cases[] = {
        {"abc", "Not enough data in raz file."},
        {std::string("\x7F") + "ELF", "Unable to load file."},
        {std::string("\x7F") + "ELF" + std::string(60, '\0'), "Unable to load file."},
        {"<?xml version=\"1.0\"?><raz-data/>", "Unable to load file."},
    };
    for (const auto& c : cases)
    {
        TemporaryDirectory dir;
        writePayload(dir / "p.raz", c.payload);
        boost::shared_ptr<ProgData> image;
        EXPECT_FALSE(RazBuilder::getProgDataFromRaz(dir / "p.raz", "", "", image));
        EXPECT_EQ(RazBuilder::mStaticErrorString, c.error);
        // The output pointer has to stay empty after a failure, so that a caller can't go on with
        // a half-read image.
        EXPECT_FALSE(image);
    }
    TemporaryDirectory dir;
    boost::shared_ptr<ProgData> image;
    // Here the container itself can't be opened, which gives a different message from the payload
    // errors above.
    EXPECT_FALSE(RazBuilder::getProgDataFromRaz(dir / "missing.raz", "", "", image));
    EXPECT_THAT(RazBuilder::mStaticErrorString, testing::StartsWith("Unable to read file. "));
}

// An ELF payload whose `count` load headers all name the same block of 1 MiB, each at its own address.
std::string repeatedLoadPayload(uint16_t count)
{
    // The block follows the 52-byte ELF header and the program headers of 32 bytes each. For one
    // header it starts at 84, for 1024 headers at 32820.
    const size_t blockOffset = 52 + size_t{count} * 32;
    std::string elf(blockOffset + 1024 * 1024, '\x5A');
    // Writes a value low byte first, as the little-endian header fields need, whatever the byte
    // order of the machine running the test.
    const auto put = [&elf](size_t at, uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            elf[at + i] = static_cast<char>(value >> (8 * i));
    };
    // The buffer was filled with 0x5A for the block, so the header area has to be cleared; fields
    // that are not set below then read as zero.
    std::fill(elf.begin(), elf.begin() + static_cast<std::ptrdiff_t>(blockOffset), '\0');
    // The magic is followed by three ones: 32-bit class, little-endian data and header version.
    // The literal is split so that the E isn't taken as part of the escape.
    elf.replace(0, 7, "\x7F" "ELF\x01\x01\x01");
    put(16, 2, 2);  // executable
    put(18, 40, 2); // byte-addressed machine
    put(20, 1, 4);
    put(28, 52, 4); // program headers follow the header
    put(40, 52, 2);
    put(42, 32, 2);
    put(44, count, 2);
    // Each header is a LOAD entry with the same file offset and a file size of 1 MiB. The physical
    // address moves on by 2 MiB per entry, so neighbouring blocks leave a gap of 1 MiB and do not
    // overlap.
    for (size_t i = 0; i < count; ++i)
    {
        const size_t at = 52 + i * 32;
        put(at, 1, 4);
        put(at + 4, static_cast<uint32_t>(blockOffset), 4);
        put(at + 12, static_cast<uint32_t>(i * 0x200000), 4);
        put(at + 16, 1024 * 1024, 4);
    }
    return elf;
}

TEST(RazBuilderRead, LoadHeadersThatRepeatOneBlockAreRefused)
{
    // The file grows by only 32 bytes per header, but loading it would take 1 MiB for each: 1024
    // headers ask for 1 GiB and 4096 for 4 GiB. Both readers must refuse it before that much is
    // copied.
    for (const uint16_t count : {uint16_t{1024}, uint16_t{4096}})
    {
        TemporaryDirectory dir;
        writePayload(dir / "p.raz", repeatedLoadPayload(count));
        boost::shared_ptr<ProgData> image;
        EXPECT_FALSE(RazBuilder::getProgDataFromRaz(dir / "p.raz", "", "", image)) << count;
        EXPECT_EQ(RazBuilder::mStaticErrorString, "Unable to load file.") << count;
        EXPECT_FALSE(image);
        std::string target, configuration, chipId, chipText, banner;
        EXPECT_FALSE(RazBuilder::getConfigFromRaz(dir / "p.raz", "", "", target, configuration, chipId, chipText, banner));
        EXPECT_EQ(RazBuilder::mStaticErrorString, "Unable to load file.") << count;
    }
    // The same block named once is an ordinary package image.
    TemporaryDirectory dir;
    // The counterpart with one header shows that the hand-made file is valid and that the refusals
    // above come from the repetition.
    writePayload(dir / "p.raz", repeatedLoadPayload(1));
    boost::shared_ptr<ProgData> image;
    ASSERT_TRUE(RazBuilder::getProgDataFromRaz(dir / "p.raz", "", "", image)) << RazBuilder::mStaticErrorString;
    EXPECT_EQ(image->mSegments.at(0).size(), 1024u * 1024u);
}

TEST(RazBuilderRecipe, BadRecipes)
{
    // Wrong types are refused and not converted, so 0 is no substitute for false in append_crc.
    // For the protection values, 0, a fraction and 4294967296, which is one more than 32 bits
    // hold, are each out of range.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"  ", "JSON parse error."},
        {"[]", "JSON parse error."},
        {R"({"global":{},"editor":{},"loaders":[],})", "JSON parse error."},
        {R"({"editor":{},"loaders":[]})", "JSON parse error (global)."},
        {recipe(R"("smart_sector":1)"), "'smart_sector' invalid"},
        {recipe(R"("allow_otp":"yes")"), "'allow_otp' invalid"},
        {recipe(R"("allow_seccfg":null)"), "'allow_seccfg' invalid"},
        {recipe(R"("append_crc":0)"), "'append_crc' invalid"},
        {recipe(R"("encspec":"{}","enckeys":1)"), "'enckeys' not supported. Use 'encspec' instead."},
        {recipe(R"("encspec":{})"), "'encspec' invalid"},
        {recipe(R"("razspec":{})"), "'razspec' invalid"},
        {recipe(R"("razspec":"nope")"), "Unable to decode 'razspec'."},
        {recipe(R"("razspec":"{\"sigkey\":1}")"),
            "'razspec' with 'sigkey' or 'encryption' is not supported. Use 'sigkey' instead."},
        {recipe(R"("razspec":"{\"protection\":1}")"), "'razspec' has an invalid 'protection' member."},
        {recipe(R"("razspec":"{\"protection\":{\"iterations\":0}}")"), "'razspec' has an invalid 'iterations' value."},
        {recipe(R"("razspec":"{\"protection\":{\"memory\":1.5}}")"), "'razspec' has an invalid 'memory' value."},
        {recipe(R"("razspec":"{\"protection\":{\"parallelism\":4294967296}}")"),
            "'razspec' has an invalid 'parallelism' value."},
        {recipe(R"("sigkey":1)"), "'sigkey' invalid"},
        {recipe(R"("certspec":1)"), "'certspec' invalid"},
        {recipe(R"("debugopts":1)"), "'debugopts' invalid"},
        {recipe(R"("bannerhead64":1)"), "'bannerhead64' invalid"},
        {R"({"global":{},"editor":1,"loaders":[]})", "JSON parse error (editor)."},
        {R"({"global":{},"editor":{},"loaders":{}})", "JSON parse error (loaders)."},
        {R"({"global":{},"editor":{},"loaders":[{"loader":1}]})", "JSON parse error (loader)."},
        {R"({"global":{},"editor":{},"loaders":[{"image":{}}]})", "JSON parse error (loader)."},
    };
    for (const auto& c : cases)
    {
        RazBuilder builder;
        // createRecipe only parses and checks, so neither an image nor a chip is loaded for these
        // cases.
        RazBuilderRecipe parsed;
        EXPECT_FALSE(builder.createRecipe(c.text, parsed)) << c.text;
        EXPECT_EQ(builder.mErrorString, c.error) << c.text;
    }
}

TEST(RazBuilderRecipe, FieldsAndLoaders)
{
    RazBuilder builder;
    RazBuilderRecipe parsed;
    // The preset value shows how defaults work: razspec names only the iterations, so those become
    // 3 while the memory value stays at 77.
    parsed.protection.memory = 77;
    ASSERT_TRUE(builder.createRecipe(
        recipe(R"("smart_sector":false,"crcmode":3,"razspec":"{\"protection\":{\"iterations\":3}}","debugopts":"not json")",
            R"([{"loader":{"image":{"file":"a"},"bootrecord":[1,2]}},{"loader":{"x":1}}])"),
        parsed))
        << builder.mErrorString;
    // Option members that the builder reads itself are taken out of the global text, so only
    // "speed" is left to be stored.
    EXPECT_EQ(parsed.global, R"({"speed":4})");
    EXPECT_EQ(parsed.editor, R"({"view":1})");
    EXPECT_EQ(parsed.protection.iterations, 3);
    EXPECT_EQ(parsed.protection.memory, 77);
    // Unreadable debugopts are tolerated and leave the certificate print flag off; a debugopts
    // member that is not a string is an error.
    EXPECT_FALSE(parsed.printCertInfo);
    // A loader's bootrecord moves into its image entry under the name "data". A loader without an
    // image yields an empty string, which keeps both lists the same length and index k meaning the
    // same loader in each.
    EXPECT_EQ(parsed.images, (std::vector<std::string>{R"({"file":"a","data":[1,2]})", ""}));
    // The image member is removed from the loader text, while the bootrecord is left in place as
    // null.
    EXPECT_EQ(parsed.loaders, (std::vector<std::string>{R"({"bootrecord":null})", R"({"x":1})"}));
}

TEST(RazBuilderProcess, CrcReportAndProtectedCrc)
{
    RazBuilder builder;
    // processBinary is called here without extend, so the test has to set the chip first.
    builder.mChipDef = boost::make_shared<ChipDef>();
    ASSERT_TRUE(builder.mChipDef->set("", chipText()));
    RazBuilderRecipe withCrc;
    withCrc.appendCrc = true;

    auto image = boost::make_shared<ProgData>(true, 1);
    // Three bytes at 0x10 end at 0x12, so the CRC segment is expected at 0x13, directly after the
    // data and before any alignment.
    image->addSegment(0x10, std::vector<uint8_t>{0x05, 0x00, 0xAB});
    std::ostringstream banner;
    ASSERT_TRUE(builder.processBinary(image, banner, withCrc)) << builder.mErrorString;
    const std::string report = banner.str();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2);
    EXPECT_THAT(report, testing::StartsWith("Image starts at 0x10\nCRC Info added at 0x13: "));

    // The report prints every CRC byte in the "%#02x " form: check against the segment that was added.
    const auto crcBytes = image->getBinaryBlock(0x13, 6, 0xFF);
    std::string expected;
    for (uint8_t byte : crcBytes)
    {
        char text[8];
        // The format has two edge cases worth knowing: a byte of 5 prints as 0x5, since the prefix
        // already uses up the width, and a zero byte prints as 00 because # adds no prefix to
        // zero.
        std::snprintf(text, sizeof text, "%#02x ", byte);
        expected += text;
    }
    EXPECT_THAT(report, testing::EndsWith(": " + expected + "\n"));

    // A CRC segment landing in protected memory fails before padding.
    auto high = boost::make_shared<ProgData>(true, 1);
    // Sixteen bytes from 0x1FE0 end just below 0x1FF0, which this chip marks as protected. The
    // data itself lies outside that area and only the CRC would fall into it.
    high->addSegment(0x1FE0, std::vector<uint8_t>(0x10, 0x33));
    std::ostringstream ignored;
    EXPECT_FALSE(builder.processBinary(high, ignored, withCrc));
    EXPECT_EQ(builder.mErrorString, "CRC segment falls into protected memory (at 0x1FF0).");
    // The segment still has its original count and size, so the failure left the image neither
    // extended nor padded.
    EXPECT_EQ(high->mSegments.size(), 1u);
    EXPECT_EQ(high->mSegments.begin()->second.size(), 0x10u);

    // Without CRC and encryption the image is only padded and aligned.
    auto plain = boost::make_shared<ProgData>(true, 1);
    plain->addSegment(0x13, std::vector<uint8_t>{1});
    std::ostringstream quiet;
    ASSERT_TRUE(builder.processBinary(plain, quiet, RazBuilderRecipe()));
    EXPECT_TRUE(quiet.str().empty());
    ASSERT_EQ(plain->mSegments.size(), 1u);
    // The single byte at 0x13 is moved into an aligned unit: the start goes down to 0x10 and the
    // segment becomes eight bytes, 0x10 to 0x17.
    EXPECT_EQ(plain->getBottomAddress(), 0x10u);
    EXPECT_EQ(plain->mSegments.begin()->second.size(), 8u);
}

TEST(RazBuilderProcess, CrcSegmentTheImageRefusesEndsTheBuild)
{
    RazBuilder builder;
    builder.mChipDef = boost::make_shared<ChipDef>();
    ASSERT_TRUE(builder.mChipDef->set("", chipText()));
    RazBuilderRecipe withCrc;
    withCrc.appendCrc = true;

    // An empty segment right after the data covers no address, so the CRC goes where it is keyed.
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0x10, std::vector<uint8_t>{0x05, 0x00, 0xAB});
    // The empty segment is put straight into the map. It adds no bytes, so the end of the data is
    // still 0x13, but the key is taken when the CRC is added there.
    image->mSegments[0x13] = {};
    std::ostringstream banner;
    EXPECT_FALSE(builder.processBinary(image, banner, withCrc));
    EXPECT_EQ(builder.mErrorString, "Data already exists for this address.");
    // No report may appear for a CRC that was not added, so not even the line with the start
    // address is written.
    EXPECT_TRUE(banner.str().empty());
    EXPECT_TRUE(image->mSegments.at(0x13).empty());
}

TEST(RazBuilderProcess, EncryptionMatchesOpenssl)
{
    TemporaryDirectory dir;
    const std::string key = "000102030405060708090A0B0C0D0E0F";
    const std::string iv = "0F0E0D0C0B0A09080706050403020100";
    // The module takes the key and the initial vector as arrays of numbers, while openssl takes
    // hex. Both are derived from the same string here, so they can't drift apart; "0A0B" becomes
    // [10,11].
    const auto jsonBytes = [](const std::string& hex) {
        std::string array = "[";
        for (size_t i = 0; i < hex.size(); i += 2)
            array += (i ? "," : "") + std::to_string(std::stoi(hex.substr(i, 2), nullptr, 16));
        return array + "]";
    };
    for (bool padding : {false, true})
    {
        RazBuilder builder;
        builder.mChipDef = boost::make_shared<ChipDef>();
        ASSERT_TRUE(builder.mChipDef->set("", chipText()));
        RazBuilderRecipe encrypted;
        encrypted.encSpec = R"({"module":"KxHEXSEC_aes","spec":{"key":)" + jsonBytes(key) + R"(,"iv":)" + jsonBytes(iv)
            + R"(,"padding":)" + (padding ? "true" : "false") + "}}";
        auto image = boost::make_shared<ProgData>(true, 1);
        image->addSegment(0x20, std::vector<uint8_t>(0x10, 0x11));
        image->addSegment(0x40, std::vector<uint8_t>(0x08, 0x22));

        // The reference: the same image with its CRC, padded, as one block with 0xFF gaps.
        ProgData reference(*image);
        std::pair<unsigned int, std::vector<uint8_t>> crc;
        // The recipe does not ask for a CRC, yet the reference includes one: encryption adds it
        // regardless. As the banner check below shows, it is not reported in that case.
        ASSERT_TRUE(builder.mChipDef->calcCrcSegment(reference.mSegments, crc));
        reference.addSegment(crc);
        // The image is padded first to the chip's unit of 8 and then to 16, the AES block size.
        // Without the second step openssl would refuse the input when -nopad is given.
        reference.padAndAlign(8, 16);
        reference.padAndAlign(16, 16);
        writeFile(dir / "plain.bin", std::string(reinterpret_cast<const char*>(reference.getAsSingleBinaryBlock(0xFF).data()),
                                         reference.getAsSingleBinaryBlock(0xFF).size()));

        std::ostringstream banner;
        ASSERT_TRUE(builder.processBinary(image, banner, encrypted)) << builder.mErrorString;
        EXPECT_TRUE(banner.str().empty());
        ASSERT_EQ(image->mSegments.size(), 1u);
        EXPECT_EQ(image->getBottomAddress(), 0x20u);
        // openssl encrypts the same plain bytes. With padding on, it appends a whole block of 16,
        // since the input is already a multiple of 16, and the module has to do the same.
        const std::string expected = run("openssl enc -aes-128-cbc -K " + key + " -iv " + iv + (padding ? "" : " -nopad")
            + " -in '" + (dir / "plain.bin").string() + "' | xxd -p | tr -d '\\n' | tr a-f A-F");
        const auto& bytes = image->mSegments.begin()->second;
        EXPECT_EQ(toHex(std::string(bytes.begin(), bytes.end())), expected) << "padding " << padding;
    }
}

// The image is encrypted as one block with its gaps filled: bytes far from the rest are refused, not filled.
// Run in a child under a memory cap.
TEST(RazBuilderProcess, FarApartImageIsNotEncrypted)
{
    const auto outcome = memorybound::runBounded(
        []
        {
            RazBuilder builder;
            builder.mChipDef = boost::make_shared<ChipDef>();
            // A chip that can't be loaded returns false, so a setup problem can't pass for the
            // expected refusal.
            if (!builder.mChipDef->set("", chipText()))
                return false;
            RazBuilderRecipe encrypted;
            encrypted.encSpec = R"({"module":"KxHEXSEC_aes","spec":{"key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
                                R"("iv":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]}})";
            auto image = boost::make_shared<ProgData>(true, 1);
            image->addSegment(0x20, std::vector<uint8_t>(0x10, 0x11));
            image->addSegment(static_cast<int>(0xFFFFFFF0u), std::vector<uint8_t>(0x10, 0x22));
            std::ostringstream banner;
            // The span runs from 0x20 to the 4 GiB mark, which is 4294967264 bytes. Only the
            // leading digits are compared, so the check does not depend on small changes to the
            // ends of the image.
            return !builder.processBinary(image, banner, encrypted) &&
                   builder.mErrorString.rfind("The image spans 42949672", 0) == 0 &&
                   builder.mErrorString.find("at most 16777216 can be encrypted as one block.") != std::string::npos;
        });
    EXPECT_EQ(outcome, memorybound::Outcome::Held) << memorybound::describe(outcome);
}

TEST(RazBuilderProcess, EncryptionModuleErrors)
{
    // The rows follow the stages of setup: reading the specification, finding the module, then
    // starting it with its spec. The Kx prefix is part of the name in the recipe but not of the
    // name in the message.
    const struct
    {
        std::string encSpec;
        std::string error;
    } cases[] = {
        {"{}", "Unable to decode encryption specification."},
        {R"({"module":"KxNOPE","spec":{}})", "Unable to load encryption module: NOPE."},
        {R"({"module":"KxHEXSEC_aes_pkcs11","spec":{}})", "Unable to initialize encryption module: HEXSEC_aes_pkcs11."},
        {R"({"module":"KxHEXSEC_aes","spec":{"key":[0],"iv":[1]}})", "Unable to initialize encryption module: HEXSEC_aes."},
    };
    for (const auto& c : cases)
    {
        RazBuilder builder;
        builder.mChipDef = boost::make_shared<ChipDef>();
        ASSERT_TRUE(builder.mChipDef->set("", chipText()));
        RazBuilderRecipe encrypted;
        encrypted.encSpec = c.encSpec;
        auto image = boost::make_shared<ProgData>(true, 1);
        image->addSegment(0x20, std::vector<uint8_t>(0x10, 0x11));
        std::ostringstream banner;
        EXPECT_FALSE(builder.processBinary(image, banner, encrypted));
        EXPECT_EQ(builder.mErrorString, c.error);
    }
}

TEST(RazBuilderMasks, MasksOtpAndViolations)
{
    TemporaryDirectory dir;
    const auto built = buildPackage(dir, recipe(), chipText());
    boost::shared_ptr<ProgData> image;
    ASSERT_TRUE(RazBuilder::getProgDataFromRaz(built.package, "", "", image));
    rapidjson::Document global;
    ASSERT_TRUE(parseJson(global, image->getDefinition("global")));
    // One list per flash bank and one value per sector. The image lies between 0x0 and 0x4F, so
    // only the first sector of the first bank is marked.
    const std::string masks = R"([[true,false],[false]])";
    rapidjson::Document expected;
    ASSERT_TRUE(parseJson(expected, masks));
    EXPECT_TRUE(global["global"]["image_erasable_sector_mask"] == expected)
        << image->getDefinition("global");
    // sector_mask appears only with smart_sector, and the OTP mask only when the image writes to
    // OTP.
    EXPECT_FALSE(global["global"].HasMember("sector_mask"));
    EXPECT_FALSE(global["global"].HasMember("image_otp_sector_mask"));

    // 0x9000 is OTP memory on this chip and needs allow_otp. 0x4000 belongs to no sector at all,
    // so the message names the address and the length of the data that has no place.
    const struct
    {
        std::string ranges;
        std::string recipe;
        std::string error;
    } cases[] = {
        {"-generate 0x9000 0x9010 -constant 1", recipe(), "Writing to OTP requested but not allowed/enabled."},
        {"-generate 0x4000 0x4010 -constant 1", recipe(), "Sector violation (0x4000, len=0x10)."},
    };
    for (const auto& c : cases)
    {
        TemporaryDirectory caseDir;
        RazBuilder builder;
        ASSERT_TRUE(builder.loadHex(makeHexImage(caseDir, c.ranges), true, 1));
        std::string banner, key;
        EXPECT_FALSE(builder.extend("t", c.recipe, chipText(), banner, key));
        EXPECT_EQ(builder.mErrorString, c.error);
    }

    RazBuilder otp;
    ASSERT_TRUE(otp.loadHex(makeHexImage(dir, "-generate 0x9000 0x9010 -constant 1"), true, 1));
    std::string banner, key;
    ASSERT_TRUE(otp.extend("t", recipe(R"("allow_otp":true)"), chipText(), banner, key)) << otp.mErrorString;
    ASSERT_TRUE(parseJson(global, otp.mRazImage->getDefinition("global")));
    // The first bank has no OTP sectors and gives an empty list, while the second has one, and it
    // is used. Empty banks stay in the list so that positions still match the chip's banks.
    ASSERT_TRUE(parseJson(expected, R"([[],[true]])"));
    EXPECT_TRUE(global["global"]["image_otp_sector_mask"] == expected) << otp.mRazImage->getDefinition("global");

    RazBuilder noFlash;
    ASSERT_TRUE(noFlash.loadHex(makeHexImage(dir), true, 1));
    ASSERT_TRUE(noFlash.extend("t", recipe(R"("smart_sector":true,"allow_otp":true)"), chipText("chip-no-flash.json"),
        banner, key)) << noFlash.mErrorString;
    // A chip without flash has no sectors to describe, so no mask is added even with both options
    // on, and the options themselves are still removed from the stored text.
    EXPECT_EQ(noFlash.mRazImage->getDefinition("global"), R"({"global": {"speed":4}})");
}

TEST(RazBuilderMasks, AddDoubleArrayValue)
{
    rapidjson::Document document;
    ASSERT_TRUE(parseJson(document, R"({"m":1,"z":2})"));
    // An empty outer list is stored as an empty array and is not left out. In the next call the
    // existing number under "m" is replaced, so the name does not appear twice.
    RazBuilder::addDoubleArrayValue({}, "e", document);
    RazBuilder::addDoubleArrayValue({{true, false, true}, {false, false, true}}, "m", document);
    rapidjson::Document expected;
    ASSERT_TRUE(parseJson(expected, R"({"z":2,"e":[],"m":[[true,false,true],[false,false,true]]})"));
    EXPECT_TRUE(document == expected);
}

TEST(RazBuilderRebuild, LoadRazThenExtendDoesNotProcessAgain)
{
    TemporaryDirectory dir;
    const auto built = buildPackage(dir, recipe(R"("append_crc":true)"), chipText());
    boost::shared_ptr<ProgData> original;
    ASSERT_TRUE(RazBuilder::getProgDataFromRaz(built.package, "", "", original));

    RazBuilder builder;
    ASSERT_TRUE(builder.loadRaz(built.package, "", "")) << builder.mErrorString;
    // Notes of the loaded package are discarded, because extend writes a new set; keeping them
    // would leave two of each.
    EXPECT_TRUE(builder.mImage->mNotes.empty());
    std::string banner = "kept", key;
    // The recipe asks for both a CRC and encryption, and the untouched segments below show that
    // neither was applied. The data in a package has been processed once already, and a second
    // pass would alter it.
    const std::string newRecipe = R"({"global":{"append_crc":true,"encspec":"{\"module\":\"KxHEXSEC_aes\",\"spec\":{}}","x":[1]},"editor":{},"loaders":[{"loader":{}}]})";
    ASSERT_TRUE(builder.extend("t", newRecipe, chipText(), banner, key)) << builder.mErrorString;
    // Without processing there is no report, so the caller's banner is left as it was.
    EXPECT_EQ(banner, "kept");
    EXPECT_EQ(builder.mRazImage->mSegments, original->mSegments);
    // The processing options are removed from the stored text although they had no effect.
    EXPECT_EQ(builder.mRazImage->getDefinition("global"), R"({"global": {"x":[1]}})");

    // A second extend on a builder that processed its image does not process again.
    RazBuilder fresh;
    ASSERT_TRUE(fresh.loadHex(makeHexImage(dir), true, 1));
    std::string first;
    ASSERT_TRUE(fresh.extend("t", recipe(R"("append_crc":true)"), chipText(), first, key));
    // A copy is taken because the next extend builds a new package image. The comparison then
    // shows that both packages hold the same bytes, with one CRC and not two.
    const auto processed = fresh.mRazImage->mSegments;
    std::string second = "caller";
    ASSERT_TRUE(fresh.extend("t", recipe(R"("append_crc":true)"), chipText(), second, key));
    EXPECT_EQ(second, "caller");
    EXPECT_EQ(fresh.mRazImage->mSegments, processed);
}

TEST(RazBuilderErrors, OrderAndSeams)
{
    TemporaryDirectory dir;
    RazBuilder builder;
    // The steps depend on each other: save needs a finished extend, and extend needs a loaded
    // image. Calling them too early gives a message and leaves the builder usable, as the steps
    // below show.
    EXPECT_FALSE(builder.save(dir / "x.raz", "", ""));
    EXPECT_EQ(builder.mErrorString, "No package built.");
    std::string banner, key;
    EXPECT_FALSE(builder.extend("t", recipe(), chipText(), banner, key));
    EXPECT_EQ(builder.mErrorString, "No image loaded.");

    ASSERT_TRUE(builder.loadHex(makeHexImage(dir), true, 1));
    // An empty loader list passes the recipe parser, and extend is the one to refuse it, since at
    // least one loader is needed.
    EXPECT_FALSE(builder.extend("t", recipe("", "[]"), chipText(), banner, key));
    EXPECT_EQ(builder.mErrorString, "The recipe has no loader.");
    EXPECT_FALSE(builder.extend("t", recipe(), "{", banner, key));
    EXPECT_FALSE(builder.mErrorString.empty());
    // The empty image object belongs to the second loader, so the recipe itself is accepted and
    // the failure comes up when that stage is created.
    EXPECT_FALSE(builder.extend("t", recipe("", R"([{"loader":{}},{"loader":{"image":{}}}])"), chipText(), banner, key));
    EXPECT_EQ(builder.mErrorString, "JSON parse error.");

    RazBuilder c29;
    ASSERT_TRUE(c29.loadHex(makeHexImage(dir), true, 1));
    EXPECT_FALSE(c29.extend("t", recipe(), R"({"architecture":{"type":"29h850","data_width_bytes":1}})", banner, key));
    EXPECT_EQ(c29.mErrorString, "No programming data detected for selected CPU(s).");
    EXPECT_EQ(kC29EncryptionModule, "HEXSEC_aes_pkcs11");

    // The file does not exist, yet the message is about its kind, so the name is judged before the
    // file is opened.
    EXPECT_FALSE(builder.loadBinary(dir / "image.txt"));
    EXPECT_EQ(builder.mErrorString, "File not supported.");
}

TEST(RazBuilderErrors, FailedSaveKeepsExistingPackage)
{
    TemporaryDirectory dir;
    const auto built = buildPackage(dir, recipe(), chipText());
    const std::string before = readFile(built.package);

    RazBuilder builder;
    ASSERT_TRUE(builder.loadHex(makeHexImage(dir), true, 1));
    std::string banner, key;
    // The memory value is a positive whole number, so the recipe accepts it. It is used only when
    // save protects the package with a passphrase, and that is where it is refused.
    ASSERT_TRUE(builder.extend("t", recipe(R"("razspec":"{\"protection\":{\"memory\":512}}")"),
        chipText(), banner, key));
    // The target is the existing package, so the comparison that follows would show a file that
    // was emptied or partly written before the failure.
    EXPECT_FALSE(builder.save(built.package, "secret", ""));
    EXPECT_THAT(builder.mErrorString, testing::StartsWith("Unable to save file. "));
    EXPECT_EQ(readFile(built.package), before);
}

// The package image is a deep copy of the source image, and save only lends it to the ELF writer: it
// stays whole for a second save, and both packages carry the same ELF file.
TEST(RazBuilderPackage, SaveKeepsThePackageImageForAnotherSave)
{
    TemporaryDirectory dir;
    RazBuilder builder;
    ASSERT_TRUE(builder.loadHex(makeHexImage(dir), true, 1)) << builder.mErrorString;
    std::string banner, key;
    ASSERT_TRUE(builder.extend("board", recipe(), chipText(), banner, key)) << builder.mErrorString;
    const ProgData::SegmentMap segments = builder.mRazImage->mSegments;
    const auto notes = builder.mRazImage->mNotes;
    ASSERT_EQ(segments, builder.mImage->mSegments);
    // Equal contents at different addresses prove that the package image has its own buffers and
    // does not share them with the source.
    ASSERT_NE(builder.mRazImage->mSegments.begin()->second.data(), builder.mImage->mSegments.begin()->second.data());
    // The encoding is taken before the first save, so that later results are compared with the
    // untouched image.
    const std::string elf = elfOf(*builder.mRazImage);

    ASSERT_TRUE(builder.save(dir / "first.raz", "", key)) << builder.mErrorString;
    // The second save uses a passphrase. The containers differ, but the payload deciphered from it
    // must be the same ELF bytes.
    ASSERT_TRUE(builder.save(dir / "second.raz", "pass phrase", key)) << builder.mErrorString;
    ASSERT_TRUE(builder.mRazImage);
    EXPECT_EQ(segments, builder.mRazImage->mSegments);
    EXPECT_EQ(notes, builder.mRazImage->mNotes);
    EXPECT_EQ(elf, payloadOf(dir / "first.raz"));
    EXPECT_EQ(elf, payloadOf(dir / "second.raz", "pass phrase"));
}
