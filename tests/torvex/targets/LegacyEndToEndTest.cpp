// The legacy readers' lines run in the Lua target configuration reader: the chip JSON makes a chip
// definition, the target JSON holds the loaders in order, and no document value can run code.
#include "LegacyXmlTestSupport.h"
#include "TargetConfTestSupport.h"

#include "torvex/targets/ChipDef.h"
#include "torvex/targets/LegacyChipDefReader.h"
#include "torvex/targets/LegacyTargetDefReader.h"
#include "utils/LuaLiteral.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace targetconf;

// Wrapped as the XML target configuration reader wraps a legacy chip.
std::string chipScript(const LegacyChipDefReader& reader)
{
    // The reader's lines use a variable named chip that they do not declare themselves, so the
    // wrapper has to create it before them and hand it to the database after them. The chip name
    // is a document value too, and luaStringLiteral quotes it so that it cannot end the string
    // early.
    return "local RAZ={}\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n" + reader.getChipDefScript()
           + "  db:addChip(" + luaStringLiteral(reader.getChipName()) + ",chip)\nend\nreturn RAZ\n";
}

// Wrapped as the legacy package reader wraps a target: `db` and a `target` for the chip in scope.
std::string targetScript(const LegacyTargetDefReader& reader, const std::string& chipName)
{
    // The target is created for the chip name and gets registered under the target name from the
    // XML. Both go through luaStringLiteral, as they are free text. The reader's lines stand
    // between the two calls because they fill the local target and call db for new loaders.
    return "local RAZ={}\nfunction RAZ.registerTargets(db)\n  local target = db:newTarget(" + luaStringLiteral(chipName)
           + ")\n" + reader.getTargetDefScript() + "  db:addTarget(" + luaStringLiteral(reader.getTargetName())
           + ", target)\nend\nreturn RAZ\n";
}

using legacytest::razData;

// The CSM block takes the last eight addresses of sector B, and the protected block lies just
// below it. With the key number present, the CRC range therefore has to end at 0x3F7FF7, one below
// the block's start.
const std::string kCsmChip = "<chip><name>F2803x</name><type>c28x</type><datawidth>16</datawidth>"
                             "<script64>d3JpdGVXb3JkKDAp</script64><keynumber>8</keynumber>"
                             "<csmblock><start>3F7FF8</start><end>3F7FFF</end></csmblock>"
                             "<alignment>4</alignment><blocksize>8</blocksize>"
                             "<sectors><sector><tag>A</tag><start>3F0000</start><end>3F3FFF</end></sector>"
                             "<sector><tag>B</tag><start>3F4000</start><end>3F7FFF</end></sector></sectors>"
                             "<otp><start>3D7800</start><end>3D7BFF</end></otp>"
                             "<protblocks><b><start>3F7FF0</start><end>3F7FF5</end></b></protblocks>"
                             "<ramblocks><r><tag>M0</tag><start>0</start><end>3FF</end></r></ramblocks>"
                             "<certblock><start>100</start><end>1FF</end></certblock></chip>";

// Follows one chip from XML to Lua lines, from there to JSON, and into a ChipDef. JSON numbers are
// decimal, so the CSM start 0x3F7FF8 appears as 4161528 and the CRC end as 4161527. The "cpu1"
// domain is not in the generated lines, which name just tag, range and OTP flag; the configuration
// reader supplies it.
TEST(LegacyEndToEnd, ChipLinesMakeAChipDefinition)
{
    LegacyChipDefReader chipReader;
    ASSERT_TRUE(chipReader.load(kCsmChip, "")) << chipReader.getLastError();
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipScript(chipReader))) << reader->getLastError();
    const std::string json = chipJson(*reader, "F2803x");
    expectSameJson(json, R"({"chip":{
        "architecture":{"type":"c28x","data_width_bytes":2,"is_little_endian":true},
        "script":"d3JpdGVXb3JkKDAp",
        "security":{"num_keys":8,"key_size_bytes":2,"zones":[{"tag":"Zone 1","base":4161528}]},
        "memory":{
          "flash":{"alignment":8,"block_size":16,"crc_range":[4128768,4161527],"banks":[{"tag":"Bank0",
            "sectors":[{"tag":"A","range":[4128768,4145151],"otp":false,"domain":"cpu1"},
                       {"tag":"B","range":[4145152,4161535],"otp":false,"domain":"cpu1"},
                       {"tag":"OTP","range":[4028416,4029439],"otp":true,"domain":"cpu1"}],
            "protected_zone":[{"tag":"protected-0","range":[4161520,4161525]},
                              {"tag":"CSM","range":[4161528,4161535]}]}]},
          "ram":[{"tag":"M0","range":[0,1023]}]},
        "cert":[256,511]}})");

    // The JSON still carries the script in its encoded form from the XML, while getScript returns
    // it as readable text. The zone base is compared in hexadecimal here, so it can be matched
    // directly with the csmblock start in the document.
    ChipDef chip;
    ASSERT_TRUE(chip.set("F2803x", json)) << chip.getLastError();
    EXPECT_EQ("c28x", chip.getType());
    EXPECT_EQ(2u, chip.getLauInBytes());
    EXPECT_EQ("writeWord(0)", chip.getScript());
    EXPECT_TRUE(chip.hasFlashMemory());
    std::string tag;
    uint32_t base = 0;
    ASSERT_TRUE(chip.getSecurityZoneInfo(0, tag, base));
    EXPECT_EQ("Zone 1", tag);
    EXPECT_EQ(0x3F7FF8u, base);
}

// The loaders come out in the order top-level, secondary boot loader, primary boot loader. The
// first and last take the mode from the document, here 2, while the secondary one has mode 1. List
// pieces of emubuf are hexadecimal, so "100;2FF" becomes 256 and 767, and the empty pieces in
// loadbaud are dropped.
TEST(LegacyEndToEnd, TargetLinesRegisterLoadersInOrder)
{
    TempDir dir;
    // The file has to exist, since a missing one makes load fail with "Bootfile not found." Its
    // first line does not begin with a colon, which is why the expected image type is "tiboot" and
    // not "hex".
    const std::string bootFile = dir.write("boot.txt", "08AA\n").string();
    LegacyChipDefReader chipReader;
    ASSERT_TRUE(chipReader.load(kCsmChip, "")) << chipReader.getLastError();
    LegacyTargetDefReader targetReader;
    const std::string protocol =
        "<loadclass>a.b.CL232ProgramLoader</loadclass><mode>2</mode><port>/dev/ttyUSB0</port>"
        "<loadbaud>9600;;19200;</loadbaud><loadnode>5</loadnode><emubuf>100;2FF</emubuf>"
        "<loadpingspace>10</loadpingspace><loadtxdelay>0.5</loadtxdelay><loadtxspace>-1</loadtxspace>"
        "<imgstart>8000</imgstart><loadsblfile>sbl.hex</loadsblfile><bootclass>x.y.SciBootLoader</bootclass>"
        "<bootbaud>38400</bootbaud><bootrecord>8000;1;2</bootrecord><boottxdelay>1</boottxdelay>"
        "<boottxburst>16</boottxburst><bootfile>" + bootFile + "</bootfile>";
    ASSERT_TRUE(targetReader.load(razData(protocol, "<TA>7E0</TA><SA>7E8</SA><SID>17</SID><baud>115200</baud>")))
        << targetReader.getLastError();

    // The chip is added first because the target's lines refer to it by name, and both definitions
    // go into the same reader so that the target can find it.
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipScript(chipReader))) << reader->getLastError();
    ASSERT_TRUE(reader->addDefinitions(targetScript(targetReader, chipReader.getChipName()))) << reader->getLastError();
    // The top-level loader is recorded when it is added, so the primary boot loader's later "sid" does
    // not reach it.
    expectSameJson(targetJson(*reader, "T1"), R"({
        "chip_id":"F2803x",
        "global":{"com_if":"/dev/ttyUSB0","target_address":"0x7E0","source_address":"0x7E8","baudrate":"115200"},
        "loaders":[
          {"loader":{"id":"JAVA.CL232ProgramLoader","mode":2,"loadbaud":[9600,19200],"loadnode":5,
                     "emubuf":[256,767],"loadpingspace":10,"loadtxdelay":0.5,"loadtxspace":-1,"imgstart":32768,
                     "sid":17}},
          {"loader":{"id":"JAVA.CL232ProgramLoader","mode":1,"loadbaud":[9600,19200],"emubuf":[256,767],
                     "loadpingspace":10,"loadtxdelay":0.5,"loadtxspace":-1,"loadnode":5,"imgstart":32768,
                     "image":{"type":"hex","file":"sbl.hex"}}},
          {"loader":{"id":"JAVA.SciBootLoader","mode":2,"emubuf":[256,767],"bootbaud":38400,
                     "bootrecord":[32768,1,2],"boottxdelay":1,"boottxburst":16,
                     "image":{"type":"tiboot","file":")" + bootFile + R"("}}}]})");
}

// Lua itself evaluates the number forms that the target reader copies through. 0x.8P+1 is a
// hexadecimal fraction, 0.5 times 2, and gives 1; 1e3 gives 1000 and -0x10 gives -16. In the
// table, both ";" and "," separate entries and a trailing comma is allowed, so -.5e1 arrives as
// the third entry, -5.
TEST(LegacyEndToEnd, LuaLiteralValuesRunAsTheValuesTheyWrite)
{
    LegacyChipDefReader chipReader;
    ASSERT_TRUE(chipReader.load("<chip><name>C1</name></chip>", "c28x"));
    LegacyTargetDefReader targetReader;
    ASSERT_TRUE(targetReader.load(razData("<loadclass>X</loadclass><port>p</port><loadnode>0x.8P+1</loadnode>"
                                          "<loadtxdelay>1e3</loadtxdelay><loadtxspace>-0x10</loadtxspace>"
                                          "<loadpingspace>{ 1; {2, true}, -.5e1, }</loadpingspace>",
                                          "", "<extendedtiming>{100, 200}</extendedtiming>")))
        << targetReader.getLastError();
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipScript(chipReader))) << reader->getLastError();
    ASSERT_TRUE(reader->addDefinitions(targetScript(targetReader, "C1"))) << reader->getLastError();
    expectSameJson(targetJson(*reader, "T1"), R"({"chip_id":"C1",
        "global":{"extended_timing":[100,200],"com_if":"p"},
        "loaders":[{"loader":{"id":"JAVA.X","mode":0,"loadnode":1,"loadpingspace":[1,[2,true],-5],
                              "loadtxdelay":1000,"loadtxspace":-16}}]})");
}

// Documents whose values try to break out of the generated Lua. Each one either fails to load with a
// clear message, or its lines run and the value arrives as plain text; the marker file never appears.
class LegacyInjection : public testing::Test
{
protected:
    // Lua code that creates the marker file through the shell. It contains quotes, parentheses and
    // a dot but no "<" or "&", so it can be placed in XML text without escaping.
    std::string touchMarker() const { return "os.execute(\"touch " + mMarker + "\")"; }
    bool markerExists() const { return fs::exists(mMarker); }

    // Runs the chip's lines (and the target's, when given) in a fresh Lua reader.
    std::unique_ptr<TargetConfReader> run(const LegacyChipDefReader& chip,
                                          const LegacyTargetDefReader* target = nullptr)
    {
        // EXPECT is used because the function returns the reader, which rules out ASSERT. Each
        // call starts with a new reader, so definitions from another document cannot influence the
        // result, and the caller gets it back to look at the JSON.
        auto reader = loadedReader();
        EXPECT_TRUE(reader->addDefinitions(chipScript(chip))) << reader->getLastError();
        if (target != nullptr)
        {
            EXPECT_TRUE(reader->addDefinitions(targetScript(*target, chip.getChipName()))) << reader->getLastError();
        }
        return reader;
    }

    TempDir mDir;
    // Built from mDir, so it must stay declared after it: members are initialized in declaration
    // order. The path lies in the temporary directory of the single test, and the file does not
    // exist until the command runs.
    std::string mMarker = (mDir.path() / "M").string();
};

// The control for the tests below. They pass when the marker is absent, which would prove nothing
// if the command could not create it in the first place, for example because os.execute were
// missing from the Lua environment.
TEST_F(LegacyInjection, TheMarkerCommandWorksWhenLuaRunsIt)
{
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipsScript(touchMarker()))) << reader->getLastError();
    EXPECT_TRUE(markerExists());
}

// Each value tries another way out of a string: breakOut closes the quote and the call and
// comments out the rest, tag adds a backslash, a newline and the start of a block comment, and
// script tries the end of a long bracket string and a CR LF. Comparing the JSON with the original
// text shows that the values also survive unchanged, not merely that nothing ran.
TEST_F(LegacyInjection, ChipTextValuesStayText)
{
    const std::string breakOut = "x\", 2, true) " + touchMarker() + " --";
    const std::string tag = "a\"b\\c\n" + touchMarker() + " --[[";
    const std::string script = "\\\"]] " + touchMarker() + "\r\n--";
    LegacyChipDefReader chipReader;
    ASSERT_TRUE(chipReader.load("<chip><name>C1</name><type>" + breakOut + "</type><script64>" + script
                                    + "</script64><sectors><sector><tag>" + tag
                                    + "</tag><start>0</start><end>1</end></sector></sectors><ramblocks><r><tag>"
                                    + breakOut + "</tag><start>0</start><end>1</end></r></ramblocks></chip>",
                                ""))
        << chipReader.getLastError();
    auto reader = run(chipReader);
    EXPECT_FALSE(markerExists());
    const rapidjson::Document chip = parsed(chipJson(*reader, "C1"));
    EXPECT_EQ(breakOut, chip["chip"]["architecture"]["type"].GetString());
    EXPECT_EQ(script, chip["chip"]["script"].GetString());
    EXPECT_EQ(tag, chip["chip"]["memory"]["flash"]["banks"][0]["sectors"][0]["tag"].GetString());
    EXPECT_EQ(breakOut, chip["chip"]["memory"]["ram"][0]["tag"].GetString());
}

// The port value is used again for the loader file, the address and the baud rate, so that one
// text passes through several places that write strings. The leading backslash in the baud rate
// would escape the closing or next quote if it were written as it stands.
TEST_F(LegacyInjection, TargetTextValuesStayText)
{
    const std::string port = "x\") " + touchMarker() + " --";
    // The command contains dots, in "os.execute" and possibly in the marker path. The class name
    // is cut after the last dot, so the expected id has to be computed from the value instead of
    // being the whole text.
    const std::string loadClass = "X\", 0) " + touchMarker() + " --";
    LegacyChipDefReader chipReader;
    ASSERT_TRUE(chipReader.load("<chip><name>C1</name></chip>", "c28x"));
    LegacyTargetDefReader targetReader;
    ASSERT_TRUE(targetReader.load(razData("<loadclass>" + loadClass + "</loadclass><port>" + port
                                              + "</port><loadsblfile>" + port + "</loadsblfile>",
                                          "<TA>" + port + "</TA><baud>\\" + port + "</baud>")))
        << targetReader.getLastError();
    auto reader = run(chipReader, &targetReader);
    EXPECT_FALSE(markerExists());
    const rapidjson::Document target = parsed(targetJson(*reader, "T1"));
    EXPECT_EQ(port, target["global"]["com_if"].GetString());
    EXPECT_EQ("0x" + port, target["global"]["target_address"].GetString());
    EXPECT_EQ("\\" + port, target["global"]["baudrate"].GetString());
    // Only the part after the last dot is the class name.
    EXPECT_EQ("JAVA." + loadClass.substr(loadClass.rfind('.') + 1), target["loaders"][0]["loader"]["id"].GetString());
    // The second loader is the secondary boot loader, which exists here because the document names
    // a loadsblfile.
    EXPECT_EQ(port, target["loaders"][1]["loader"]["image"]["file"].GetString());
}

// These fields are written into Lua without quotes, as numbers or lists, so escaping cannot
// protect them. They are checked instead, and a value that is not a number makes the whole load
// fail with the field's name.
TEST_F(LegacyInjection, ExpressionAndListValuesThatAreNotNumbersFailTheLoad)
{
    struct Case
    {
        std::string xml;
        std::string error;
    };
    // The bootrecord case also carries a bootclass, since without one the reader writes no primary
    // boot loader and gives out no boot record. The list cases start with a valid piece, so they
    // show that later pieces are checked as well.
    const Case cases[] = {
        {razData("<loadclass>X</loadclass><port>p</port><loadnode>" + touchMarker() + "</loadnode>"),
         "Invalid value for loadnode."},
        {razData("<loadclass>X</loadclass><port>p</port><bootclass>B</bootclass><bootrecord>8000;1,os.exit()"
                 "</bootrecord>"),
         "Invalid value for bootrecord."},
        {razData("<loadclass>X</loadclass><port>p</port><loadbaud>9600;" + touchMarker() + "</loadbaud>"),
         "Invalid value for loadbaud."},
        {razData("<loadclass>X</loadclass><mode>1) " + touchMarker() + " --</mode><port>p</port>"),
         "Invalid value for mode."},
        {razData("<loadclass>X</loadclass><port>p</port>", "<SID>1 " + touchMarker() + "</SID>"),
         "Invalid value for SID."},
    };
    LegacyChipDefReader chipReader;
    ASSERT_TRUE(chipReader.load("<chip><name>C1</name></chip>", "c28x"));
    for (const Case& c : cases)
    {
        LegacyTargetDefReader targetReader;
        EXPECT_FALSE(targetReader.load(c.xml));
        EXPECT_EQ("Unable to parse raz data. " + c.error, targetReader.getLastError());
        // Whatever a careless caller runs after the failure is empty.
        EXPECT_EQ("", targetReader.getTargetDefScript());
        auto reader = loadedReader();
        // The return value is ignored on purpose: whether this wrapper can be added is not the
        // point, as what counts is that running it leaves no marker file behind.
        reader->addDefinitions(targetScript(targetReader, "C1"));
        EXPECT_FALSE(markerExists()) << c.xml;
    }
}

} // namespace
