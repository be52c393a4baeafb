// The walk over the search directories, files and lists of XML load configurations, and the name queries.
#include "XmlConfTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace xmlconf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Names go into the XML unescaped, so they must hold no markup characters. The generator is not
// run by the tests that only query names, which is why one default value serves them.
std::string generatorChip(const std::string& name, const std::string& generator = "family")
{
    return "<chip><name>" + name + "</name><generator>" + generator + "</generator></chip>";
}

// The reader appends to the list it is given, so starting from an empty one leaves exactly the
// reader's own names, in ascending order.
std::list<std::string> chipNames(XmlTargetConfigReader& reader)
{
    std::list<std::string> names;
    reader.getChipNames(names);
    return names;
}

TEST(XmlTargetConfigWalk, TheUsersDirectoryWinsAndTheDuplicateIsLogged)
{
    // Both files define F28069_SCI and differ only in the port, so the port that survives tells
    // which directory was taken. The order of the list handed to the reader decides, not the
    // directory names.
    TempDir user;
    TempDir targets;
    user.write("mine.xml", targetsXml("", configXml("F28069_SCI", "<port>USER</port>")));
    targets.write("shipped.xml", targetsXml("", configXml("F28069_SCI", "<port>SHIPPED</port>")));

    std::unique_ptr<XmlTargetConfigReader> reader;
    // The duplicate is reported on standard error while loading, so the load has to run inside the
    // capture. loadedXmlReader expects success, which also shows that a duplicate does not fail
    // the load.
    const std::string log = stderrOf([&] { reader = loadedXmlReader({user.path(), targets.path()}); });

    // The port is kept under "main" with its double quotes already around it: USER is held as
    // "USER", the form in which a script passes it on.
    EXPECT_EQ("\"USER\"", reader->configs().at("F28069_SCI")->mAttributes.at("main").at("port"));
    // A log entry: a line end, the local date and time stamp, then the text.
    EXPECT_THAT(log, testing::MatchesRegex("\n[0-9]{4}-[0-9]{2}-[0-9]{2}\\.[0-9:]{8} \\([0-9.]+\\): "
                                           "Duplicate configuration: F28069_SCI\n"));
}

TEST(XmlTargetConfigWalk, ADuplicateWithinOneFileIsNotParsed)
{
    TempDir dir;
    // The second C1 would fail to parse (a sector without tag) if it were parsed at all.
    dir.write("a.xml", targetsXml(generatorChip("C1", "first")
                                  + "<chip><name>C1</name><sectors><sector><start>0</start></sector></sectors></chip>"));
    std::unique_ptr<XmlTargetConfigReader> reader;
    const std::string log = stderrOf([&] { reader = loadedXmlReader({dir.path()}); });
    EXPECT_EQ("first", reader->chips().at("C1")->mGenerator);
    EXPECT_THAT(log, HasSubstr("Duplicate configuration: C1\n"));
    // Neither the chip reader's own message nor the general parse message may appear. Checking
    // names only after parsing would drop the second C1 as well, but would log its missing sector
    // tag.
    EXPECT_THAT(log, Not(HasSubstr("LegacyChipDefReader")));
    EXPECT_THAT(log, Not(HasSubstr("Unable to parse")));
}

TEST(XmlTargetConfigWalk, AConfigurationAndALoadMethodMayShareAName)
{
    TempDir dir;
    dir.write("a.xml", targetsXml("", configXml("SCI", "<loadmethod>SCI</loadmethod>"),
                                  configXml("SCI", "<loadset><primary>X</primary></loadset>", "loadmethod")));
    auto reader = loadedXmlReader({dir.path()});
    // Configurations and load methods live in separate maps, so equal names do not count as
    // duplicates of each other.
    EXPECT_EQ("SCI", reader->configs().at("SCI")->mLoadMethod);
    // The load set lists the element name of the stage, primary, and not the class X written
    // inside it.
    EXPECT_THAT(reader->loadMethods().at("SCI")->mLoadSet, ElementsAre("primary"));
}

TEST(XmlTargetConfigWalk, OnlyXmlFilesDirectlyInTheDirectoryAreRead)
{
    TempDir dir;
    // Four ways a file can look: an upper-case extension counts, .xml followed by .bak does not, a
    // subdirectory is not entered, and a byte order mark before the XML declaration is skipped.
    // That leaves BOM and UPPER.
    dir.write("Targets.XML", targetsXml(generatorChip("UPPER")));
    dir.write("targets.xml.bak", targetsXml(generatorChip("BACKUP")));
    dir.write("sub/nested.xml", targetsXml(generatorChip("NESTED")));
    dir.write("bom.xml", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + targetsXml(generatorChip("BOM")));
    // The second directory does not exist. loadedXmlReader expects a successful load, so an absent
    // directory has to be passed over.
    auto reader = loadedXmlReader({dir.path(), dir.path() / "missing"});
    EXPECT_THAT(chipNames(*reader), ElementsAre("BOM", "UPPER"));
}

// Directories that exist in some form but cannot be listed fail the walk with their reason; these paths
// fail for root too.
TEST(XmlTargetConfigWalk, DirectoriesThatCannotBeListedFailWithTheirPath)
{
    TempDir dir;
    dir.write("good/a.xml", targetsXml(generatorChip("GOOD")));
    const fs::path file = dir.write("plain", "not a directory");
    fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
    fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
    // The first path goes through a regular file as if it were a directory, the second is a
    // symbolic link that leads back to itself through loop-b. Neither can be resolved, whatever
    // rights the user has.
    for (const fs::path& broken : {file / "sub", dir.path() / "loop-a"})
    {
        XmlTargetConfigReader reader({dir.path() / "good", broken});
        EXPECT_FALSE(reader.loadXmlDefinitions()) << broken;
        EXPECT_THAT(reader.mLastError, StartsWith("Unable to read target directory \"" + broken.string() + "\": "));
        // The fixed text takes 36 characters: 33 up to and including the opening quote, then the
        // closing quote, colon and space. A longer message must therefore carry something after
        // the colon.
        EXPECT_GT(reader.mLastError.size(), broken.string().size() + 36) << "the system's reason follows";
    }
    // Same setup with a path that is simply absent, to mark the border: absent is fine, present
    // but unlistable is an error.
    XmlTargetConfigReader missing({dir.path() / "good", dir.path() / "missing"});
    EXPECT_TRUE(missing.loadXmlDefinitions()) << missing.mLastError;
}

// A text nested `levels` elements deep inside the targets root.
std::string deeplyNested(size_t levels)
{
    std::string text = "<targets>";
    // Each level adds 7 characters, 3 for the opening and 4 for the closing tag, and the root's
    // two tags take 19 of the extra 32. The text is built without growing again.
    text.reserve(levels * 7 + 32);
    for (size_t i = 0; i < levels; ++i)
        text += "<a>";
    for (size_t i = 0; i < levels; ++i)
        text += "</a>";
    return text + "</targets>";
}

TEST(XmlTargetConfigWalk, FilesThatCannotBeReadReportWhyAndNothingElse)
{
    TempDir dir;
    struct Case
    {
        std::string file;
        std::string error;
    };
    // Element names are case sensitive, so <Targets> is no root. An empty file and an absent one
    // give the same reason as a missing root, while malformed or too deep XML surfaces as an
    // exception text.
    const std::vector<Case> cases = {
        {dir.write("capital.xml", "<Targets>" + generatorChip("C") + "</Targets>").string(), "No <targets> section found"},
        {dir.write("empty.xml", "").string(), "No <targets> section found"},
        {(dir.path() / "absent.xml").string(), "No <targets> section found"},
        {dir.write("broken.xml", "<targets><chips>").string(), "Exception caught: "},
        {dir.write("deep.xml", deeplyNested(100000)).string(), "Exception caught: "},
    };
    for (const Case& c : cases)
    {
        // parseXml is called directly, so the reader needs no directories. A new reader for each
        // case keeps an earlier case's mLastError from satisfying the check.
        XmlTargetConfigReader reader({});
        EXPECT_FALSE(reader.parseXml(c.file)) << c.file;
        EXPECT_THAT(reader.mLastError, StartsWith(c.error)) << c.file;
        if (c.error == "Exception caught: ")
        {
            EXPECT_GT(reader.mLastError.size(), c.error.size()) << "the parser's reason follows";
        }
        EXPECT_TRUE(reader.chips().empty());
    }
}

TEST(XmlTargetConfigWalk, MalformedAndTooDeepFilesDoNotStopTheOthers)
{
    TempDir dir;
    // The second <chips> should be a closing tag, so the nesting does not match. BROKEN stands
    // before that point and still must not be taken over.
    dir.write("broken.xml", "<targets><chips>" + generatorChip("BROKEN") + "<chips></targets>");
    // DEEP sits in a complete targets element ahead of the deep one. It is dropped too, so a file
    // counts as a whole or not at all.
    dir.write("deep.xml", targetsXml(generatorChip("DEEP")) + deeplyNested(100000));
    dir.write("good.xml", targetsXml(generatorChip("GOOD")));
    auto reader = loadedXmlReader({dir.path()});
    EXPECT_THAT(chipNames(*reader), ElementsAre("GOOD"));
    // The load succeeded, yet mLastError holds the reason of a file that failed. A filled
    // mLastError alone is therefore no sign that loadXmlDefinitions returned false.
    EXPECT_THAT(reader->mLastError, StartsWith("Exception caught: "));
}

TEST(XmlTargetConfigWalk, AListIsReadOnlyWhenItHoldsAnElementOfItsItemName)
{
    TempDir dir;
    // In this file the chips hold only a device and the load methods only a method, so both lists
    // are passed over. The configs hold one config, which opens the list for the entry beside it
    // too.
    dir.write("a.xml", "<targets><chips><device><name>D1</name><generator>g</generator></device></chips>"
                       "<configs><entry><name>X_1</name><loadmethod>M</loadmethod></entry>"
                       "<config><name>X_2</name><loadmethod>M</loadmethod></config>"
                       "<nameless><loadmethod>M</loadmethod></nameless></configs>"
                       "<loadmethods><method><name>M</name></method></loadmethods></targets>");
    // Here a chip element stands next to the device, so D2 is read along with C2, while D1 from
    // the first file stays out.
    dir.write("b.xml", "<targets><chips><device><name>D2</name><generator>g</generator></device>"
                       + generatorChip("C2") + "</chips></targets>");
    std::unique_ptr<XmlTargetConfigReader> reader;
    const std::string log = stderrOf([&] { reader = loadedXmlReader({dir.path()}); });
    EXPECT_THAT(chipNames(*reader), ElementsAre("C2", "D2"));
    // X_1 from the entry element and X_2 from the config element; the nameless element adds
    // nothing.
    EXPECT_EQ(2u, reader->configs().size());
    EXPECT_EQ(1u, reader->configs().count("X_1"));
    EXPECT_TRUE(reader->loadMethods().empty());
    EXPECT_EQ("", log) << "an entry without a name is skipped silently";
}

TEST(XmlTargetConfigWalk, NamesAreNotTrimmed)
{
    TempDir dir;
    dir.write("a.xml", targetsXml("", configXml("  F28069_SCI ", "")));
    auto reader = loadedXmlReader({dir.path()});
    ASSERT_EQ(1u, reader->configs().count("  F28069_SCI "));
    std::map<std::string, std::list<std::string>> targets;
    reader->getTargetNames(targets, true);
    // The name is split at the underscore with its blanks in place: two leading ones stay on the
    // target, the trailing one on the variant.
    EXPECT_THAT(targets.at("  F28069"), ElementsAre("SCI "));
}

TEST(XmlTargetConfigWalk, AnEntryThatFailsIsDroppedWholeAndTheRestStays)
{
    TempDir dir;
    // Each list pairs one bad entry with one good one. BADM is written as a config element, but
    // the loadmethod element after it makes the list count, so BADM is parsed and fails on its
    // stray text.
    dir.write("a.xml", targetsXml("<chip><name>BADCHIP</name><sectors><sector><start>0</start></sector></sectors></chip>"
                                      + generatorChip("GOODCHIP"),
                                  configXml("BAD_1", "<port>P</port><bogus>1</bogus>") + configXml("GOOD_1", "<port>P</port>"),
                                  configXml("BADM", "stray") + configXml("GOODM", "", "loadmethod")));
    std::unique_ptr<XmlTargetConfigReader> reader;
    const std::string log = stderrOf([&] { reader = loadedXmlReader({dir.path()}); });
    EXPECT_THAT(chipNames(*reader), ElementsAre("GOODCHIP"));
    EXPECT_EQ(1u, reader->configs().size());
    // BAD_1 has a valid port before the unknown element. It must be missing altogether, not kept
    // with the port alone.
    EXPECT_EQ(1u, reader->configs().count("GOOD_1"));
    EXPECT_EQ(1u, reader->loadMethods().size());
    EXPECT_EQ(1u, reader->loadMethods().count("GOODM"));
    EXPECT_THAT(log, HasSubstr("LegacyChipDefReader error: Unable to parse raz data. Sector tag undefined\n"));
    EXPECT_THAT(log, HasSubstr("Unable to parse configuration: BADCHIP\n"));
    EXPECT_THAT(log, HasSubstr("Unknown attribute: bogus\n"));
    EXPECT_THAT(log, HasSubstr("Unable to parse configuration: BAD_1\n"));
    // The stray text inside BADM is no element and has no name, so nothing follows the colon and
    // space.
    EXPECT_THAT(log, HasSubstr("Unknown attribute: \n"));
    EXPECT_THAT(log, HasSubstr("Unable to parse load method: BADM\n"));
}

TEST(XmlTargetConfigNames, TargetsAndVariantsWithAndWithoutHiddenOnes)
{
    TempDir dir;
    dir.write("a.xml", targetsXml("", configXml("F28069_SCI", "") + "<config><name hide=\"true\">F28069_SCI_fast</name></config>"
                                          + configXml("F28377D_CAN", "") + configXml("DEMO", "")));
    auto reader = loadedXmlReader({dir.path()});

    // The map starts with an entry the reader does not know. Its absence from the result shows
    // that getTargetNames replaces the contents, unlike getChipNames, which appends.
    std::map<std::string, std::list<std::string>> targets{{"STALE", {"x"}}};
    reader->getTargetNames(targets, true);
    // Names are cut at the first underscore, so F28069_SCI_fast is variant SCI_fast of F28069.
    // DEMO has no underscore and serves as both target and variant.
    EXPECT_EQ((std::map<std::string, std::list<std::string>>{
                  {"DEMO", {"DEMO"}}, {"F28069", {"SCI", "SCI_fast"}}, {"F28377D", {"CAN"}}}),
              targets);
    // The hide attribute sits on the name element of F28069_SCI_fast, so only that variant goes
    // and its target stays with SCI.
    reader->getTargetNames(targets, false);
    EXPECT_EQ((std::map<std::string, std::list<std::string>>{
                  {"DEMO", {"DEMO"}}, {"F28069", {"SCI"}}, {"F28377D", {"CAN"}}}),
              targets);
}

TEST(XmlTargetConfigNames, ChipNamesAreAppendedInAscendingOrder)
{
    TempDir dir;
    dir.write("a.xml", targetsXml(generatorChip("F2837xD") + generatorChip("F28004x") + generatorChip("AM")));
    auto reader = loadedXmlReader({dir.path()});
    std::list<std::string> names{"kept"};
    reader->getChipNames(names);
    // The entry already in the list keeps its place in front and is not sorted in. Among the new
    // ones F28004x precedes F2837xD because 0 sorts before 3 in the fourth character.
    EXPECT_THAT(names, ElementsAre("kept", "AM", "F28004x", "F2837xD"));
}

TEST(XmlTargetConfigNames, RemoveQuotesTakesOffOnePairOfDoubleQuotes)
{
    // A lone quote is not a pair and stays, as do single quotes and a quote on one side only. With
    // doubled quotes just the outer pair goes, so one pair is left around x.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"abc\"", "abc"}, {"\"\"", ""},     {"\"", "\""},           {"'abc'", "'abc'"},
        {"\"abc", "\"abc"}, {"abc", "abc"},   {"\"\"x\"\"", "\"x\""}, {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(expected, XmlTargetConfigReader::removeQuotes(text)) << text;
}

} // namespace
