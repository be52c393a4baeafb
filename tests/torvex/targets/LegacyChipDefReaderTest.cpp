// Lua lines from legacy chip XML: exact lines, value forms and every failure text.
#include "LegacyXmlTestSupport.h"

#include "torvex/targets/LegacyChipDefReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using legacytest::lines;

// Wraps the body after a fixed name element, because load refuses a chip without a name with "Chip
// name undefined". Tests using this helper can then concentrate on the elements they pass in, and
// a failure text they see comes from those elements.
std::string chip(const std::string& body)
{
    return "<chip><name>C1</name>" + body + "</chip>";
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns a string. If load fails, the test goes on with an empty script, and the
// caller's comparison then fails as well, with the reader's error text printed beside it.
std::string loaded(const std::string& xml, const std::string& defaultArchitecture = "c28x")
{
    LegacyChipDefReader reader;
    EXPECT_TRUE(reader.load(xml, defaultArchitecture)) << reader.getLastError();
    return reader.getChipDefScript();
}

// Addresses in the XML are hexadecimal even without a prefix, so these two sectors cover 0x100 to
// 0x13f and 0x140 to 0x17f without a gap. The CRC range lines expected below follow from the
// lowest start and the highest end.
const std::string kTwoSectors = "<sectors>"
                                "<sector><tag>A</tag><start>100</start><end>13F</end></sector>"
                                "<sector><tag>B</tag><start>140</start><end>17F</end></sector>"
                                "</sectors>";
// Covers the last eight addresses of sector B, 0x178 to 0x17f, so a CRC range that has to stop
// below the block ends at 0x177 instead of at the sector's end.
const std::string kCsmBlock = "<csmblock><start>178</start><end>17F</end></csmblock>";

// With no type, data width or other element, the architecture comes from load's second argument
// and the width falls back to 2 bytes. No flash, RAM or certificate line is written for sections
// that are absent.
TEST(LegacyChipDefReader, NameOnlyChipGivesTheArchitectureLine)
{
    LegacyChipDefReader reader;
    ASSERT_TRUE(reader.load("<chip><name>F28004x</name></chip>", "concerto")) << reader.getLastError();
    EXPECT_EQ("  chip:setArchitecture(\"concerto\", 2, true)\n", reader.getChipDefScript());
    EXPECT_EQ("F28004x", reader.getChipName());
}

// The width is divided by 8 as an integer, so 12 bits gives 1 byte and 16 gives 2. A leading plus
// sign is accepted here, while surrounding text or blanks are refused, as the DataWidth failure
// cases show.
TEST(LegacyChipDefReader, DataWidthInBitsBecomesBytesTruncated)
{
    for (const auto& [bits, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"8", "1"}, {"16", "2"}, {"32", "4"}, {"12", "1"}, {"+16", "2"}})
    {
        EXPECT_EQ(lines({"  chip:setArchitecture(\"c28x\", " + bytes + ", true)"}),
                  loaded(chip("<datawidth>" + bits + "</datawidth>")))
            << bits;
    }
}

// An empty type element counts the same as a missing one, in both the open-close and the
// self-closing form. A type with text wins over the argument: "c29x" is written although "arm" is
// passed. If both are empty, the line is still written, with an empty name.
TEST(LegacyChipDefReader, EmptyTypeTakesTheDefaultArchitecture)
{
    EXPECT_EQ(lines({"  chip:setArchitecture(\"arm\", 2, true)"}), loaded(chip("<type></type>"), "arm"));
    EXPECT_EQ(lines({"  chip:setArchitecture(\"\", 2, true)"}), loaded(chip("<type/>"), ""));
    EXPECT_EQ(lines({"  chip:setArchitecture(\"c29x\", 2, true)"}), loaded(chip("<type>c29x</type>"), "arm"));
}

// A key number together with a CSM block turns on the security lines. The zone base is written in
// decimal, 376 for 0x178, while ranges are written in hexadecimal. The block is also listed as
// protected in the bank, and the CRC range ends one address below its start: 0x178 - 1 = 0x177,
// not sector B's end 0x17f.
TEST(LegacyChipDefReader, CsmChipWritesZoneSectorsProtectedCsmAndCrcRangeBelowIt)
{
    EXPECT_EQ(lines({
                  "  chip:setArchitecture(\"c28x\", 2, true)",
                  "  chip:setCsm(2, 8)",
                  "  local zone = chip:addCsmZone(\"Zone 1\", 376)",
                  "  local flash = chip:addFlash(2, 2)",
                  "  local bank = flash:addBank(\"Bank0\")",
                  "  bank:addSector(\"A\", {0x100, 0x13f}, false)",
                  "  bank:addSector(\"B\", {0x140, 0x17f}, false)",
                  "  bank:addProtected(\"CSM\", {0x178, 0x17f})",
                  "  flash[\"crc_range\"] = {0x100, 0x177}",
              }),
              loaded(chip("<keynumber>8</keynumber>" + kCsmBlock + kTwoSectors)));
}

// Same block and sectors as the test before, but without a key number: the setCsm and addCsmZone
// lines disappear and the CRC range runs to the full sector end 0x17f. The protected entry stays,
// so it depends on the block alone and not on the keys.
TEST(LegacyChipDefReader, CsmBlockWithoutKeyNumberIsOnlyProtected)
{
    EXPECT_EQ(lines({
                  "  chip:setArchitecture(\"c28x\", 2, true)",
                  "  local flash = chip:addFlash(2, 2)",
                  "  local bank = flash:addBank(\"Bank0\")",
                  "  bank:addSector(\"A\", {0x100, 0x13f}, false)",
                  "  bank:addSector(\"B\", {0x140, 0x17f}, false)",
                  "  bank:addProtected(\"CSM\", {0x178, 0x17f})",
                  "  flash[\"crc_range\"] = {0x100, 0x17f}",
              }),
              loaded(chip(kCsmBlock + kTwoSectors)));
}

// Alignment and block size are given in data words and written in bytes: 4 and 8 at 16 bits become
// 8 and 16. The separate otp element is added as a sector but does not widen the CRC range, which
// starts at 0x3f0000 and not at 0x3d7800. A sector inside the list does count even when marked
// otp, so the range ends with S1 at 0x3f3fff.
TEST(LegacyChipDefReader, FullChipWritesEveryKindOfLine)
{
    const std::string xml =
        "<?xml version=\"1.0\"?><chip><name>C2</name><type>c28x</type><datawidth>16</datawidth>"
        "<script64>d3JpdGVXb3JkKDAp</script64><alignment>4</alignment><blocksize>8</blocksize>"
        "<sectors><sector otp=\"false\"><tag>S0</tag><start>0x3F0000</start><end>3f1fff</end></sector>"
        "<sector otp=\"true\"><tag>S1</tag><start>3F2000</start><end>3F3FFF</end></sector></sectors>"
        "<otp><start>3D7800</start><end>3D7BFF</end></otp>"
        "<protblocks><p><start>3F7FF0</start><end>3F7FF5</end></p></protblocks>"
        "<ramblocks><ram><tag>M0</tag><start>0</start><end>3FF</end></ram>"
        "<ram><tag>L0</tag><start>8000</start><end>8FFF</end></ram></ramblocks>"
        "<certblock><start>1A0</start><end>0x1a0</end></certblock></chip>";
    EXPECT_EQ(lines({
                  "  chip:setArchitecture(\"c28x\", 2, true)",
                  "  chip:setScript(\"d3JpdGVXb3JkKDAp\")",
                  "  local flash = chip:addFlash(8, 16)",
                  "  local bank = flash:addBank(\"Bank0\")",
                  "  bank:addSector(\"S0\", {0x3f0000, 0x3f1fff}, false)",
                  "  bank:addSector(\"S1\", {0x3f2000, 0x3f3fff}, true)",
                  "  bank:addSector(\"OTP\", {0x3d7800, 0x3d7bff}, true)",
                  "  bank:addProtected(\"protected-0\", {0x3f7ff0, 0x3f7ff5})",
                  "  flash[\"crc_range\"] = {0x3f0000, 0x3f3fff}",
                  "  chip:addRam(\"M0\", {0x0, 0x3ff})",
                  "  chip:addRam(\"L0\", {0x8000, 0x8fff})",
                  "  chip:addCertBlocks({0x1a0, 0x1a0})",
              }),
              loaded(xml));
}

// The sectors stand in falling address order to show that the range is the smallest start and the
// largest end, here 0x100 from B and 0x2ff from A, and not the first start with the last end. The
// sector lines themselves keep document order.
TEST(LegacyChipDefReader, SectorsThatAreAllOtpStillDefineTheCrcRange)
{
    EXPECT_EQ(lines({
                  "  chip:setArchitecture(\"c28x\", 2, true)",
                  "  local flash = chip:addFlash(2, 2)",
                  "  local bank = flash:addBank(\"Bank0\")",
                  "  bank:addSector(\"A\", {0x200, 0x2ff}, true)",
                  "  bank:addSector(\"B\", {0x100, 0x1ff}, true)",
                  "  flash[\"crc_range\"] = {0x100, 0x2ff}",
              }),
              loaded(chip("<sectors><sector otp=\"true\"><tag>A</tag><start>200</start><end>2FF</end></sector>"
                          "<sector otp=\"true\"><tag>B</tag><start>100</start><end>1FF</end></sector></sectors>")));
}

// Children of protblocks are read whatever their element name is, here two b and one x, and the
// number in the tag is their position counted from 0.
TEST(LegacyChipDefReader, ProtectedBlocksAreNumberedFromZero)
{
    const std::string script = loaded(chip(kTwoSectors + "<protblocks>"
                                                         "<b><start>1</start><end>2</end></b>"
                                                         "<b><start>3</start><end>4</end></b>"
                                                         "<x><start>5</start><end>6</end></x></protblocks>"));
    EXPECT_NE(std::string::npos, script.find(lines({
                                     "  bank:addProtected(\"protected-0\", {0x1, 0x2})",
                                     "  bank:addProtected(\"protected-1\", {0x3, 0x4})",
                                     "  bank:addProtected(\"protected-2\", {0x5, 0x6})",
                                 })))
        << script;
}

// The flash part is written when the sectors element has a child named "sector" or an otp element
// is present. In the second document a CSM block and a protected block exist, but neither opens a
// flash by itself, so both are left out.
TEST(LegacyChipDefReader, NoFlashLinesWithoutSectorChildrenOrOtp)
{
    const std::string architecture = lines({"  chip:setArchitecture(\"c28x\", 2, true)"});
    // The children are not named "sector", lack everything, and are not read at all.
    EXPECT_EQ(architecture, loaded(chip("<sectors><block/><block/></sectors>")));
    EXPECT_EQ(architecture, loaded(chip("<sectors/>" + kCsmBlock + "<protblocks><b><start>1</start><end>2</end></b>"
                                                                   "</protblocks>")));
}

// The otp element alone is enough to open the flash and its bank, yet the OTP sector line depends
// on sectors being there. With no sector to take addresses from, the range shows the values a
// search for minimum and maximum starts with: 0xffffffff and 0x0.
TEST(LegacyChipDefReader, OtpWithoutSectorsWritesFlashWithoutAnOtpSector)
{
    EXPECT_EQ(lines({
                  "  chip:setArchitecture(\"c28x\", 2, true)",
                  "  local flash = chip:addFlash(2, 2)",
                  "  local bank = flash:addBank(\"Bank0\")",
                  "  flash[\"crc_range\"] = {0xffffffff, 0x0}",
              }),
              loaded(chip("<otp><start>10</start><end>20</end></otp>")));
}

// Reading is lenient, unlike the decimal fields: leading blanks are skipped, an 0x prefix is
// optional, and reading stops at the first character that is no hexadecimal digit, so "1a0zz"
// gives 1a0. Text without a number gives 0, as does "-5", and a value above 32 bits is held at
// ffffffff. The end address stays 0 so that a difference can come from the start alone.
TEST(LegacyChipDefReader, HexadecimalValuesReadLikeStreamInput)
{
    struct Case
    {
        const char* value;
        const char* written;
    };
    for (const Case& c : {Case{"0x1A0", "1a0"}, Case{"1a0", "1a0"}, Case{" \t1A0", "1a0"}, Case{"1a0zz", "1a0"},
                          Case{"0X10", "10"}, Case{"zz", "0"}, Case{"", "0"}, Case{"123456789", "ffffffff"},
                          Case{"-5", "0"}})
    {
        EXPECT_EQ(lines({"  chip:setArchitecture(\"c28x\", 2, true)",
                         "  chip:addCertBlocks({0x" + std::string(c.written) + ", 0x0})"}),
                  loaded(chip("<certblock><start>" + std::string(c.value) + "</start><end>0</end></certblock>")))
            << c.value;
    }
}

// The XML parser first turns &quot; into a quote, and the writer then escapes it for Lua. Quotes
// and backslashes get a backslash, and control characters become three-digit decimal escapes:
// newline is \010 and carriage return is \013. Three digits keep a digit that follows in the text
// from being read as part of the escape.
TEST(LegacyChipDefReader, TextValuesBecomeEscapedLuaStrings)
{
    EXPECT_EQ(lines({"  chip:setArchitecture(\"c\\\"28\\\\x\\010\", 2, true)", "  chip:setScript(\"a\\\"b\")",
                     "  chip:addRam(\"M\\\"0\\013\", {0x0, 0x1})"}),
              loaded(chip("<type>c&quot;28\\x\n</type><script64>a\"b</script64>"
                          "<ramblocks><r><tag>M\"0\r</tag><start>0</start><end>1</end></r></ramblocks>")));
}

// The name ends up in the GoogleTest test name, so it has to be unique in the table and consist of
// letters, digits or underscores. The error leaves out the common beginning "Unable to parse raz
// data. ", which the test puts in front.
struct ChipFailureCase
{
    const char* name;
    std::string xml;
    std::string error;
};

class LegacyChipDefFailure : public testing::TestWithParam<ChipFailureCase>
{
};

// Several cases break in a late section, such as the RAM or certificate block, when earlier
// sections were valid. The empty script shows that lines for those earlier sections are not handed
// out after a failure.
TEST_P(LegacyChipDefFailure, FailsWithItsTextAndNoScript)
{
    LegacyChipDefReader reader;
    EXPECT_FALSE(reader.load(GetParam().xml, "c28x"));
    EXPECT_EQ("Unable to parse raz data. " + GetParam().error, reader.getLastError());
    EXPECT_EQ("", reader.getChipDefScript());
}

// The text of Boost's bad_lexical_cast. That conversion needs the whole text to be a number, so
// "16 bits", " 16", an empty element and "0x8" all end here.
const std::string kBadCast =
    "Exception caught: bad lexical cast: source type value could not be interpreted as target";
// The OTP, protected block, alignment and block size cases add this to their document, because
// those values are read as part of the flash, which needs a sector or an otp element to be written
// at all.
const std::string kSectorsWithOne = "<sectors><sector><tag>A</tag><start>0</start><end>1</end></sector></sectors>";

// The strings above must stay defined before this table, since it copies them while the globals of
// this file are initialized in order. The same missing CSM address gives two texts: "Security CSM
// start undefined" with a key number, and "Protected block start undefined" when the block is read
// as part of the flash. NonSectorChildIsRead splits after 9 characters, the length of "<sectors>",
// to put a foreign element in front of the real sector.
const ChipFailureCase kChipFailures[] = {
    {"Malformed", "chip", "Exception caught: expected <"},
    {"Unclosed", "<chip><name>x</name>", "Exception caught: unexpected end of data"},
    {"Empty", "", "chip section missing"},
    {"OtherRoot", "<chips><chip><name>x</name></chip></chips>", "chip section missing"},
    {"NoName", "<chip><type>c28x</type></chip>", "Chip name undefined"},
    {"DataWidthText", chip("<datawidth>16 bits</datawidth>"), kBadCast},
    {"DataWidthBlank", chip("<datawidth> 16</datawidth>"), kBadCast},
    {"DataWidthEmpty", chip("<datawidth/>"), kBadCast},
    {"KeyNumberHex", chip("<keynumber>0x8</keynumber>"), kBadCast},
    {"KeyNumberAboveAnyDevice", chip("<keynumber>1025</keynumber>"), "Invalid value for num_keys."},
    {"KeyNumberHuge", chip("<keynumber>2147483647</keynumber>"), "Invalid value for num_keys."},
    {"KeyNumberNegative", chip("<keynumber>-1</keynumber>"), "Invalid value for num_keys."},
    {"AlignmentFraction", chip("<alignment>1.5</alignment>" + kSectorsWithOne), kBadCast},
    {"BlockSizeTooLarge", chip("<blocksize>99999999999</blocksize>" + kSectorsWithOne), kBadCast},
    {"CsmStart", chip("<keynumber>8</keynumber><csmblock><end>1</end></csmblock>"), "Security CSM start undefined"},
    {"CsmEnd", chip("<keynumber>8</keynumber><csmblock><start>1</start></csmblock>"), "Security CSM end undefined"},
    {"SectorTag", chip("<sectors><sector><start>0</start><end>1</end></sector></sectors>"), "Sector tag undefined"},
    {"SectorStart", chip("<sectors><sector><tag>A</tag><end>1</end></sector></sectors>"), "Sector start undefined"},
    {"SectorEnd", chip("<sectors><sector><tag>A</tag><start>0</start></sector></sectors>"), "Sector end undefined"},
    {"NonSectorChildIsRead", chip(kSectorsWithOne.substr(0, 9) + "<x/>" + kSectorsWithOne.substr(9)),
     "Sector tag undefined"},
    {"OtpStart", chip(kSectorsWithOne + "<otp><end>1</end></otp>"), "OTP start undefined"},
    {"OtpEnd", chip(kSectorsWithOne + "<otp><start>1</start></otp>"), "OTP end undefined"},
    {"ProtectedStart", chip(kSectorsWithOne + "<protblocks><b><end>1</end></b></protblocks>"),
     "Protected block start undefined"},
    {"ProtectedEnd", chip(kSectorsWithOne + "<protblocks><b><start>1</start></b></protblocks>"),
     "Protected block end undefined"},
    {"CsmInFlashStart", chip(kSectorsWithOne + "<csmblock><end>1</end></csmblock>"), "Protected block start undefined"},
    {"CsmInFlashEnd", chip(kSectorsWithOne + "<csmblock><start>1</start></csmblock>"), "Protected block end undefined"},
    {"RamTag", chip("<ramblocks><r><start>0</start><end>1</end></r></ramblocks>"), "RAM block tag undefined"},
    {"RamStart", chip("<ramblocks><r><tag>M</tag><end>1</end></r></ramblocks>"), "RAM block start undefined"},
    {"RamEnd", chip("<ramblocks><r><tag>M</tag><start>0</start></r></ramblocks>"), "RAM block end undefined"},
    {"CertStart", chip("<certblock><end>1</end></certblock>"), "Certificate block start undefined"},
    {"CertEnd", chip("<certblock><start>1</start></certblock>"), "Certificate block end undefined"},
};

INSTANTIATE_TEST_SUITE_P(Texts, LegacyChipDefFailure, testing::ValuesIn(kChipFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The 100000 open elements are also never closed, so the expected text shows that the depth limit
// of 256 is applied while reading, before the missing end tags are noticed. Code that recursed
// once per level without such a limit could run out of stack.
TEST(LegacyChipDefReader, DeeplyNestedDocumentFailsWithoutCrashing)
{
    std::string xml = "<chip><name>x</name>";
    for (int i = 0; i < 100000; ++i)
        xml += "<a>";
    LegacyChipDefReader reader;
    EXPECT_FALSE(reader.load(xml, ""));
    EXPECT_EQ("Unable to parse raz data. Exception caught: The XML nests deeper than 256 levels.",
              reader.getLastError());
}

TEST(LegacyChipDefReader, GettersAreEmptyBeforeAnyLoad)
{
    const LegacyChipDefReader reader;
    EXPECT_EQ("", reader.getChipName());
    EXPECT_EQ("", reader.getChipDefScript());
    EXPECT_EQ("", reader.getLastError());
}

// The error text of the failed load is still there after the next successful one, so a caller has
// to judge success by load's return value and not by an empty getLastError.
TEST(LegacyChipDefReader, EachLoadReplacesTheResultsButAFailureTextStays)
{
    LegacyChipDefReader reader;
    ASSERT_TRUE(reader.load(chip("<certblock><start>1</start><end>2</end></certblock>"), "a"));
    // The name is read before the data width is refused, so "Half" stays readable although the
    // load failed, while the script of the earlier good load is already gone.
    EXPECT_FALSE(reader.load("<chip><name>Half</name><datawidth>x</datawidth></chip>", "a"));
    EXPECT_EQ("", reader.getChipDefScript());
    EXPECT_EQ("Half", reader.getChipName());
    ASSERT_TRUE(reader.load("<chip><name>C3</name></chip>", "b"));
    EXPECT_EQ(lines({"  chip:setArchitecture(\"b\", 2, true)"}), reader.getChipDefScript());
    EXPECT_EQ("C3", reader.getChipName());
    EXPECT_EQ("Unable to parse raz data. " + kBadCast, reader.getLastError());
}

} // namespace
