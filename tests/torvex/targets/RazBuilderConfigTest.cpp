// Entries of XML load configurations: configurations, load methods and chips, and the conversion of values.
#include "XmlConfTestSupport.h"

#include "torvex/targets/LegacyChipDefReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace xmlconf;
using testing::ElementsAre;
using testing::HasSubstr;

using Section = std::map<std::string, std::string>;

TEST(RazBuilderLoadConfig, OnlyTheExactValueTrueHides)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {" hide=\"true\"", true}, {" hide=\"TRUE\"", false}, {" hide=\"1\"", false}, {"", false}};
    for (const auto& [attribute, hidden] : cases)
    {
        const ParsedEntry parsed = parseEntry("<config><name" + attribute + ">E</name></config>");
        ASSERT_TRUE(parsed.parsed) << parsed.errors;
        EXPECT_EQ(hidden, parsed.entry->mHide) << attribute;
    }
}

TEST(RazBuilderLoadConfig, AGeneratorTakesItsArgumentsAndIgnoresEverythingElse)
{
    // With a generator present, the port, the stray text and the unknown element are dropped
    // without a message; the same kinds of stray content fail an entry that has no generator.
    const ParsedEntry parsed = parseEntry(
        "<config>stray<bogus/><name>E</name><port>P</port>"
        "<generator str_family=\"F28\" int_pages=\"4\" hex_base=\"1A00\" hex_top=\"0X3F\" label=\"x\" "
        "str_name=\"other\" name=\"ignored\">c2000_target</generator><![CDATA[more]]></config>");
    ASSERT_TRUE(parsed.parsed);
    EXPECT_EQ("", parsed.errors);
    EXPECT_EQ("c2000_target", parsed.entry->mGenerator);
    // The prefix of an argument picks its conversion and is then removed: str_ quotes, int_ keeps
    // the digits, hex_ gives lower case with one 0x, so "1A00" becomes 0x1a00 and "0X3F" becomes
    // 0x3f. An argument without a prefix is quoted like str_. The name is the entry's own,
    // whatever str_name or name say.
    EXPECT_EQ((Section{{"family", "\"F28\""}, {"pages", "4"}, {"base", "0x1a00"}, {"top", "0x3f"},
                  {"label", "\"x\""}, {"name", "\"E\""}}),
              parsed.entry->mGeneratorArgs);
    EXPECT_TRUE(parsed.entry->mAttributes.empty());
}

TEST(RazBuilderLoadConfig, StrayTextOrCdataFailsWithTheEmptyNameButWhiteSpaceDoesNot)
{
    // Text and CDATA nodes have no name, which is why nothing follows the colon in the first two
    // messages.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<config><name>E</name> text <port>P</port></config>", "Unknown attribute: \n"},
        {"<config><name>E</name><![CDATA[x]]></config>", "Unknown attribute: \n"},
        {"<config><name>E</name><baud>1</baud></config>", "Unknown attribute: baud\n"},
        {"<config>\n  <name>E</name>\n  <port>P</port>\n</config>", ""},
    };
    for (const auto& [xml, errors] : cases)
    {
        const ParsedEntry parsed = parseEntry(xml);
        // Here a message and a failed parse go together. That is no general rule: a refused JSON
        // value is reported too, yet its entry still parses.
        EXPECT_EQ(errors.empty(), parsed.parsed) << xml;
        EXPECT_EQ(errors, parsed.errors) << xml;
    }
}

TEST(RazBuilderLoadConfig, SettingsFillTheMainGlobalAndStageSections)
{
    // The settings cover the three destinations: known keys such as crcmode and razspec join chip
    // and port in main, other simple values go to global, and an element with child elements
    // becomes a section under its own name. The empty json and emptystage elements must leave no
    // trace.
    const ParsedEntry parsed = parseEntry(
        "<config><name>E</name><chip>F28069</chip><port>COM1</port><overrides>P</overrides>"
        "<loadmethod>M</loadmethod><settings>"
        "<crcmode>1</crcmode><enckeys>01;02</enckeys><sigkey>k1</sigkey>"
        "<razspec>{\"a\": 1}</razspec><encspec><![CDATA[{\"b\" : [1, 2]}]]></encspec><json/>"
        "<bootbaud>9600</bootbaud><custom>x</custom>"
        "<secondary><loadbaud>9600;115200</loadbaud><json>{\"c\":true}</json><loadtxdelay>5</loadtxdelay></secondary>"
        "<emptystage/>"
        "</settings></config>");
    ASSERT_TRUE(parsed.parsed) << parsed.errors;
    EXPECT_EQ("P", parsed.entry->mOverrides);
    EXPECT_EQ("M", parsed.entry->mLoadMethod);
    // The whole map is compared, so a value landing in a second section or an empty section left
    // behind fails the test as well. Overrides and the load method have fields of their own and
    // must not show up here.
    EXPECT_EQ((XmlAttributeSections{
                  {"main",
                      {{"chip", "F28069"}, {"port", "\"COM1\""}, {"crcmode", "1"}, {"enckeys", "{0x01, 0x02}"},
                          {"sigkey", "\"k1\""}, {"razspec", "[=[{\"a\":1}]=]"}, {"encspec", "[=[{\"b\":[1,2]}]=]"}}},
                  {"global", {{"bootbaud", "9600"}, {"custom", "x"}}},
                  {"secondary", {{"loadbaud", "{9600, 115200}"}, {"json", "[=[{\"c\":true}]=]"}, {"loadtxdelay", "5"}}},
              }),
              parsed.entry->mAttributes);
}

TEST(RazBuilderLoadConfig, TheLoadSetDropsThePackagePrefixAndFillsAnEmptySecondary)
{
    const ParsedEntry parsed = parseEntry(
        "<loadmethod><name>M</name><loadset><primary>morvale.torvex.core.loaders.XblLoader</primary>"
        "<secondary></secondary></loadset></loadmethod>");
    ASSERT_TRUE(parsed.parsed) << parsed.errors;
    // The load set keeps the stage names in document order, while the loader class of a stage is
    // stored as the class attribute in the section of that name.
    EXPECT_THAT(parsed.entry->mLoadSet, ElementsAre("primary", "secondary"));
    EXPECT_EQ("\"XblLoader\"", parsed.entry->mAttributes.at("primary").at("class"));
    // An empty stage element still counts as a stage and receives this default class.
    EXPECT_EQ("\"CL232ProgramLoader\"", parsed.entry->mAttributes.at("secondary").at("class"));
}

TEST(RazBuilderLoadConfig, ASecondLoadSetReplacesTheStagesButNotTheirClasses)
{
    const ParsedEntry parsed = parseEntry(
        "<loadmethod><name>M</name><loadset><primary>A</primary><secondary>B</secondary></loadset>"
        "<loadset><tertiary>C</tertiary></loadset></loadmethod>");
    ASSERT_TRUE(parsed.parsed) << parsed.errors;
    // The stage list is replaced but the sections pile up, so a section in mAttributes does not
    // prove that its stage is in the load set.
    EXPECT_THAT(parsed.entry->mLoadSet, ElementsAre("tertiary"));
    EXPECT_EQ("\"A\"", parsed.entry->mAttributes.at("primary").at("class"));
    EXPECT_EQ("\"C\"", parsed.entry->mAttributes.at("tertiary").at("class"));
}

TEST(RazBuilderLoadConfig, ValuesAreConvertedByTheirType)
{
    struct Case
    {
        std::string name;
        std::string value;
        std::string stored;
    };
    // The attribute name alone decides the conversion. Lists are split at semicolons and lose
    // their empty parts, so "AA;;BB;" gives two bytes and ";" gives an empty list. Addresses get
    // 0x if it is missing and turn to lower case. File names are quoted, a chip name is not, and
    // an unlisted name keeps its value unchanged.
    const std::vector<Case> cases = {
        {"bootrecord", "AA;;BB;", "{0xAA, 0xBB}"},
        {"bootrecord", "0x12", "{0x0x12}"},
        {"emubuf", "", "{}"},
        {"loadbaud", "9600;115200", "{9600, 115200}"},
        {"loadbaud", ";", "{}"},
        {"baddr", "0X3F8000", "0x3f8000"},
        {"baddr", "3F8000", "0x3f8000"},
        {"imgstart", "0x8000", "0x8000"},
        {"bootbaud", "9600", "9600"},
        {"bootfile", "a b.hex", "\"a b.hex\""},
        {"chip", "F28069", "F28069"},
        {"json", "{ \"x\" : [ 1 , \"y\" ] }", "[=[{\"x\":[1,\"y\"]}]=]"},
        // No closing bracket of a lower level may occur in the text.
        {"json", "{\"s\":\"a]=]b]==]c\"}", "[===[{\"s\":\"a]=]b]==]c\"}]===]"},
        {"json", "{\"s\":\"]]\"}", "[=[{\"s\":\"]]\"}]=]"},
        {"unlisted", "as written", "as written"},
    };
    // JSON is rewritten without spaces and put in long brackets, starting at one equals sign. Text
    // containing both "]=]" and "]==]" therefore needs three, while "]]" belongs to level zero and
    // does not raise the level.
    for (const Case& c : cases)
    {
        RazBuilderLoadConfig entry("E");
        entry.saveAttribute("s", c.name, c.value);
        EXPECT_EQ(c.stored, entry.mAttributes.at("s").at(c.name)) << c.name << " " << c.value;
    }
}

TEST(RazBuilderLoadConfig, JsonMayBePlainTextOrCdataButMustBeAnObject)
{
    const std::string object = "{\"erase\": \"all\", \"sectors\": [1, 2]}";
    // Both spellings must give the same stored value, so the reader has to accept a text node as
    // well as a CDATA node, unlike a plain text lookup that skips CDATA.
    for (const std::string& content : {object, "<![CDATA[" + object + "]]>"})
    {
        const ParsedEntry parsed = parseEntry("<config><name>E</name><settings><json>" + content + "</json></settings></config>");
        ASSERT_TRUE(parsed.parsed) << parsed.errors;
        EXPECT_EQ("[=[{\"erase\":\"all\",\"sectors\":[1,2]}]=]", parsed.entry->mAttributes.at("main").at("json"));
    }

    // The first value is valid JSON but an array, hence its own message. The other two fail in the
    // parser itself, which accepts neither a trailing comma nor a comment.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[1, 2]", "JSON parser error - not an object.\n"},
        {"{\"a\": 1,}", "JSON parser error.\n"},
        {"{\"a\": 1} // note", "JSON parser error.\n"},
    };
    for (const auto& [json, message] : refused)
    {
        // The port is there so that the main section exists; without it, the at("main") lookup
        // below could throw instead of showing that json is absent.
        const ParsedEntry parsed = parseEntry("<config><name>E</name><port>P</port><settings><json>" + json
                                              + "</json></settings></config>");
        EXPECT_TRUE(parsed.parsed) << "a refused value does not fail the entry";
        EXPECT_EQ(message, parsed.errors);
        EXPECT_EQ(0u, parsed.entry->mAttributes.at("main").count("json"));
    }
}

TEST(RazBuilderLoadConfig, AttributesMergeOverTheOnesBefore)
{
    RazBuilderLoadConfig loadMethod("M");
    loadMethod.saveAttribute("primary", "loadbaud", "9600");
    loadMethod.saveAttribute("primary", "class", "Xbl");
    loadMethod.saveAttribute("bootstrap", "bootbaud", "38400");
    RazBuilderLoadConfig config("C");
    config.saveAttribute("primary", "loadbaud", "115200");

    XmlAttributeSections merged{{"main", {{"port", "\"P\""}}}};
    // The order decides who wins, because a later copy overwrites equal keys. The load method goes
    // first, so its loadbaud of 9600 gives way to the 115200 of the configuration, while its class
    // survives because the configuration sets none. Sections named by neither entry, such as main,
    // stay as they were.
    loadMethod.copyAttributes(merged);
    config.copyAttributes(merged);
    EXPECT_EQ((XmlAttributeSections{{"main", {{"port", "\"P\""}}},
                  {"primary", {{"loadbaud", "{115200}"}, {"class", "\"Xbl\""}}},
                  {"bootstrap", {{"bootbaud", "38400"}}}}),
              merged);
}

// A chip entry parsed from its element text, as read from `xmlFile`.
struct ParsedChip
{
    // Created before the parse and returned even when that fails, so tests can look at what a
    // refused chip holds.
    std::shared_ptr<RazBuilderChipConfig> chip = std::make_shared<RazBuilderChipConfig>("C1");
    bool parsed = false;
    std::string errors;
};

// The path need not name an existing file, since the XML comes from the string; it tells the chip
// where to look for a script beside it. The XML tree is destroyed on return while tests go on
// reading the chip, so the chip must not keep pointers into it.
ParsedChip parseChip(const std::string& xml, const fs::path& xmlFile)
{
    ParsedChip result;
    XmlDocument document(xml);
    result.errors = stderrOf([&] { result.parsed = result.chip->parse(document.document().first_node(), xmlFile); });
    return result;
}

TEST(RazBuilderChipConfig, AGeneratedChipTakesItsArgumentsAndName)
{
    const ParsedChip parsed = parseChip(
        "<device><name>C1</name><generator int_pages=\"4\" hex_base=\"3F\">family</generator><flash/></device>", "x.xml");
    ASSERT_TRUE(parsed.parsed) << parsed.errors;
    EXPECT_EQ("family", parsed.chip->mGenerator);
    EXPECT_EQ((Section{{"pages", "4"}, {"base", "0x3f"}, {"name", "\"C1\""}}), parsed.chip->mGeneratorArgs);
    // A generated chip gets no legacy reader, so code using a chip must be ready for a null
    // pointer here even after a successful parse.
    EXPECT_FALSE(parsed.chip->mChipDefReader);
}

TEST(RazBuilderChipConfig, TheEmulationScriptIsFoundInTheWorkingDirectoryBeforeBesideTheFile)
{
    TempDir xmlDir;
    TempDir workDir;
    const fs::path xmlFile = xmlDir.path() / "chips.xml";
    xmlDir.write("emu.gel", "beside");
    xmlDir.write("empty.gel", "");
    const std::string generated = "<chip><name>C1</name><emuscriptfile>emu.gel</emuscriptfile><generator>g</generator></chip>";
    // Declared after workDir and therefore destroyed before it, while that directory still exists.
    ScopedWorkingDir inWorkDir(workDir.path());

    // "beside" in Base64.
    EXPECT_EQ("\"YmVzaWRl\"", parseChip(generated, xmlFile).chip->mGeneratorArgs.at("script64"));

    // From here the same name exists in both directories, and the copy in the working directory
    // must win.
    workDir.write("emu.gel", "in the working directory");
    EXPECT_EQ("\"aW4gdGhlIHdvcmtpbmcgZGlyZWN0b3J5\"", parseChip(generated, xmlFile).chip->mGeneratorArgs.at("script64"));

    fs::remove(workDir.path() / "emu.gel");
    // The file beside the XML is still there, yet no script is found: an existing directory of
    // that name ends the search instead of letting it fall back.
    fs::create_directory(workDir.path() / "emu.gel");
    EXPECT_EQ(0u, parseChip(generated, xmlFile).chip->mGeneratorArgs.count("script64")) << "a directory gives no script";

    // An empty or missing script is no error. The argument is left out altogether, not set to an
    // empty string, and nothing is printed.
    for (const char* name : {"empty.gel", "nowhere.gel"})
    {
        const ParsedChip parsed = parseChip(
            "<chip><name>C1</name><emuscriptfile>" + std::string(name) + "</emuscriptfile><generator>g</generator></chip>", xmlFile);
        EXPECT_TRUE(parsed.parsed);
        EXPECT_EQ("", parsed.errors);
        EXPECT_EQ(0u, parsed.chip->mGeneratorArgs.count("script64")) << name;
    }
}

TEST(RazBuilderChipConfig, ALegacyChipGoesToTheLegacyReaderWithItsScript)
{
    TempDir xmlDir;
    xmlDir.write("emu.gel", "hi");
    // Without a generator the script travels in the chip definition, as a setScript call with "hi"
    // in Base64, and not as a script64 argument. The tag shows that "&amp;" is decoded once and
    // not escaped again on its way to the reader.
    const ParsedChip parsed = parseChip("<device><name>C1</name><type>c28x</type><emuscriptfile>emu.gel</emuscriptfile>"
                                        "<ramblocks><r><tag>M&amp;0</tag><start>0</start><end>3FF</end></r></ramblocks></device>",
        xmlDir.path() / "chips.xml");
    ASSERT_TRUE(parsed.parsed) << parsed.errors;
    ASSERT_TRUE(parsed.chip->mChipDefReader);
    EXPECT_EQ("C1", parsed.chip->mChipDefReader->getChipName());
    const std::string lines = parsed.chip->mChipDefReader->getChipDefScript();
    EXPECT_THAT(lines, HasSubstr("chip:setScript(\"aGk=\")"));
    EXPECT_THAT(lines, HasSubstr("\"M&0\""));
}

TEST(RazBuilderChipConfig, ALegacyChipTheReaderRefusesIsNotUsable)
{
    // The sector has a start but no tag, which the legacy reader refuses. Its message is passed
    // on, the parse reports failure and the reader pointer stays null, so no half-read chip
    // definition can be used.
    const ParsedChip parsed = parseChip("<chip><name>C1</name><sectors><sector><start>0</start></sector></sectors></chip>", "x.xml");
    EXPECT_FALSE(parsed.parsed);
    EXPECT_FALSE(parsed.chip->mChipDefReader);
    EXPECT_EQ("LegacyChipDefReader error: Unable to parse raz data. Sector tag undefined\n", parsed.errors);
}

} // namespace
