// The older "raz-data" payload turned into a package image: generated chip and target scripts, stages,
// CRC segment and banner, masks and keys, and the reader's refusals.
#include "LegacyRazDocument.h"

#include "core/LegacyRazReader.h"
#include "core/LegacyRazReaderData.h"
#include "image/JsonParse.h"
#include "torvex/targets/LegacyChipDefReader.h"
#include "torvex/targets/LegacyTargetDefReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

using legacyraz::Document;
using legacyraz::hexRecords;

namespace {

const boost::filesystem::path kProgramDirectory = TVX_BIN_DIR;

// The chip and target lines of the neighbouring legacy readers, which the generated scripts wrap.
std::string chipLines(const Document& document, const std::string& family = "c280")
{
    LegacyChipDefReader reader;
    EXPECT_TRUE(reader.load("<chip>" + document.chip + "<datawidth>" + document.dataWidth + "</datawidth></chip>", family))
        << reader.getLastError();
    return reader.getChipDefScript();
}

std::string targetLines(const Document& document)
{
    LegacyTargetDefReader reader;
    EXPECT_TRUE(reader.load(document.text())) << reader.getLastError();
    return reader.getTargetDefScript();
}

std::string expectedChipScript(const std::string& lines)
{
    return "local RAZ={}\n\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n" + lines
        + "  db:addChip(\"raz-chip\", chip)\nend\n\nreturn RAZ\n";
}

std::string expectedTargetScript(const std::string& lines, const std::string& globals, const std::string& name)
{
    return "local RAZ={}\n\nfunction RAZ.registerTargets(db)\n  local target = db:newTarget(\"raz-chip\")\n" + lines
        + globals + "  db:addTarget(\"" + name + "\", target)\nend\n\nreturn RAZ\n";
}

rapidjson::Document noteNamed(const ProgData& image, const std::string& name)
{
    rapidjson::Document note;
    const std::string text = image.getDefinition(name);
    EXPECT_TRUE(parseJson(note, text)) << name;
    return note;
}

std::string bannerOf(const ProgData& image)
{
    const rapidjson::Document note = noteNamed(image, "banner");
    return note.IsObject() && note["banner"].IsString() ? note["banner"].GetString() : "?";
}

// JSON member order is the encoder's choice, so texts compare as documents.
void expectSameJson(const std::string& expected, const std::string& actual)
{
    rapidjson::Document left;
    rapidjson::Document right;
    ASSERT_TRUE(parseJson(left, expected)) << expected;
    ASSERT_TRUE(parseJson(right, actual)) << actual;
    EXPECT_TRUE(left == right) << "expected: " << expected << "\nactual:   " << actual;
}

struct Loaded
{
    bool ok = false;
    std::string error;
    std::unique_ptr<ProgData> image;
    std::string chipScript;
    std::string targetScript;
};

Loaded load(const std::string& text)
{
    LegacyRazReader reader;
    Loaded loaded;
    loaded.ok = reader.load(text, kProgramDirectory);
    loaded.error = reader.getLastError();
    if (reader.getData() != nullptr)
        loaded.image = std::make_unique<ProgData>(*reader.getData());
    loaded.chipScript = reader.getChipDefScript();
    loaded.targetScript = reader.getTargetDefScript();
    return loaded;
}

const char kNoMask[] = "{false, false, false, false}";

std::string maskLines(const std::string& erasable, const std::string& sectorMask)
{
    return "  target:addGlobalData(\"image_erasable_sector_mask\", {" + erasable + "})\n"
           "  target:addGlobalData(\"sector_mask\", {" + sectorMask + "})\n";
}

} // namespace

TEST(LegacyRazReader, DocumentWithoutHexGivesAnEmptyApplicationStage)
{
    Document document;
    const Loaded loaded = load(document.text());
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(expectedChipScript(chipLines(document)), loaded.chipScript);
    EXPECT_EQ(expectedTargetScript(targetLines(document), maskLines(kNoMask, kNoMask), "Board-1"), loaded.targetScript);

    const ProgData& image = *loaded.image;
    EXPECT_TRUE(image.mSegments.empty());
    EXPECT_EQ(2, image.mLauInBytes);
    EXPECT_EQ(nullptr, image.mLoader);
    ASSERT_EQ(5u, image.mNotes.size());
    rapidjson::Document chip = noteNamed(image, "chip");
    EXPECT_EQ("c280", std::string(chip["chip"]["architecture"]["type"].GetString()));
    EXPECT_EQ(R"({"banner":""})", image.getNoteAsString(1));
    EXPECT_EQ(R"({"target_name":"Board-1"})", image.getNoteAsString(2));
    expectSameJson(R"({"global":{"com_if":"/dev/ttyS0","image_erasable_sector_mask":[[false,false,false,false]],)"
                   R"("sector_mask":[[false,false,false,false]]}})",
        image.getNoteAsString(3));
    expectSameJson(R"({"loader":{"id":"JAVA.CL232ProgramLoader","mode":0}})", image.getNoteAsString(4));
}

TEST(LegacyRazReader, SectorMasks)
{
    struct Case
    {
        const char* sectorMask;
        std::string generators;
        std::string erasable;
        std::string sectorMaskLine;
    };
    const std::string inA = "-generate 0x3F0000 0x3F0010 -constant 0x11";
    const std::string inAandC = inA + " -generate 0x3F4000 0x3F4010 -constant 0x22";
    const Case cases[] = {
        {"auto", inA, "{true, false, false, false}", "{true, false, false, false}"},
        {"auto", inAandC, "{true, false, true, false}", "{true, false, true, false}"},
        {"3", inA, "{true, false, false, false}", "{true, true, false, false}"},
        {"0x3", inA, "{true, false, false, false}", "{true, true, false, false}"},
        {"FFFFFFFFFFFFFFFF", inA, "{true, false, false, false}", "{true, true, true, true}"},
        {"0", inAandC, "{true, false, true, false}", "{false, false, false, false}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.sectorMask) + " " + c.generators);
        Document document;
        document.sectorMask = c.sectorMask;
        document.hex = hexRecords(c.generators);
        const Loaded loaded = load(document.text());
        ASSERT_TRUE(loaded.ok) << loaded.error;
        EXPECT_EQ(expectedTargetScript(targetLines(document), maskLines(c.erasable, c.sectorMaskLine), "Board-1"),
            loaded.targetScript);
    }
}

TEST(LegacyRazReader, KeysOfTheC280AreTakenFromTheImageWhenTheDocumentLeavesThemOpen)
{
    // Bytes 12 34 AB CD at the key address of zone 0 (0x3F7FF8): read high byte first.
    const std::string keyImage = "-generate 0x3F7FF8 0x3F7FFC -repeat-data 0x12 0x34 0xAB 0xCD";
    struct Case
    {
        const char* name;
        std::string type;
        std::optional<std::string> keys;
        std::string keysLine;
    };
    const Case cases[] = {
        {"all FFFF", "", "<key0>FFFF</key0><key1>0xffff</key1>", "{0x1234, 0xabcd}"},
        {"all 0000", "", "<key0>0</key0><key1>0000</key1>", "{0x1234, 0xabcd}"},
        {"one given key", "", "<key0>1234</key0>", "{0x1234}"},
        {"mixed keys stay", "", "<key0>FFFF</key0><key1>0</key1>", "{0xffff, 0x0}"},
        {"other chip type keeps them", "<type>c28x</type>", "<key0>FFFF</key0><key1>FFFF</key1>", "{0xffff, 0xffff}"},
        {"a gap ends the list", "", "<key0>FFFF</key0><key2>1</key2>", "{0x1234}"},
        {"no keys", "", std::nullopt, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Document document;
        document.chip = c.type + legacyraz::kChip;
        document.keys = c.keys;
        document.hex = hexRecords(keyImage);
        const Loaded loaded = load(document.text());
        ASSERT_TRUE(loaded.ok) << loaded.error;
        const std::string masks = maskLines("{false, false, false, true}", "{false, false, false, true}");
        EXPECT_EQ(expectedTargetScript(targetLines(document),
                      masks + (c.keysLine.empty() ? "" : "  target:addGlobalData(\"keys\", " + c.keysLine + ")\n"),
                      "Board-1"),
            loaded.targetScript);
    }
}

TEST(LegacyRazReader, CrcSegmentAndBanner)
{
    struct Case
    {
        const char* crc;
        std::optional<std::string> crcMode;
        bool added;
    };
    const Case cases[] = {
        {"true", std::nullopt, true},
        {"true", "-1", true},
        {"false", "-1", false},
        {"true", "0", false},
        {"true", "2", false},
        {"false", "1", true},
        {"yes", std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.crc) + " " + c.crcMode.value_or("absent"));
        Document document;
        document.crc = c.crc;
        document.crcMode = c.crcMode;
        document.hex = hexRecords("-generate 0x3F0000 0x3F0006 -constant 0x5A");
        const Loaded loaded = load(document.text());
        ASSERT_TRUE(loaded.ok) << loaded.error;
        const ProgData& image = *loaded.image;
        const std::string banner = bannerOf(image);
        if (!c.added)
        {
            EXPECT_EQ("", banner);
            ASSERT_EQ(1u, image.mSegments.size());
            EXPECT_EQ(6u, image.mSegments.begin()->second.size());
            continue;
        }
        // Padded and aligned to the flash geometry: 16-byte blocks, 8-byte alignment.
        for (const auto& [address, bytes] : image.mSegments)
        {
            EXPECT_EQ(0u, address % 4) << std::hex << address;
            EXPECT_EQ(0u, bytes.size() % 16) << std::hex << address;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(banner, match,
            std::regex("Image starts at 0x3f0000\n"
                       "CRC Info added at 0x([0-9a-f]+): ((?:(?:00|0x[1-9a-f][0-9a-f]?) )+)\n")))
            << banner;
        const unsigned address = std::stoul(match[1].str(), nullptr, 16);
        // The bytes as the image holds them at that address, in printf's "%#02x " form.
        const std::string shownBytes = match[2].str();
        const auto shown = static_cast<unsigned>(std::count(shownBytes.begin(), shownBytes.end(), ' '));
        const std::vector<uint8_t> crcBytes = image.getBinaryBlock(address, shown, 0xFF);
        ASSERT_EQ(shown, crcBytes.size());
        std::string printfArguments;
        for (uint8_t byte : crcBytes)
            printfArguments += " " + std::to_string(byte);
        EXPECT_EQ(hextest::runCommand("printf '%#02x '" + printfArguments), shownBytes);
    }
}

TEST(LegacyRazReader, LoaderStagesFromBootFiles)
{
    const std::string sblHex = legacyraz::joined(hexRecords("-generate 0x8000 0x8008 -constant 0x33"));
    const std::string bootHex = legacyraz::joined(hexRecords("-generate 0x9000 0x9004 -constant 0x44"), "\r\n");
    struct Case
    {
        const char* name;
        std::string protocol;
        size_t stages;
        int bootLau;
        unsigned bootStart;
        unsigned bootAddress;
        std::vector<uint8_t> bootBytes;
    };
    const std::string head = "<loadclass>com.x.CL232ProgramLoader</loadclass><port>/dev/ttyS0</port>";
    const Case cases[] = {
        {"hex boot file", head + "<bootclass>com.x.SciBootLoader</bootclass><bootfiledata>" + legacyraz::base64(bootHex)
                              + "</bootfiledata>",
            2, 1, 0x20005000, 0x9000, {0x44, 0x44, 0x44, 0x44}},
        {"hex boot file of the 240x", head + "<bootclass>com.x.BootLoader240x</bootclass><bootfiledata>"
                                          + legacyraz::base64(bootHex) + "</bootfiledata>",
            2, 2, 0x9000, 0x9000, {0x44, 0x44, 0x44, 0x44}},
        {"boot table", head + "<bootclass>com.x.SciBootLoader</bootclass><bootfiledata>"
                           + legacyraz::base64(legacyraz::bootTable(0x3F4000, 0x8100, {0x1234, 0xABCD}))
                           + "</bootfiledata>",
            2, 2, 0x3F4000, 0x8100, {0x12, 0x34, 0xAB, 0xCD}},
        {"secondary loader and boot file", head + "<loadsblfiledata>" + legacyraz::base64(sblHex)
                                               + "</loadsblfiledata><bootclass>com.x.SciBootLoader</bootclass>"
                                                 "<bootfiledata>"
                                               + legacyraz::base64(bootHex) + "</bootfiledata>",
            3, 1, 0x20005000, 0x9000, {0x44, 0x44, 0x44, 0x44}},
        {"void boot loader", head + "<bootclass>com.x.BootLoaderVoid</bootclass>", 1, 0, 0, 0, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Document document;
        document.dataWidth = "8";
        document.chip = "<name>RAM-only</name>";
        document.protocol = c.protocol;
        const Loaded loaded = load(document.text());
        ASSERT_TRUE(loaded.ok) << loaded.error;
        std::vector<const ProgData*> stages;
        for (const ProgData* stage = loaded.image.get(); stage != nullptr; stage = stage->mLoader.get())
            stages.push_back(stage);
        ASSERT_EQ(c.stages, stages.size());
        for (size_t i = 0; i < stages.size(); ++i)
        {
            const rapidjson::Document loader = noteNamed(*stages[i], "loader");
            EXPECT_TRUE(loader.IsObject() && loader.HasMember("loader")) << i;
        }
        if (c.stages == 3)
        {
            ASSERT_EQ(1u, stages[1]->mSegments.count(0x8000));
            EXPECT_EQ(std::vector<uint8_t>(8, 0x33), stages[1]->mSegments.at(0x8000));
        }
        if (c.stages == 1)
            continue;
        const ProgData& boot = *stages.back();
        EXPECT_EQ(c.bootLau, boot.mLauInBytes);
        EXPECT_EQ(c.bootStart, boot.mStartAddress);
        ASSERT_EQ(1u, boot.mSegments.count(c.bootAddress));
        EXPECT_EQ(c.bootBytes, boot.mSegments.at(c.bootAddress));
    }
}

TEST(LegacyRazReader, RefusalsCarryTheirText)
{
    const auto with = [](auto change) {
        Document document;
        change(document);
        return document.text();
    };
    const auto without = [&](const std::string& name) {
        return with([&](Document& d) { d.omit.push_back(name); });
    };
    const std::string head = "<loadclass>x.L</loadclass><port>p</port>";
    struct Case
    {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"this is no XML", "Exception caught: expected <"},
        {"<raz-data><author>x</raz-data>", "Exception caught: unexpected end of data"},
        {"", "No raz data found"},
        {"<package/>", "No raz data found"},
        {without("author"), "Author field missing"},
        {without("date"), "Date field missing"},
        {without("torvexver"), "torvexver field missing"},
        {without("target"), "target field missing"},
        {without("crc"), "crc field missing"},
        {without("otp-allowed"), "otp-allowed field missing"},
        {without("sector-mask"), "sector-mask field missing"},
        {without("targetconf"), "targetconf data missing"},
        {without("datawidth"), "Chip data-width undefined."},
        {without("protocols"), "No protocols section."},
        {without("protocol"), "No protocol section."},
        {with([](Document& d) { d.dataWidth = "sixteen"; }), "Chip data-width format error."},
        {with([](Document& d) { d.dataWidth = "16.0"; }), "Chip data-width format error."},
        // No unit of 0, 3 or 4 bytes: the image cannot address them.
        {with([](Document& d) { d.dataWidth = "0"; }), "Chip data-width format error."},
        {with([](Document& d) { d.dataWidth = "32"; }), "Chip data-width format error."},
        {with([](Document& d) { d.crcMode = "one"; }), "Crcmode format error."},
        {with([](Document& d) { d.protocol = "<port>p</port>"; }), "No loadclass section."},
        {with([](Document& d) { d.protocol = "<loadclass>x.L</loadclass>"; }), "No port entry."},
        {with([](Document& d) { d.sectorMask = "fast"; }), "Exception caught: Hexadecimal number expected."},
        {with([](Document& d) { d.sectorMask = "1FFFFFFFFFFFFFFFF"; }),
            "Exception caught: Hexadecimal number out of range."},
        {with([](Document& d) { d.keys = "<key0>10000</key0>"; }), "Exception caught: Hexadecimal number out of range."},
        {with([](Document& d) { d.keys = "<key0>secret!</key0>"; }), "Exception caught: Hexadecimal number expected."},
        {with([](Document& d) { d.hex = std::vector<std::string>{":10000000"}; }), "Invalid hex data."},
        {with([&](Document& d) { d.protocol = head + "<bootclass>x.SciBootLoader</bootclass>"; }),
            "No bootfile data section."},
        {with([&](Document& d) { d.protocol = head + "<bootclass>x.B</bootclass><bootfiledata>!!</bootfiledata>"; }),
            "Bootfile data conversion failed."},
        {with([&](Document& d) {
             d.protocol = head + "<loadsblfiledata>" + legacyraz::base64(":0100000001FE\n:01000000\n")
                 + "</loadsblfiledata>";
         }),
            "Invalid hex data."},
        {with([&](Document& d) {
             d.protocol = head + "<bootclass>x.B</bootclass><bootfiledata>" + legacyraz::base64(":01000000\n")
                 + "</bootfiledata>";
         }),
            "Invalid hex data."},
        {with([&](Document& d) {
             d.protocol = head + "<bootclass>x.B</bootclass><bootfiledata>"
                 + legacyraz::base64("BBAA 0000 0000 0000 0000 0000 0000 0000 0000") + "</bootfiledata>";
         }),
            "Bootfile data parsing failed. Invalid key."},
        // RAM is no flash sector.
        {with([](Document& d) { d.hex = hexRecords("-generate 0x100 0x110 -constant 1"); }),
            "Sector violation (0x100, len=0x10)."},
        // A secondary loader named but not carried leaves the target one loader more than stages.
        {with([&](Document& d) { d.protocol = head + "<loadsblfile>sbl.hex</loadsblfile>"; }),
            "Number of loader JSON entries invalid."},
        {with([](Document& d) { d.chip = "<type>c28x</type>"; }), "Unable to parse raz data. Chip name undefined"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Loaded loaded = load(c.text);
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ("Unable to parse raz data. " + c.error, loaded.error);
        EXPECT_EQ(nullptr, loaded.image);
    }
}

TEST(LegacyRazReader, MasksOfTwoBanksAndOtp)
{
    std::string json = hextest::readFile(boost::filesystem::path(TVX_TEST_DATA_DIR) / "core" / "chip-two-banks.json");
    ChipDef chip;
    ASSERT_TRUE(chip.set("two-banks", R"({"chip":)" + json + "}")) << chip.getLastError();
    ProgData::SegmentMap segments;
    segments[0x0000] = std::vector<uint8_t>(16, 1);
    segments[0x8000] = std::vector<uint8_t>(16, 2);

    LegacyRazReaderData data({});
    std::vector<uint16_t> keys;
    std::ostringstream script;
    ASSERT_TRUE(data.createGlobalsAndFormsScript(chip, segments, 0x2, false, false, keys, script)) << data.mError;
    EXPECT_EQ("  target:addGlobalData(\"image_erasable_sector_mask\", {{true, false}, {true}})\n"
              "  target:addGlobalData(\"sector_mask\", {{false, true}, {true}})\n",
        script.str());

    // Writing the OTP sector needs the document's consent. The OTP mask has one flag per OTP sector: the
    // first bank has none.
    segments[0x9000] = std::vector<uint8_t>(4, 3);
    for (const bool allowed : {false, true})
    {
        SCOPED_TRACE(allowed);
        std::ostringstream otpScript;
        EXPECT_EQ(allowed, data.createGlobalsAndFormsScript(chip, segments, 0, true, allowed, keys, otpScript));
        const std::string lines = "  target:addGlobalData(\"image_otp_sector_mask\", {{}, {true}})\n"
                                  "  target:addGlobalData(\"image_erasable_sector_mask\", {{true, false}, {true}})\n";
        EXPECT_EQ(allowed ? lines + "  target:addGlobalData(\"sector_mask\", {{true, false}, {true}})\n" : lines,
            otpScript.str());
        if (!allowed)
        {
            EXPECT_EQ("Writing to OTP requested but not allowed/enabled.", data.mError);
        }
    }

    std::ostringstream none;
    ChipDef noFlash;
    ASSERT_TRUE(noFlash.set("ram", hextest::readFile(boost::filesystem::path(TVX_TEST_DATA_DIR) / "core" / "chip-no-flash.json").insert(0, R"({"chip":)") + "}"));
    EXPECT_TRUE(data.createGlobalsAndFormsScript(noFlash, segments, 0, true, false, keys, none));
    EXPECT_EQ("", none.str());
}
