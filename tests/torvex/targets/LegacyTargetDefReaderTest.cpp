// Lua lines from legacy raz-data target descriptions: exact lines, value checks, boot record and boot file.
#include "LegacyXmlTestSupport.h"
#include "TargetConfTestSupport.h"

#include "torvex/targets/LegacyTargetDefReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using targetconf::TempDir;

using legacytest::lines;
using legacytest::razData;

// The two protocol fields that load insists on, as the NoLoadClass and NoPort cases show. Tests
// append further elements to it, which then land in the same protocol element.
const std::string kMinimal = "<loadclass>com.x.XblLoader</loadclass><port>COM1</port>";
// The complete script for the minimal protocol, with mode 0 because no mode is given. Several
// tests compare the whole script with it to prove that their extra input wrote no line at all.
const std::string kMinimalLines = lines({
    "  local downloader = db:newLoader(\"JAVA.XblLoader\", 0)",
    "  target:addGlobalData(\"com_if\", \"COM1\")",
    "  target:addTopLevelLoader(downloader)",
});

// EXPECT_TRUE is needed because the function returns a value. After a failed load the script is
// empty, so a caller that searches it for a line fails too.
std::string loadedTarget(const std::string& xml)
{
    LegacyTargetDefReader reader;
    EXPECT_TRUE(reader.load(xml)) << reader.getLastError();
    return reader.getTargetDefScript();
}

// Checks on the way that a failed load leaves no script, so tests that fetch their error text here
// cover that rule without repeating it.
std::string loadError(const std::string& xml)
{
    LegacyTargetDefReader reader;
    EXPECT_FALSE(reader.load(xml));
    EXPECT_EQ("", reader.getTargetDefScript());
    return reader.getLastError();
}

// A UTF-8 byte order mark and an XML declaration in front of the root element must not disturb the
// parser.
TEST(LegacyTargetDefReader, MinimalDescriptionGivesTheTopLevelLoader)
{
    LegacyTargetDefReader reader;
    ASSERT_TRUE(reader.load("\xEF\xBB\xBF<?xml version=\"1.0\"?>" + razData(kMinimal))) << reader.getLastError();
    EXPECT_EQ(kMinimalLines, reader.getTargetDefScript());
    EXPECT_EQ("T1", reader.getTargetName());
    // Filled with sevens beforehand, so that the check after the call can tell an untouched output
    // from one that was cleared. When there is no boot record, getBootRecord returns false and
    // leaves the caller's value alone.
    LegacyTargetDefReader::BootRecord record{7, {7}};
    EXPECT_FALSE(reader.getBootRecord(record));
    EXPECT_EQ(7u, record.first);
}

// The protocol elements stand almost in reverse of the expected lines, because the order of the
// output is set by the reader and not by the document. Values used as text, such as addresses and
// baud rate, are quoted, while numbers are copied bare. The empty emubuf still writes its line, as
// an empty list.
TEST(LegacyTargetDefReader, EveryTopLevelFieldInItsOrder)
{
    const std::string protocol = "<baddr>9000</baddr><imgstart>8000</imgstart><loadtxspace>-1</loadtxspace>"
                                 "<loadtxdelay>0.5</loadtxdelay><loadpingspace>10</loadpingspace><emubuf></emubuf>"
                                 "<loadnode>5</loadnode><loadbaud>9600;;19200;</loadbaud><port>/dev/ttyUSB0</port>"
                                 "<mode>2</mode><loadclass>a.b.CL232ProgramLoader</loadclass>";
    EXPECT_EQ(lines({
                  "  target:addGlobalData(\"extended_timing\", true)",
                  "  local downloader = db:newLoader(\"JAVA.CL232ProgramLoader\", 2)",
                  "  target:addGlobalData(\"com_if\", \"/dev/ttyUSB0\")",
                  "  downloader[\"loadbaud\"] = {9600, 19200}",
                  "  downloader[\"loadnode\"] = 5",
                  "  downloader[\"emubuf\"] = {}",
                  "  downloader[\"loadpingspace\"] = 10",
                  "  downloader[\"loadtxdelay\"] = 0.5",
                  "  downloader[\"loadtxspace\"] = -1",
                  "  downloader[\"imgstart\"] = 0x8000",
                  "  target:addGlobalData(\"target_address\", \"0x7E0\")",
                  "  target:addGlobalData(\"source_address\", \"0x7E8\")",
                  "  downloader[\"sid\"] = 17",
                  "  target:addGlobalData(\"baudrate\", \"115200\")",
                  "  target:addTopLevelLoader(downloader)",
              }),
              loadedTarget(razData(protocol, "<baud>115200</baud><SID>17</SID><SA>7E8</SA><TA>7E0</TA>",
                             "<extendedtiming>true</extendedtiming>")));
}

// The two lists are treated differently. Pieces of loadbaud are copied as written, including
// blanks, so " 19200 " leaves two spaces after the comma, one from the separator and one of its
// own. Pieces of emubuf are hexadecimal digits and each gets an 0x in front: "10" becomes 0x10,
// not ten.
TEST(LegacyTargetDefReader, ListsDropEmptyPiecesAndKeepTheOthersAsWritten)
{
    const std::string script = loadedTarget(razData(kMinimal + "<loadbaud>;9600;; 19200 ;0x4B00</loadbaud>"
                                                         "<emubuf>;10;;a0ff;</emubuf>"));
    EXPECT_NE(std::string::npos, script.find("  downloader[\"loadbaud\"] = {9600,  19200 , 0x4B00}\n")) << script;
    EXPECT_NE(std::string::npos, script.find("  downloader[\"emubuf\"] = {0x10, 0xa0ff}\n")) << script;
    EXPECT_NE(std::string::npos,
              loadedTarget(razData(kMinimal + "<loadbaud/>")).find("  downloader[\"loadbaud\"] = {}\n"));
}

// The three spellings, with a package, without one and with a doubled dot, have to give the same
// id. The loadsblfiledata element is added, even though it is empty, because its presence makes
// the reader write the secondary loader, whose class name is cut the same way.
TEST(LegacyTargetDefReader, ClassNamesAreTakenAfterTheLastDot)
{
    for (const char* loadClass : {"a.b.CL232ProgramLoader", "CL232ProgramLoader", "x..CL232ProgramLoader"})
    {
        const std::string script = loadedTarget(
            razData("<loadclass>" + std::string(loadClass) + "</loadclass><port>p</port><loadsblfiledata/>"));
        EXPECT_NE(std::string::npos,
                  script.find("  local downloader = db:newLoader(\"JAVA.CL232ProgramLoader\", 0)\n"))
            << script;
        EXPECT_NE(std::string::npos,
                  script.find("  local downloaderSbl = db:newLoader(\"JAVA.CL232ProgramLoader\", 1)\n"))
            << script;
    }
}

// The first document puts baddr in front of imgstart, so the result shows a fixed preference and
// not merely that the first element wins. The value of baddr is used when imgstart is absent, and
// both end up under the same "imgstart" key.
TEST(LegacyTargetDefReader, ImageStartPrefersImgstartOverBaddr)
{
    EXPECT_NE(std::string::npos, loadedTarget(razData(kMinimal + "<baddr>9000</baddr><imgstart>8000</imgstart>"))
                                     .find("  downloader[\"imgstart\"] = 0x8000\n"));
    EXPECT_NE(std::string::npos,
              loadedTarget(razData(kMinimal + "<baddr>9000</baddr>")).find("  downloader[\"imgstart\"] = 0x9000\n"));
}

TEST(LegacyTargetDefReader, EmptyValuesKeepTheirEstablishedLines)
{
    // Values that only count when non-empty write nothing; the others write their line with nothing after
    // the "= " (or the "0x").
    EXPECT_EQ(kMinimalLines, loadedTarget(razData(kMinimal + "<loadnode/>", "<TA/><SA></SA><SID/><baud/>",
                                            "<extendedtiming/>")));
    EXPECT_EQ(lines({
                  "  local downloader = db:newLoader(\"JAVA.XblLoader\", 0)",
                  "  target:addGlobalData(\"com_if\", \"COM1\")",
                  "  downloader[\"loadpingspace\"] = ",
                  "  downloader[\"loadtxdelay\"] = ",
                  "  downloader[\"loadtxspace\"] = ",
                  "  downloader[\"imgstart\"] = 0x",
                  "  target:addTopLevelLoader(downloader)",
                  "  -- primary bootloader",
                  "  local bootloader = db:newLoader(\"JAVA.B\", 0)",
                  "  bootloader[\"emubuf\"] = downloader[\"emubuf\"]",
                  "  bootloader[\"bootbaud\"] = ",
                  "  bootloader[\"boottxdelay\"] = ",
                  "  bootloader[\"boottxburst\"] = ",
                  "  target:addNextLevelLoader(bootloader)",
              }),
              loadedTarget(razData(kMinimal + "<loadpingspace/><loadtxdelay/><loadtxspace/><imgstart/><bootclass>B"
                                        "</bootclass><bootbaud/><boottxdelay/><boottxburst/>")));
}

// The secondary loader takes its settings through assignments from the downloader variable, so
// they are carried over when Lua runs and a field that was not set simply stays nil. Its mode is
// fixed at 1, while the primary boot loader repeats the document's mode, here 3.
TEST(LegacyTargetDefReader, SecondaryAndPrimaryBootLoadersWithBootRecord)
{
    const std::string protocol = kMinimal + "<mode>3</mode><loadsblfile>sbl.hex</loadsblfile>"
                                            "<bootclass>x.y.SciBootLoader</bootclass><bootbaud>38400</bootbaud>"
                                            "<bootrecord>8000;1;2</bootrecord><boottxdelay>1</boottxdelay>"
                                            "<boottxburst>16</boottxburst>";
    LegacyTargetDefReader reader;
    ASSERT_TRUE(reader.load(razData(protocol, "<SID>17</SID>"))) << reader.getLastError();
    EXPECT_EQ(lines({
                  "  local downloader = db:newLoader(\"JAVA.XblLoader\", 3)",
                  "  target:addGlobalData(\"com_if\", \"COM1\")",
                  "  downloader[\"sid\"] = 17",
                  "  target:addTopLevelLoader(downloader)",
                  "  -- secondary bootloader",
                  "  local downloaderSbl = db:newLoader(\"JAVA.XblLoader\", 1)",
                  "  downloaderSbl[\"loadbaud\"] = downloader[\"loadbaud\"]",
                  "  downloaderSbl[\"emubuf\"] = downloader[\"emubuf\"]",
                  "  downloaderSbl[\"loadpingspace\"] = downloader[\"loadpingspace\"]",
                  "  downloaderSbl[\"loadtxdelay\"] = downloader[\"loadtxdelay\"]",
                  "  downloaderSbl[\"loadtxspace\"] = downloader[\"loadtxspace\"]",
                  "  downloaderSbl[\"loadnode\"] = downloader[\"loadnode\"]",
                  "  downloaderSbl[\"imgstart\"] = downloader[\"imgstart\"]",
                  "  downloaderSbl[\"image\"] = {type = \"hex\", file = \"sbl.hex\"}",
                  "  target:addNextLevelLoader(downloaderSbl)",
                  "  -- primary bootloader",
                  "  local bootloader = db:newLoader(\"JAVA.SciBootLoader\", 3)",
                  "  bootloader[\"emubuf\"] = downloader[\"emubuf\"]",
                  "  bootloader[\"bootbaud\"] = 38400",
                  "  bootloader[\"bootrecord\"] = {0x8000, 0x1, 0x2}",
                  "  bootloader[\"boottxdelay\"] = 1",
                  "  bootloader[\"boottxburst\"] = 16",
                  "  downloader[\"sid\"] = 0x17",
                  "  target:addNextLevelLoader(bootloader)",
              }),
              reader.getTargetDefScript());
    // The same list that is written to the script is also available as numbers: the first piece is
    // the 32-bit address, 0x8000, and the remaining pieces are the 16-bit words, 1 and 2.
    LegacyTargetDefReader::BootRecord record;
    ASSERT_TRUE(reader.getBootRecord(record));
    EXPECT_EQ(0x8000u, record.first);
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), record.second);
}

// Data given inline is enough for the loader to be written, but the image line needs a file name.
// Searching for "image" does not hit the copied "imgstart" line, which is spelled differently.
TEST(LegacyTargetDefReader, SecondaryBootLoaderWithoutFileHasNoImageLine)
{
    const std::string script = loadedTarget(razData(kMinimal + "<loadsblfiledata>AAAA</loadsblfiledata>"));
    EXPECT_NE(std::string::npos, script.find("  -- secondary bootloader\n"));
    EXPECT_EQ(std::string::npos, script.find("image"));
}

// The class name is judged after cutting at the last dot, so "a.b." leaves an empty name and
// counts like an empty or missing element, and BootLoaderVoid is recognized with and without a
// package. A valid boot record is present in each document to show that it is ignored when there
// is no primary boot loader.
TEST(LegacyTargetDefReader, VoidEmptyOrAbsentBootClassWritesNoPrimaryBootLoader)
{
    for (const std::string bootClass :
         {"<bootclass>x.y.BootLoaderVoid</bootclass>", "<bootclass>BootLoaderVoid</bootclass>", "<bootclass/>",
          "<bootclass>a.b.</bootclass>", ""})
    {
        LegacyTargetDefReader reader;
        ASSERT_TRUE(reader.load(razData(kMinimal + bootClass + "<bootrecord>8000;1</bootrecord>")))
            << reader.getLastError();
        EXPECT_EQ(kMinimalLines, reader.getTargetDefScript()) << bootClass;
        LegacyTargetDefReader::BootRecord record;
        EXPECT_FALSE(reader.getBootRecord(record)) << bootClass;
    }
}

// A record needs an address and at least one word, so "8000" alone gives none. Empty pieces are
// skipped wherever they stand. Values that are too large are held at the limit and not cut off:
// 123456789 becomes 0xFFFFFFFF, and the word 12345 becomes 0xFFFF where truncation would give
// 0x2345.
TEST(LegacyTargetDefReader, BootRecordPiecesAreReadAsHexadecimalNumbers)
{
    struct Case
    {
        const char* list;
        bool hasRecord;
        uint32_t address;
        std::vector<uint16_t> words;
    };
    for (const Case& c : {Case{"8000;1;2", true, 0x8000, {1, 2}}, Case{"8000", false, 0, {}},
                          Case{";;3F8000;;ffff;;", true, 0x3F8000, {0xFFFF}},
                          Case{"123456789;12345;0", true, 0xFFFFFFFF, {0xFFFF, 0}}, Case{"", false, 0, {}}})
    {
        LegacyTargetDefReader reader;
        ASSERT_TRUE(reader.load(razData(kMinimal + "<bootclass>B</bootclass><bootrecord>" + c.list + "</bootrecord>")))
            << reader.getLastError();
        LegacyTargetDefReader::BootRecord record;
        // Stops the test when the answer differs from the table, so that the record below is not
        // read after a call that did not fill it.
        ASSERT_EQ(c.hasRecord, reader.getBootRecord(record)) << c.list;
        if (c.hasRecord)
        {
            EXPECT_EQ(c.address, record.first) << c.list;
            EXPECT_EQ(c.words, record.second) << c.list;
        }
    }
}

// A line that starts with a colon, after optional blanks or tabs, marks the file as "hex";
// anything else is "tiboot", including a file with no text. A line is empty only if it has no
// characters: in spaces.txt the three blanks are the first line that counts, so the colon on the
// next line is not considered.
TEST(LegacyTargetDefReader, BootFileTypeComesFromItsFirstNonEmptyLine)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string content;
        const char* type;
    };
    for (const Case& c : {Case{"hex.txt", "\n  :10000000FF\n", "hex"}, Case{"tab.txt", "\t:00000001FF\n", "hex"},
                          Case{"boot.txt", "08AA\n", "tiboot"}, Case{"blank.txt", "\n\n\n", "tiboot"},
                          Case{"empty.txt", "", "tiboot"}, Case{"spaces.txt", "   \n:00000001FF\n", "tiboot"}})
    {
        const std::string path = dir.write(c.name, c.content).string();
        const std::string script =
            loadedTarget(razData(kMinimal + "<bootclass>B</bootclass><bootfile>" + path + "</bootfile>"));
        const std::string imageLines =
            lines({"  bootloader[\"image\"] = {type = \"" + std::string(c.type) + "\", file = \"" + path + "\"}",
                   "  target:addNextLevelLoader(bootloader)"});
        // Compares the end of the script, since the image line and the call that adds the loader
        // come last. The minimum keeps the subtraction from wrapping below zero when the script is
        // shorter than expected, in which case substr would throw and hide the real difference.
        EXPECT_EQ(imageLines, script.substr(script.size() - std::min(script.size(), imageLines.size()))) << c.name;
    }
    // A directory exists but is no file to read.
    const std::string bootFile = "<bootfile>" + dir.path().string() + "</bootfile>";
    // The path passes the check that gives "Bootfile not found." and, with no line to read from
    // it, the type stays "tiboot".
    EXPECT_NE(std::string::npos,
              loadedTarget(razData(kMinimal + "<bootclass>B</bootclass>" + bootFile)).find("{type = \"tiboot\""));
}

// The second protocol differs in class and port and adds a boot class, so a value taken from it
// would change the script or add a loader. razData is not used here because the test needs two
// protocol elements.
TEST(LegacyTargetDefReader, OnlyTheFirstProtocolIsRead)
{
    const std::string xml = "<raz-data><target>T</target><targetconf><protocols>"
                            "<protocol>" + kMinimal + "</protocol>"
                            "<protocol><loadclass>Other</loadclass><port>COM9</port><bootclass>B</bootclass></protocol>"
                            "</protocols></targetconf></raz-data>";
    EXPECT_EQ(kMinimalLines, loadedTarget(xml));
}

// As in the chip tests, the name becomes part of the test name and must be unique, and the error
// omits the beginning shared by the failure texts.
struct TargetFailureCase
{
    const char* name;
    std::string xml;
    std::string error;
};

class LegacyTargetDefFailure : public testing::TestWithParam<TargetFailureCase>
{
};

TEST_P(LegacyTargetDefFailure, FailsWithItsText)
{
    EXPECT_EQ("Unable to parse raz data. " + GetParam().error, loadError(GetParam().xml));
}

// The first cases remove one required level after another, from the root down to the port. The
// value cases mark the borders of what may be copied into Lua: a minus is allowed but a plus is
// not, and emubuf, imgstart and boot record pieces must come without 0x, because the reader adds
// it and "0x10" would turn into 0x0x10. TimingTablesTooDeep uses 17 nested tables, one more than
// the 16 that the test of accepted values passes.
const TargetFailureCase kTargetFailures[] = {
    {"Malformed", "raz-data", "Exception caught: expected <"},
    {"BadEntity", "<raz-data>&#xZZ;</raz-data>", "Exception caught: expected ;"},
    {"Empty", "", "No raz data found"},
    {"OtherRoot", "<raz><raz-data/></raz>", "No raz data found"},
    {"NoTarget", "<raz-data><targetconf/></raz-data>", "target field missing"},
    {"NoTargetConf", "<raz-data><target>T</target></raz-data>", "targetconf data missing"},
    {"NoProtocols", "<raz-data><target>T</target><targetconf/></raz-data>", "No protocols section."},
    {"NoProtocol", "<raz-data><target>T</target><targetconf><protocols/></targetconf></raz-data>",
     "No protocol section."},
    {"NoLoadClass", razData("<port>COM1</port>"), "No loadclass section."},
    {"NoPort", razData("<loadclass>X</loadclass>"), "No port entry."},
    {"NoBootFile", razData(kMinimal + "<bootclass>B</bootclass><bootfile>/nonexistent/boot.hex</bootfile>"),
     "Bootfile not found."},
    {"EmptyBootFile", razData(kMinimal + "<bootclass>B</bootclass><bootfile/>"), "Bootfile not found."},
    // Values that would be copied into Lua must be numbers, digits or booleans.
    {"LoadNodeCall", razData(kMinimal + "<loadnode>os.execute(\"touch M\")</loadnode>"), "Invalid value for loadnode."},
    {"ModeExpression", razData(kMinimal + "<mode>1+1</mode>"), "Invalid value for mode."},
    {"ModePlus", razData(kMinimal + "<mode>+1</mode>"), "Invalid value for mode."},
    {"ModeDoubleMinus", razData(kMinimal + "<mode>--1</mode>"), "Invalid value for mode."},
    {"ExtendedTimingName", razData(kMinimal, "", "<extendedtiming>nil</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"PingSpaceNewline", razData(kMinimal + "<loadpingspace>1\nos.exit()</loadpingspace>"),
     "Invalid value for loadpingspace."},
    {"LoadBaudPiece", razData(kMinimal + "<loadbaud>9600;9600,os.exit()</loadbaud>"), "Invalid value for loadbaud."},
    {"EmuBufPrefix", razData(kMinimal + "<emubuf>0x10</emubuf>"), "Invalid value for emubuf."},
    {"ImgStartPrefix", razData(kMinimal + "<imgstart>0x8000</imgstart>"), "Invalid value for imgstart."},
    {"BaddrText", razData(kMinimal + "<baddr>8000 -- x</baddr>"), "Invalid value for baddr."},
    {"SidHex", razData(kMinimal, "<SID>1a</SID>"), "Invalid value for SID."},
    {"BootBaudCall", razData(kMinimal + "<bootclass>B</bootclass><bootbaud>f()</bootbaud>"),
     "Invalid value for bootbaud."},
    {"BootRecordPiece", razData(kMinimal + "<bootclass>B</bootclass><bootrecord>8000;1,os.exit()</bootrecord>"),
     "Invalid value for bootrecord."},
    {"TxDelayBareExponent", razData(kMinimal + "<loadtxdelay>1e</loadtxdelay>"), "Invalid value for loadtxdelay."},
    {"TxDelayDecimalWithBinaryExponent", razData(kMinimal + "<loadtxdelay>1p3</loadtxdelay>"),
     "Invalid value for loadtxdelay."},
    {"TxSpaceHexWithoutDigits", razData(kMinimal + "<loadtxspace>0x</loadtxspace>"), "Invalid value for loadtxspace."},
    {"TxSpaceTwoPoints", razData(kMinimal + "<loadtxspace>1.2.3</loadtxspace>"), "Invalid value for loadtxspace."},
    {"NodeNumberThenName", razData(kMinimal + "<loadnode>1x</loadnode>"), "Invalid value for loadnode."},
    {"NodeBooleanPrefix", razData(kMinimal + "<loadnode>trueish</loadnode>"), "Invalid value for loadnode."},
    {"TimingTableWithCall", razData(kMinimal, "", "<extendedtiming>{100, os.exit()}</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTableWithField", razData(kMinimal, "", "<extendedtiming>{a = 1}</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTableUnclosed", razData(kMinimal, "", "<extendedtiming>{100, {200}</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTableClosedTwice", razData(kMinimal, "", "<extendedtiming>{100}}</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTableDoubleComma", razData(kMinimal, "", "<extendedtiming>{100,,200}</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTableNoComma", razData(kMinimal, "", "<extendedtiming>{100 200}</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTableComment", razData(kMinimal, "", "<extendedtiming>{100} --</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTablesTooDeep",
     razData(kMinimal, "", "<extendedtiming>" + std::string(17, '{') + std::string(17, '}') + "</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"TimingTwoValues", razData(kMinimal, "", "<extendedtiming>{1}, {2}</extendedtiming>"),
     "Invalid value for extendedtiming."},
    {"BootRecordBlank", razData(kMinimal + "<bootclass>B</bootclass><bootrecord>8000; 1</bootrecord>"),
     "Invalid value for bootrecord."},
};

INSTANTIATE_TEST_SUITE_P(Texts, LegacyTargetDefFailure, testing::ValuesIn(kTargetFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the failure table: each form here is accepted and copied without being
// normalized, so surrounding blanks and line breaks inside a table appear in the script too.
// Hexadecimal fractions are covered as well, for example 0xA.p2, which is 10 times 4, or 40. The
// last value has 16 nested tables, the deepest that is accepted.
TEST(LegacyTargetDefReader, NumbersAndBooleansAreWrittenAsTheyStand)
{
    for (const std::string& value : std::vector<std::string>{"0", "-12", "1.5", "-.5", "7.", "0x1F", "0XaB", "-0x10", "true", "false", " 42 ", "1e3",
                                    "2.5E-3", "-1e+2", ".5e1", "0x1.8", "0xA.p2", "0x.8P-1", "{100, 200}", "{}",
                                    "{ 1; {2, true}, -0x3, }", "{\n  {1e3},\n  {false}\n}",
                                    std::string(16, '{') + std::string(16, '}')})
    {
        // The searched text includes the start of the line and the newline after the value, so
        // something added to or cut from either side of the value makes the search fail.
        EXPECT_NE(std::string::npos, loadedTarget(razData(kMinimal + "<loadnode>" + value + "</loadnode>"))
                                         .find("  downloader[\"loadnode\"] = " + value + "\n"))
            << value;
    }
}

// The elements are named like a real section to show that the limit applies to known names as
// well. The depth error has to come before any complaint about missing or unclosed elements.
TEST(LegacyTargetDefReader, DeeplyNestedDocumentFailsWithoutCrashing)
{
    std::string xml = "<raz-data><target>T</target>";
    for (int i = 0; i < 100000; ++i)
        xml += "<targetconf>";
    EXPECT_EQ("Unable to parse raz data. Exception caught: The XML nests deeper than 256 levels.", loadError(xml));
}

TEST(LegacyTargetDefReader, GettersAreEmptyAndFalseBeforeAnyLoad)
{
    const LegacyTargetDefReader reader;
    EXPECT_EQ("", reader.getTargetName());
    EXPECT_EQ("", reader.getTargetDefScript());
    EXPECT_EQ("", reader.getLastError());
    LegacyTargetDefReader::BootRecord record{1, {2}};
    EXPECT_FALSE(reader.getBootRecord(record));
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces. The record still holds what it was given, so a
    // false result leaves the output untouched even on a reader that has loaded nothing.
    EXPECT_EQ((LegacyTargetDefReader::BootRecord{1, {2}}), record);
}

// The loads go from good with a boot record, to failed, to good without one, so leftovers from
// either earlier step would show in the last checks. The error text is the exception and survives
// the successful load, which makes load's return value the thing to test.
TEST(LegacyTargetDefReader, EachLoadReplacesTheResultsButAFailureTextStays)
{
    LegacyTargetDefReader reader;
    ASSERT_TRUE(reader.load(razData(kMinimal + "<bootclass>B</bootclass><bootrecord>8000;1</bootrecord>")));
    EXPECT_FALSE(reader.load("<raz-data><target>Half</target></raz-data>"));
    EXPECT_EQ("Unable to parse raz data. targetconf data missing", reader.getLastError());
    EXPECT_EQ("", reader.getTargetDefScript());
    // Written out in full because razData names its target T1, and a different name is needed to
    // see that the new one has replaced the old.
    ASSERT_TRUE(reader.load("<raz-data><target>T2</target><targetconf><protocols><protocol>" + kMinimal
                            + "</protocol></protocols></targetconf></raz-data>"));
    EXPECT_EQ("T2", reader.getTargetName());
    EXPECT_EQ(kMinimalLines, reader.getTargetDefScript());
    LegacyTargetDefReader::BootRecord record;
    // The first load did have a record, 0x8000 with the word 1, so this shows that it was dropped
    // and is not returned for a document without a boot class.
    EXPECT_FALSE(reader.getBootRecord(record));
    EXPECT_EQ("Unable to parse raz data. targetconf data missing", reader.getLastError());
}

} // namespace
