// Lua scripts of XML chips and target variants: their text, their failures, and their run in the Lua reader.
#include "XmlConfTestSupport.h"

#include "torvex/targets/ChipDef.h"
#include "torvex/targets/LegacyChipDefReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace xmlconf;
using testing::HasSubstr;
using testing::Not;

// A reader over one temporary directory that holds "a.xml" and whatever files a test adds.
class XmlTargetScript : public testing::Test
{
protected:
    // The reader is built after a.xml is on disk, because loading reads the directory once. A
    // second call replaces the reader, which leaves references from the first call dangling.
    XmlTargetConfigReader& load(const std::string& xml)
    {
        mDir.write("a.xml", xml);
        mReader = loadedXmlReader({mDir.path()});
        return *mReader;
    }

    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded with
    // its reason and the caller goes on with whatever is in the script.
    std::string targetScript(const std::string& target, const std::string& variant)
    {
        std::string script;
        EXPECT_TRUE(mReader->getTargetDefScript(target, variant, script)) << mReader->mLastError;
        return script;
    }

    // The failure message; the output must stay untouched.
    std::string targetFailure(const std::string& target, const std::string& variant)
    {
        // A value that no script could have makes it visible if a failing call clears or partly
        // fills the output.
        std::string script = "untouched";
        EXPECT_FALSE(mReader->getTargetDefScript(target, variant, script));
        EXPECT_EQ("untouched", script);
        return mReader->mLastError;
    }

    // Files found through the search directory appear in scripts with this string in front, so
    // expected texts are put together from it.
    std::string dir() const { return mDir.path().string(); }

    // Declared before mReader and therefore destroyed after it, so the directory object outlives
    // the reader that works on it.
    TempDir mDir;
    std::unique_ptr<XmlTargetConfigReader> mReader;
};

// Closes the registration function and returns the table that holds it. Chip and target scripts
// share this ending, so the expected texts end with it.
const std::string kScriptEnd = "end\nreturn RAZ\n";

TEST_F(XmlTargetScript, AGeneratedChipCallsItsModuleWithArgumentsInNameOrder)
{
    // The attribute prefix sets how a value is written and is then removed: int_pages="4" becomes
    // args.pages = 4 without quotes, str_core="c28x" becomes a quoted string. The chip's name
    // joins the arguments by itself and is sorted in between core and pages.
    load(targetsXml("<chip><name>F28P65x</name><generator int_pages=\"4\" str_core=\"c28x\">family</generator></chip>"));
    std::string script;
    ASSERT_TRUE(mReader->getChipDefScript("F28P65x", script));
    EXPECT_EQ("local RAZ={}\n"
              "function RAZ.registerChips(db)\n"
              "  local args = {}\n"
              " args.core = \"c28x\"\n"
              " args.name = \"F28P65x\"\n"
              " args.pages = 4\n"
              "modules.family(db, args)\n" + kScriptEnd,
              script);
}

TEST_F(XmlTargetScript, ALegacyChipIsWrappedInTheRegistration)
{
    load(targetsXml("<chip><name>C1</name><type>c28x</type></chip>"));
    std::string script;
    ASSERT_TRUE(mReader->getChipDefScript("C1", script));
    // The same element goes through the legacy reader directly, so the expected chip body comes
    // from there. Only the wrapping around it, newChip before and addChip after, is spelled out
    // here.
    LegacyChipDefReader legacy;
    ASSERT_TRUE(legacy.load("<chip><name>C1</name><type>c28x</type></chip>", ""));
    EXPECT_EQ("local RAZ={}\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n" + legacy.getChipDefScript()
                  + "  db:addChip(\"C1\",chip)\n" + kScriptEnd,
              script);

    // Both the message and the script get known values first, so the checks show that the failure
    // sets the one and leaves the other alone.
    mReader->mLastError = "before";
    script = "untouched";
    EXPECT_FALSE(mReader->getChipDefScript("C2", script));
    EXPECT_EQ("Chip not found", mReader->mLastError);
    EXPECT_EQ("untouched", script);
}

TEST(XmlTargetScriptExample, TheF28069TargetGetsItsDerivedStagesInOrder)
{
    const fs::path fixtures = fixtureDir();
    auto reader = loadedXmlReader({fixtures});
    std::string script;
    ASSERT_TRUE(reader->getTargetDefScript("F28069", "SCI", script)) << reader->mLastError;
    const std::string d = fixtures.string();
    // Stages come out from the highest down: tertiary is the top level loader, and secondary,
    // primary and bootstrap follow as next levels. The _API and _BOOT files are derived from
    // f28069.hex. The tertiary stage takes the last of the secondary rates, so {9600, 115200}
    // turns into {115200}.
    EXPECT_EQ("local RAZ={}\n"
              "function RAZ.registerTargets(db)\n"
              "  local target = db:newTarget(\"F28069\")\n"
              "  target:addGlobalData(\"com_if\", \"COM1\")\n"
              "  target:addGlobalData(\"crcmode\", 1)\n"
              "  target:addGlobalDataFromJson([=[{\"erase\":\"all\"}]=])\n"
              "  local tertiary = db:newLoader(\"JAVA.CL232ProgramLoader\", 0)\n"
              "  tertiary[\"loadbaud\"] = {115200}\n"
              "  target:addTopLevelLoader(tertiary)\n"
              "  local secondary = db:newLoader(\"JAVA.CL232ProgramLoader\", 1)\n"
              "  secondary[\"loadbaud\"] = {9600, 115200}\n"
              "  secondary[\"image\"] = {type = \"hex\", file=\"" + d + "/f28069_API.hex\"}\n"
              "  target:addNextLevelLoader(secondary)\n"
              "  local primary = db:newLoader(\"JAVA.SciBootLoader\", 1)\n"
              "  primary[\"bootbaud\"] = 9600\n"
              "  primary[\"image\"] = {type = \"hex\", file=\"" + d + "/f28069.hex\", data={0xAA, 0x08}}\n"
              "  target:addNextLevelLoader(primary)\n"
              "  local bootstrap = db:newLoader(\"JAVA.SciBootLoader\", 0)\n"
              "  bootstrap[\"bootbaud\"] = 9600\n"
              "  bootstrap[\"image\"] = {type = \"hex\", file=\"" + d + "/f28069_BOOT.hex\"}\n"
              "  target:addNextLevelLoader(bootstrap)\n"
              "  db:addTarget(\"F28069_SCI\", target)\n" + kScriptEnd,
              script);
}

// A load method with a primary stage on `bootfile` and, when `secondary`, a secondary stage at two rates.
std::string bootLoadMethod(const std::string& name, const std::string& bootfile, bool secondary = true)
{
    // The secondary settings are written in both cases, since the load set alone decides which
    // stages exist. Without <secondary/> there, the primary stage becomes the top level loader and
    // the rates go unused.
    return configXml(name, "<loadset><primary>Sci</primary>" + std::string(secondary ? "<secondary/>" : "")
                               + "</loadset><settings><primary><bootfile>" + bootfile + "</bootfile></primary>"
                               + "<secondary><loadbaud>9600;115200</loadbaud></secondary></settings>",
        "loadmethod");
}

std::string target(const std::string& name, const std::string& loadMethod, const std::string& more = "")
{
    // Chip C and port P are fixed, so a script from here names target C and com_if "P". The
    // configuration name needs the form target_variant to be found by its two parts.
    return configXml(name, "<chip>C</chip><port>P</port><loadmethod>" + loadMethod + "</loadmethod>" + more);
}

TEST_F(XmlTargetScript, OnlyHexBootFilesOfAnyCaseDeriveTheKernelAndBootstrap)
{
    // Both boot files have _API and _BOOT companions on disk, so only the extension of the boot
    // file can explain a difference. UP.HEX is upper case while its companions end in lower-case
    // .hex, the form in which the derived names are written.
    mDir.write("UP.HEX", ":00000001FF\n");
    mDir.write("UP_API.hex", ":00000001FF\n");
    mDir.write("UP_BOOT.hex", ":00000001FF\n");
    mDir.write("ti.out", "08AA\n");
    mDir.write("ti_API.hex", ":00000001FF\n");
    mDir.write("ti_BOOT.hex", ":00000001FF\n");
    load(targetsXml("", target("T_UP", "UPM") + target("T_TI", "TIM"), bootLoadMethod("UPM", "UP.HEX") + bootLoadMethod("TIM", "ti.out")));

    const std::string up = targetScript("T", "UP");
    // From UP.HEX comes UP_API.hex as the kernel of the secondary stage. Having that kernel in
    // turn brings in the tertiary stage.
    EXPECT_THAT(up, HasSubstr("  secondary[\"image\"] = {type = \"hex\", file=\"" + dir() + "/UP_API.hex\"}\n"));
    EXPECT_THAT(up, HasSubstr("  local tertiary = "));
    EXPECT_THAT(up, HasSubstr("  bootstrap[\"image\"] = {type = \"hex\", file=\"" + dir() + "/UP_BOOT.hex\"}\n"));

    const std::string ti = targetScript("T", "TI");
    // ti_API.hex and ti_BOOT.hex exist but are not looked for, because ti.out is no hex file; with
    // no kernel there is no tertiary stage either.
    EXPECT_THAT(ti, Not(HasSubstr("_API")));
    EXPECT_THAT(ti, Not(HasSubstr("tertiary")));
    EXPECT_THAT(ti, Not(HasSubstr("bootstrap")));
    // The type is a separate matter from the extension: the first line, 08AA, does not start with
    // a colon, which makes it tiboot.
    EXPECT_THAT(ti, HasSubstr("  primary[\"image\"] = {type = \"tiboot\", file=\"" + dir() + "/ti.out\"}\n"));
}

TEST_F(XmlTargetScript, TheImageTypeComesFromTheFirstLineAndBackslashesBecomeSlashes)
{
    struct Case
    {
        std::string file;
        std::string content;
        std::string type;
        std::string written;
    };
    // Blanks before the colon do not matter, but the colon must be in the first line: boot.txt has
    // it in the second, and blank.hex starts with an empty line, so both are tiboot whatever the
    // extension. The last file has no line end and still counts as hex.
    const std::vector<Case> cases = {
        {"colon.hex", "  \t:00000001FF\n", "hex", "colon.hex"},
        {"boot.txt", "08AA\n:00000001FF\n", "tiboot", "boot.txt"},
        {"blank.hex", "\n:00000001FF\n", "tiboot", "blank.hex"},
        {"sub\\f.hex", ":00000001FF", "hex", "sub/f.hex"},
    };
    std::string configs;
    std::string methods;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Index, variant and load method go together: case 2 is target T_2 with load method M2, so
        // variant "2" leads to the third file.
        mDir.write(cases[i].file, cases[i].content);
        configs += target("T_" + std::to_string(i), "M" + std::to_string(i));
        methods += bootLoadMethod("M" + std::to_string(i), cases[i].file, false);
    }
    load(targetsXml("", configs, methods));
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // The lines are matched as one piece, so nothing may stand between creating the loader,
        // its image and adding it. As the only stage, primary gets 0 as its second argument and is
        // top level.
        EXPECT_THAT(targetScript("T", std::to_string(i)),
            HasSubstr("  local primary = db:newLoader(\"JAVA.Sci\", 0)\n  primary[\"image\"] = {type = \"" + cases[i].type
                      + "\", file=\"" + dir() + "/" + cases[i].written + "\"}\n  target:addTopLevelLoader(primary)\n"))
            << cases[i].file;
    }
}

TEST_F(XmlTargetScript, AnEmptyClassStopsTheLoaderList)
{
    // The class in the settings beats the one in the load set, so the secondary's B becomes empty.
    // Stages are gone through from tertiary down, and the walk ends there: primary is left out
    // although it has a class and a loadnode.
    load(targetsXml("", target("T_1", "M"),
        configXml("M", "<loadset><primary>A</primary><secondary>B</secondary><tertiary>C</tertiary></loadset>"
                       "<settings><secondary><class></class></secondary><primary><loadnode>3</loadnode></primary></settings>",
            "loadmethod")));
    EXPECT_EQ("local RAZ={}\n"
              "function RAZ.registerTargets(db)\n"
              "  local target = db:newTarget(\"C\")\n"
              "  target:addGlobalData(\"com_if\", \"P\")\n"
              "  local tertiary = db:newLoader(\"JAVA.C\", 0)\n"
              "  target:addTopLevelLoader(tertiary)\n"
              "  db:addTarget(\"T_1\", target)\n" + kScriptEnd,
              targetScript("T", "1"));
}

TEST_F(XmlTargetScript, TheTertiaryStageRunsAtTheLastKernelRate)
{
    mDir.write("k.hex", ":00000001FF\n");
    // Gives a secondary stage whose kernel file exists, so the rates are the one thing that
    // differs between the two load methods.
    const auto method = [](const std::string& name, const std::string& rates) {
        return configXml(name, "<loadset><secondary>X</secondary></loadset><settings><secondary>"
                               "<loadsblfile>k.hex</loadsblfile><loadbaud>" + rates + "</loadbaud></secondary></settings>",
            "loadmethod");
    };
    load(targetsXml("", target("T_EMPTY", "EMPTY") + target("T_ONE", "ONE"), method("EMPTY", ";") + method("ONE", "9600")));
    // A separator alone leaves no last rate for the tertiary stage to take, and the script fails
    // instead of omitting the rate.
    EXPECT_EQ("JSON parse error.", targetFailure("T", "EMPTY"));
    // With a single rate, first and last are the same, so 9600 is passed on, again as a list of
    // one.
    EXPECT_THAT(targetScript("T", "ONE"), HasSubstr("  local tertiary = db:newLoader(\"JAVA.X\", 0)\n"
                                                    "  tertiary[\"loadbaud\"] = {9600}\n"
                                                    "  target:addTopLevelLoader(tertiary)\n"));
}

TEST_F(XmlTargetScript, AMissingPortLeavesTheComIfValueEmptyAndGlobalValuesStayOut)
{
    load(targetsXml("", configXml("T_1", "<chip>C</chip><loadmethod>M</loadmethod><settings><bootbaud>1</bootbaud></settings>"),
        configXml("M", "<loadset><primary>A</primary></loadset>", "loadmethod")));
    const std::string script = targetScript("T", "1");
    EXPECT_THAT(script, HasSubstr("\n  target:addGlobalData(\"com_if\", )\n"));
    // The bootbaud stands directly under settings, not inside a stage, and such a value does not
    // find its way into the script.
    EXPECT_THAT(script, Not(HasSubstr("bootbaud")));
}

TEST_F(XmlTargetScript, ParentsAndTheTopmostLoadMethodAreMergedInOrder)
{
    // F_B takes from F_A what it lacks itself, here chip and port. For the load method the order
    // is reversed: the topmost configuration decides, so XBL from F_A is used, and NONE in F_B is
    // never looked up, which would fail as it does not exist.
    load(targetsXml("",
        configXml("F_A", "<chip>C</chip><port>A</port><loadmethod>XBL</loadmethod><settings><primary>"
                         "<loadnode>1</loadnode><loadtxdelay>2</loadtxdelay></primary></settings>")
            + configXml("F_B", "<overrides>F_A</overrides><loadmethod>NONE</loadmethod><settings><primary>"
                               "<loadnode>9</loadnode></primary></settings>")
            + configXml("G_1", "<overrides>NOWHERE</overrides><generator int_x=\"1\">gen</generator>"),
        configXml("XBL", "<loadset><primary>Xbl</primary></loadset><settings><primary><loadtxdelay>7</loadtxdelay>"
                         "<loadpingspace>3</loadpingspace></primary></settings>",
            "loadmethod")));
    // Each value shows one step of the merge. The loadnode is 9 because the child beats its
    // parent's 1, loadtxdelay is 2 because a configuration beats the load method's 7, and
    // loadpingspace is 3 because only the load method has it. They are written in name order.
    EXPECT_EQ("local RAZ={}\n"
              "function RAZ.registerTargets(db)\n"
              "  local target = db:newTarget(\"C\")\n"
              "  target:addGlobalData(\"com_if\", \"A\")\n"
              "  local primary = db:newLoader(\"JAVA.Xbl\", 0)\n"
              "  primary[\"loadnode\"] = 9\n"
              "  primary[\"loadpingspace\"] = 3\n"
              "  primary[\"loadtxdelay\"] = 2\n"
              "  target:addTopLevelLoader(primary)\n"
              "  db:addTarget(\"F_B\", target)\n" + kScriptEnd,
              targetScript("F", "B"));
    // A generated target consults neither parents nor load methods.
    EXPECT_EQ("local RAZ={}\nfunction RAZ.registerTargets(db)\n  local args = {}\n args.name = \"G_1\"\n args.x = 1\n"
              "modules.gen(db, args)\n" + kScriptEnd,
              targetScript("G", "1"));
}

TEST_F(XmlTargetScript, EveryFailureLeavesTheOutputAndSaysWhy)
{
    // The file exists but has no first line, which must give a different message from a file that
    // is not found.
    mDir.write("empty.hex", "");
    // Each configuration is complete up to the point where it should fail. LONG_1 is not part of a
    // cycle but leads into one, so comparing parents with the starting name alone would never end;
    // every parent already visited has to be remembered.
    load(targetsXml("",
        configXml("NOMETHOD_1", "<chip>C</chip>") + target("UNKNOWN_1", "NOSUCH")
            + configXml("ORPHAN_1", "<overrides>GONE</overrides>")
            + configXml("SELF_1", "<overrides>SELF_1</overrides><loadmethod>SBL</loadmethod>")
            + configXml("LOOP_A", "<overrides>LOOP_B</overrides>") + configXml("LOOP_B", "<overrides>LOOP_A</overrides>")
            + configXml("LONG_1", "<overrides>LOOP_A</overrides>") + target("SBL_1", "SBL") + target("BOOT_1", "BOOT")
            + target("EMPTY_1", "EMPTY") + target("NONAME_1", "NONAME"),
        configXml("SBL", "<loadset><secondary>X</secondary></loadset><settings><secondary>"
                         "<loadsblfile>nothere.hex</loadsblfile></secondary></settings>",
            "loadmethod")
            + configXml("NONAME", "<loadset><secondary>X</secondary></loadset><settings><secondary>"
                                  "<loadsblfile></loadsblfile></secondary></settings>",
                "loadmethod")
            + bootLoadMethod("BOOT", "nothere.out", false) + bootLoadMethod("EMPTY", "empty.hex", false)));

    // For a cycle the message names the first parent met a second time: LONG_1 goes to LOOP_A,
    // LOOP_B and LOOP_A again. A file that is not found is named as the XML has it, one that was
    // found but has no line is named with its full path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NOPE_1", "Target not found"},
        {"NOMETHOD_1", "Missing load method."},
        {"UNKNOWN_1", "No such load method."},
        {"ORPHAN_1", "Configuration parent GONE not found."},
        {"SELF_1", "Configuration parent SELF_1 forms a cycle."},
        {"LOOP_A", "Configuration parent LOOP_A forms a cycle."},
        {"LONG_1", "Configuration parent LOOP_A forms a cycle."},
        {"SBL_1", "SBL file not found: nothere.hex."},
        {"BOOT_1", "Bootfile not found: nothere.out."},
        {"EMPTY_1", "Unable to read first line of " + dir() + "/empty.hex."},
        // An empty name is no file, not the search directory it would be joined to.
        {"NONAME_1", "SBL file not found: ."},
    };
    for (const auto& [name, error] : cases)
    {
        // The cut is made at the first underscore, the same way the reader forms targets and
        // variants, so LOOP_A is asked for as LOOP and A.
        const auto underscore = name.find('_');
        EXPECT_EQ(error, targetFailure(name.substr(0, underscore), name.substr(underscore + 1))) << name;
    }
}

TEST_F(XmlTargetScript, FilesAreLookedUpInTheWorkingDirectoryFirst)
{
    // The same name exists in the working directory to be and in the search directory, so the path
    // in the script tells which one was taken.
    TempDir work;
    work.write("k.hex", ":00000001FF\n");
    mDir.write("k.hex", ":00000001FF\n");
    load(targetsXml("", target("T_1", "M"), bootLoadMethod("M", "k.hex", false)));
    EXPECT_THAT(targetScript("T", "1"), HasSubstr("file=\"" + dir() + "/k.hex\""));
    // Declared after work, so the old working directory is restored before the temporary one is
    // destroyed.
    ScopedWorkingDir inWork(work.path());
    // The same reader now gives another path without loading again: files are looked up when a
    // script is made, not when the XML is read. A file found this way keeps its relative name.
    EXPECT_THAT(targetScript("T", "1"), HasSubstr("file=\"k.hex\""));
}

// The generated scripts run in the Lua reader as a Lua target file would.
TEST(XmlTargetScriptEndToEnd, TheScriptsOfAnXmlFileMakeChipAndTargetJson)
{
    const fs::path fixtures = fixtureDir();
    auto xml = loadedXmlReader({fixtures});
    std::string chipScript;
    std::string targetScript;
    // Later steps feed these scripts to Lua, so a failure ends the test here with the XML reader's
    // reason rather than with a confusing Lua error.
    ASSERT_TRUE(xml->getChipDefScript("F28069", chipScript)) << xml->mLastError;
    ASSERT_TRUE(xml->getTargetDefScript("F28069", "SCI", targetScript)) << xml->mLastError;

    auto lua = loadedReader();
    // Each script returns its own RAZ table, one registering chips and one targets, so they are
    // added as two separate definitions.
    ASSERT_TRUE(lua->addDefinitions(chipScript)) << lua->getLastError();
    ASSERT_TRUE(lua->addDefinitions(targetScript)) << lua->getLastError();

    ChipDef chip;
    ASSERT_TRUE(chip.set("F28069", chipJson(*lua, "F28069"))) << chip.getLastError();
    // The F28069 addresses 16-bit words, so its smallest addressable unit is two bytes.
    EXPECT_EQ(2u, chip.getLauInBytes());
    EXPECT_TRUE(chip.hasFlashMemory());

    const std::string d = fixtures.string();
    // The raw string is broken up where the fixture directory has to go in. The JSON shows what
    // Lua made of the script: the hex bytes 0xAA and 0x08 are 170 and 8, and "erase" from the JSON
    // text sits beside com_if among the global values.
    expectSameJson(targetJson(*lua, "F28069_SCI"), R"({
        "chip_id":"F28069",
        "global":{"com_if":"COM1","crcmode":1,"erase":"all"},
        "loaders":[
          {"loader":{"id":"JAVA.CL232ProgramLoader","mode":0,"loadbaud":[115200]}},
          {"loader":{"id":"JAVA.CL232ProgramLoader","mode":1,"loadbaud":[9600,115200],
                     "image":{"type":"hex","file":")" + d + R"(/f28069_API.hex"}}},
          {"loader":{"id":"JAVA.SciBootLoader","mode":1,"bootbaud":9600,
                     "image":{"type":"hex","file":")" + d + R"(/f28069.hex","data":[170,8]}}},
          {"loader":{"id":"JAVA.SciBootLoader","mode":0,"bootbaud":9600,
                     "image":{"type":"hex","file":")" + d + R"(/f28069_BOOT.hex"}}}]})");
}

TEST_F(XmlTargetScript, JsonHoldingTheLongBracketClosingReadsBackUnchanged)
{
    // JSON is put into the script between [=[ and ]=], so a note holding ]=] would end that string
    // early if written as it is. The note has the plain ]] as well, and a stage carries its own
    // JSON to cover the second place where such text is written.
    load(targetsXml("<chip><name>C</name><type>c28x</type></chip>",
        configXml("T_1", "<chip>C</chip><port>P</port><loadmethod>M</loadmethod><settings>"
                         "<json>{\"note\": \"a]=]b]]c\"}</json><primary><json>{\"k\": \"]=]\"}</json></primary></settings>"),
        configXml("M", "<loadset><primary>A</primary></loadset>", "loadmethod")));
    std::string chipScript;
    ASSERT_TRUE(mReader->getChipDefScript("C", chipScript));
    auto lua = loadedReader();
    ASSERT_TRUE(lua->addDefinitions(chipScript)) << lua->getLastError();
    // Running the script is the real check, since a string that ended early would leave Lua code
    // that does not load or a shortened value.
    ASSERT_TRUE(lua->addDefinitions(targetScript("T", "1"))) << lua->getLastError();
    const rapidjson::Document json = parsed(targetJson(*lua, "T_1"));
    EXPECT_STREQ("a]=]b]]c", json["global"]["note"].GetString());
    // The JSON of a stage ends up among the members of its loader, that of the settings among the
    // global values.
    EXPECT_STREQ("]=]", json["loaders"][0]["loader"]["k"].GetString());
}

} // namespace
