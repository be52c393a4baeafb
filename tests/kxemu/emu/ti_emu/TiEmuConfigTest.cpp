// The TI plug-in's process-wide settings: static parameters, config.xml and the channel listing.
#include "kxemu/emu/ti_emu/GtiWrapper.h"
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <random>

namespace fs = boost::filesystem;

namespace {

// The settings under test are static members of TiEmuAdapter and outlive any one test. The
// constructor therefore puts them back to a known state, and the helpers write a config.xml into a
// directory of the test's own. Tests then read the statics directly after each call.
class TiEmuConfig : public testing::Test
{
protected:
    // unique_path replaces each % with a random hexadecimal digit, which keeps test processes
    // running side by side apart.
    TiEmuConfig() : directory(fs::temp_directory_path() / fs::unique_path("ti-emu-config-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(directory);
        TiEmuAdapter::mUscifDir.clear();
        TiEmuAdapter::mDriversDir.clear();
        TiEmuAdapter::mCommonBinDir.clear();
        TiEmuAdapter::mConfigFileName.clear();
        TiEmuAdapter::mDefaultRootDir.clear();
        // Clears all fields of the default configuration at once, so defaults set by one test
        // cannot become the base of another test's entries.
        TiEmuAdapter::mDefaultConfig = {};
        TiEmuAdapter::mConfigMap.clear();
        TiEmuAdapter::mDetectedPorts.clear();
        TiEmuAdapter::mPortIndex = 0;
        TiEmuAdapter::mXds110AutoUpdateEnabled = true;
    }
    ~TiEmuConfig() override
    {
        boost::system::error_code ignored;
        // The overload taking an error code does not throw, which matters in a destructor; a
        // directory left behind is accepted.
        fs::remove_all(directory, ignored);
    }

    std::string writeConfig(const std::string& text) const
    {
        const fs::path path = directory / "config.xml";
        // Truncating makes each call replace the previous file at the same path. Binary mode keeps
        // the bytes as given, including the random and malformed ones. The stream closes at the
        // end of the statement, so a reader sees the complete text.
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
        return path.string();
    }

    // config.xml with these config elements inside root/emu.
    std::string configWith(const std::string& configs, const std::string& before = "") const
    {
        // `before` lands inside root but ahead of emu, which is where the ti element with the
        // default parameters belongs.
        return writeConfig("<?xml version=\"1.0\"?>\n<root>" + before + "<emu>" + configs + "</emu></root>\n");
    }

    // Both texts go in unescaped, so `params` may hold elements. For example, "a" with an empty
    // `params` gives <config><name>a</name><type>ti</type><params></params></config>.
    static std::string tiConfig(const std::string& name, const std::string& params)
    {
        return "<config><name>" + name + "</name><type>ti</type><params>" + params + "</params></config>";
    }

    // The prefix that a bare board file name receives when config.xml is read from this directory.
    std::string base() const { return directory.string(); }

    fs::path directory;
};

} // namespace

// Setting root_dir overwrites the three directories derived from it, so the order of calls decides
// which value stands. The steps build on each other, each starting from the statics the previous
// one left.
TEST_F(TiEmuConfig, StaticParametersSetTheirMembersAndKnowOnlyTheirNames)
{
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("root_dir", "/opt/ti/ccs_base"));
    EXPECT_EQ(TiEmuAdapter::mDefaultRootDir, fs::path("/opt/ti/ccs_base"));
    EXPECT_EQ(TiEmuAdapter::mUscifDir, "/opt/ti/ccs_base/common/uscif");
    EXPECT_EQ(TiEmuAdapter::mCommonBinDir, "/opt/ti/ccs_base/common/bin");
    EXPECT_EQ(TiEmuAdapter::mDriversDir, "/opt/ti/ccs_base/emulation/drivers");

    // A trailing slash must not show up doubled in the derived directories; config_dir below
    // behaves differently.
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("root_dir", "/opt/ti/ccs_base/"));
    EXPECT_EQ(TiEmuAdapter::mUscifDir, "/opt/ti/ccs_base/common/uscif");
    EXPECT_EQ(TiEmuAdapter::mCommonBinDir, "/opt/ti/ccs_base/common/bin");
    EXPECT_EQ(TiEmuAdapter::mDriversDir, "/opt/ti/ccs_base/emulation/drivers");

    // An empty root yields relative directories, without a leading slash.
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("root_dir", ""));
    EXPECT_EQ(TiEmuAdapter::mUscifDir, "common/uscif");
    EXPECT_EQ(TiEmuAdapter::mDriversDir, "emulation/drivers");

    // Later directories override what root_dir derived, and a later root_dir overrides them.
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("root_dir", "/r"));
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("uscif_dir", "/u"));
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("drivers_dir", "/d"));
    EXPECT_EQ(TiEmuAdapter::mUscifDir, "/u");
    EXPECT_EQ(TiEmuAdapter::mDriversDir, "/d");
    // Had no call of its own, so the value derived from /r is still in place.
    EXPECT_EQ(TiEmuAdapter::mCommonBinDir, "/r/common/bin");
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("root_dir", "/s"));
    EXPECT_EQ(TiEmuAdapter::mUscifDir, "/s/common/uscif");
    EXPECT_EQ(TiEmuAdapter::mDriversDir, "/s/emulation/drivers");

    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("config_dir", "/etc/x"));
    EXPECT_EQ(TiEmuAdapter::mConfigFileName, "/etc/x/config.xml");
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("config_dir", ""));
    // "/config.xml" is appended as plain text: an empty directory gives a file in the root, and
    // "/etc/x/" gives a doubled slash.
    EXPECT_EQ(TiEmuAdapter::mConfigFileName, "/config.xml");
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("config_dir", "/etc/x/"));
    EXPECT_EQ(TiEmuAdapter::mConfigFileName, "/etc/x//config.xml");

    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("default_board_file", " /b.ccxml "));
    EXPECT_TRUE(TiEmuAdapter::setStaticParameter("default_settings", "{\"settings\":[]}"));
    // The surrounding blanks survive, as these values are stored without trimming, unlike settings
    // read from config.xml.
    EXPECT_EQ(TiEmuAdapter::mDefaultConfig.boardFile, " /b.ccxml ");
    EXPECT_EQ(TiEmuAdapter::mDefaultConfig.settings, "{\"settings\":[]}");
    EXPECT_EQ(TiEmuAdapter::mDefaultConfig.name, "");
    EXPECT_EQ(TiEmuAdapter::mDefaultConfig.uscifDir, "");

    const auto before = TiEmuAdapter::mUscifDir;
    // Names are matched exactly: case, a trailing blank and the kind of separator all count.
    // "xds110_auto_update" with underscores is unknown, while the spelling with hyphens is the
    // real parameter.
    for (const char* unknown : {"", "ROOT_DIR", "root_dir ", "rootdir", "xds110_auto_update", "defaults"})
        EXPECT_FALSE(TiEmuAdapter::setStaticParameter(unknown, "/z")) << unknown;
    EXPECT_EQ(TiEmuAdapter::mUscifDir, before);
}

TEST_F(TiEmuConfig, AutoUpdateIsOnOnlyForTrueAndOn)
{
    const std::pair<const char*, bool> cases[] = {
        {"on", true}, {"true", true}, {"off", false}, {"1", false}, {"", false}, {"ON", false}, {"yes", false},
    };
    for (const auto& [value, enabled] : cases)
    {
        // Starts from the opposite value, so a call that changed nothing would fail the check. An
        // unrecognised value such as "yes" is still accepted with true and switches the update
        // off.
        TiEmuAdapter::mXds110AutoUpdateEnabled = !enabled;
        EXPECT_TRUE(TiEmuAdapter::setStaticParameter("xds110-auto-update", value));
        EXPECT_EQ(TiEmuAdapter::mXds110AutoUpdateEnabled, enabled) << value;
    }
}

TEST_F(TiEmuConfig, ConfigurationsAreReadInDocumentOrder)
{
    // Must come before the reading, because entries without a rootdir of their own take their
    // directories from this root.
    TiEmuAdapter::setStaticParameter("root_dir", "/ccs");
    const std::string settings = R"({"settings":[{"driver":"tixds28x","params":{"core":"c"}}]})";
    // Puts the ordinary entries next to ones that are skipped without failing the reading: a
    // repeated name, and the types "tix", "TI" and " ti", since the type has to be exactly "ti".
    const std::string file = configWith(
        tiConfig("first", "<board>board.ccxml</board><settings>\n   " + settings + "  \n\t</settings>") +
        tiConfig("second", "<board>sub/board.ccxml</board><rootdir>/opt/other</rootdir>") +
        tiConfig("third", "<board>/abs/board.ccxml</board>") +
        tiConfig("first", "<board>duplicate.ccxml</board>") +
        "<config><name>tix</name><type>tix</type><params/></config>"
        "<config><name>upper</name><type>TI</type><params/></config>"
        "<config><name>spaced</name><type> ti</type><params/></config>" +
        tiConfig("twoBoards", "<board>a.ccxml</board><board>b.ccxml</board>") +
        tiConfig(" spaced board ", "<board> b.ccxml </board>") + "<other/>");
    ASSERT_TRUE(TiEmuAdapter::readConfig(file));
    // The list keeps document order, which is what the channel listing walks through. Nine config
    // elements other than the default ones shrink to five names here because of the duplicate and
    // the three foreign types.
    EXPECT_EQ(TiEmuAdapter::mDetectedPorts,
              (std::vector<std::string>{"first", "second", "third", "twoBoards", " spaced board "}));
    ASSERT_EQ(TiEmuAdapter::mConfigMap.size(), 5u);

    const auto& first = TiEmuAdapter::mConfigMap.at("first");
    EXPECT_EQ(first.name, "first");
    // A bare file name is taken from the directory of config.xml. The later entry of the same name
    // has not overwritten it.
    EXPECT_EQ(first.boardFile, base() + "/board.ccxml");
    // Whitespace around the settings is trimmed, line breaks and tabs included.
    EXPECT_EQ(first.settings, settings);
    EXPECT_EQ(first.uscifDir, "/ccs/common/uscif");
    EXPECT_EQ(first.driversDir, "/ccs/emulation/drivers");

    const auto& second = TiEmuAdapter::mConfigMap.at("second");
    // A name that contains a slash is left as written, even when it is relative; only a bare name
    // gets the directory.
    EXPECT_EQ(second.boardFile, "sub/board.ccxml");
    EXPECT_EQ(second.uscifDir, "/opt/other/common/uscif");
    EXPECT_EQ(second.driversDir, "/opt/other/emulation/drivers");
    EXPECT_EQ(second.settings, "");

    EXPECT_EQ(TiEmuAdapter::mConfigMap.at("third").boardFile, "/abs/board.ccxml");
    // Two board elements are ambiguous and count as none, so neither a.ccxml nor b.ccxml is
    // chosen.
    EXPECT_EQ(TiEmuAdapter::mConfigMap.at("twoBoards").boardFile, "");
    // Blanks in names and board files are kept. " b.ccxml " has no slash, so it is joined to the
    // directory, blanks and all.
    EXPECT_EQ(TiEmuAdapter::mConfigMap.at(" spaced board ").boardFile, base() + "/ b.ccxml ");
}

// An entry starts as a copy of the default parameters and replaces just the fields it names
// itself.
TEST_F(TiEmuConfig, DefaultParametersAreTheBaseOfEveryConfiguration)
{
    const std::string defaults =
        "<ti><defaultparams><board>default.ccxml</board><settings> {} </settings><rootdir>/d</rootdir>"
        "</defaultparams></ti>";
    ASSERT_TRUE(TiEmuAdapter::readConfig(
        configWith(tiConfig("plain", "") + tiConfig("own", "<settings>{\"settings\":[]}</settings>"), defaults)));
    const auto& plain = TiEmuAdapter::mConfigMap.at("plain");
    // The default board file goes through the same rule as an entry's own: a bare name is placed
    // in the directory of config.xml.
    EXPECT_EQ(plain.boardFile, base() + "/default.ccxml");
    EXPECT_EQ(plain.settings, "{}");
    EXPECT_EQ(plain.driversDir, "/d/emulation/drivers");
    EXPECT_EQ(TiEmuAdapter::mConfigMap.at("own").settings, "{\"settings\":[]}");
    // Giving its own settings did not cost this entry the default board file.
    EXPECT_EQ(TiEmuAdapter::mConfigMap.at("own").boardFile, base() + "/default.ccxml");

    // Two ti elements, or two defaultparams, apply no defaults.
    for (const std::string& twice : std::vector<std::string>{
             defaults + "<ti/>", "<ti><defaultparams><board>x</board></defaultparams><defaultparams/></ti>"})
    {
        // The same statics are read into again, so this also shows that defaults from the earlier
        // reading do not linger.
        ASSERT_TRUE(TiEmuAdapter::readConfig(configWith(tiConfig("plain", ""), twice)));
        EXPECT_EQ(TiEmuAdapter::mConfigMap.at("plain").boardFile, "");
        // With no default applied and no root_dir set, the directories derive from the empty root.
        EXPECT_EQ(TiEmuAdapter::mConfigMap.at("plain").driversDir, "emulation/drivers");
    }
}

TEST_F(TiEmuConfig, AReadingThatFailsKeepsWhatWasAcceptedBeforeIt)
{
    // The broken entry sits between two good ones: the one before it stays, and the one after it
    // is never reached.
    const std::string file = configWith(tiConfig("kept", "") + "<config><name>untyped</name><params/></config>" +
                                        tiConfig("lost", ""));
    EXPECT_FALSE(TiEmuAdapter::readConfig(file));
    EXPECT_EQ(TiEmuAdapter::mDetectedPorts, std::vector<std::string>{"kept"});
    EXPECT_EQ(TiEmuAdapter::mConfigMap.count("kept"), 1u);

    const std::pair<const char*, std::string> failures[] = {
        {"no name", "<root><emu><config><type>ti</type><params/></config></emu></root>"},
        {"no params", "<root><emu><config><name>a</name><type>ti</type></config></emu></root>"},
        {"no emu", "<root><ti/></root>"},
        {"malformed", "<root><emu><config></emu></root>"},
        {"not root", "<config/>"},
        {"two roots", "<root><emu/></root><root><emu/></root>"},
        {"empty", ""},
    };
    for (const auto& [what, text] : failures)
    {
        // Seeds a leftover name, so an empty list afterwards proves that a failing reading clears
        // the old state first. In the first round the map still holds "kept" from the reading
        // above.
        TiEmuAdapter::mDetectedPorts = {"stale"};
        EXPECT_FALSE(TiEmuAdapter::readConfig(writeConfig(text))) << what;
        EXPECT_TRUE(TiEmuAdapter::mDetectedPorts.empty()) << what;
        EXPECT_TRUE(TiEmuAdapter::mConfigMap.empty()) << what;
    }
    EXPECT_FALSE(TiEmuAdapter::readConfig((directory / "missing.xml").string()));
    // A duplicate name is skipped before its type or params are looked at.
    EXPECT_TRUE(TiEmuAdapter::readConfig(configWith(tiConfig("a", "") + "<config><name>a</name></config>")));
    EXPECT_EQ(TiEmuAdapter::mDetectedPorts, std::vector<std::string>{"a"});
}

// getFirstChannelName reads config.xml afresh, while getNextChannelName just moves a cursor
// through the names already read. Both leave the caller's string alone when they return false.
TEST_F(TiEmuConfig, TheChannelListIsReadAgainByEveryFirstCall)
{
    std::string name = "untouched";
    EXPECT_FALSE(TiEmuAdapter::getNextChannelName(name));
    EXPECT_FALSE(TiEmuAdapter::getFirstChannelName(name));
    EXPECT_EQ(name, "untouched");

    // Names the file by its directory; the configWith calls below rewrite that same config.xml
    // between listings.
    TiEmuAdapter::setStaticParameter("config_dir", base());
    configWith(tiConfig("a", "") + tiConfig("b", ""));
    ASSERT_TRUE(TiEmuAdapter::getFirstChannelName(name));
    EXPECT_EQ(name, "a");
    ASSERT_TRUE(TiEmuAdapter::getNextChannelName(name));
    EXPECT_EQ(name, "b");
    EXPECT_FALSE(TiEmuAdapter::getNextChannelName(name));
    // Asking again past the end keeps failing; the cursor does not wrap round to "a".
    EXPECT_FALSE(TiEmuAdapter::getNextChannelName(name));
    EXPECT_EQ(name, "b");

    // The file changes while the cursor is at the end. The next first call must show "c" without
    // any further setup.
    configWith(tiConfig("c", ""));
    ASSERT_TRUE(TiEmuAdapter::getFirstChannelName(name));
    EXPECT_EQ(name, "c");
    EXPECT_FALSE(TiEmuAdapter::getNextChannelName(name));

    // Before any first call the cursor stands where the last reading left it.
    TiEmuAdapter::mPortIndex = 0;
    ASSERT_TRUE(TiEmuAdapter::getNextChannelName(name));
    EXPECT_EQ(name, "c");
    // A negative cursor must be turned away before it is used as an index.
    TiEmuAdapter::mPortIndex = -1;
    EXPECT_FALSE(TiEmuAdapter::getNextChannelName(name));

    writeConfig("not xml");
    name = "untouched";
    // The list held "c" until now, but a failed reading is not covered up with the older names.
    EXPECT_FALSE(TiEmuAdapter::getFirstChannelName(name));
    EXPECT_EQ(name, "untouched");
}

TEST_F(TiEmuConfig, RandomDeepAndHugeFilesAreRefusedWithoutHarm)
{
    // The fixed seed makes the sequence the same on each run, so a failing round can be repeated.
    std::mt19937 random(7);
    // Fragments are joined at random, which yields mostly broken nesting along with some markup
    // that parses. The NUL is built with a count because a "\0" literal would convert to an empty
    // string.
    const std::string pieces[] = {"<root>", "</root>", "<emu>", "</emu>", "<config>", "</config>", "<name>",
                                  "</name>", "<type>ti</type>", "<params>", "</params>", "<board>x</board>",
                                  "<settings> {} </settings>", "<rootdir>/r</rootdir>", "<![CDATA[a]]>", "&amp;",
                                  "<!-- c -->", "<?pi?>", "<", ">", "\"", std::string(1, '\0'), "&#0;", "<a b='c'/>"};
    for (int round = 0; round < 400; ++round)
    {
        std::string text;
        // Between 0 and 39 pieces, so the empty text can occur as well.
        const int count = int(random() % 40);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % std::size(pieces)];
        // Every fourth round ends in an arbitrary byte, which need not be valid UTF-8.
        if (round % 4 == 0)
            text.push_back(char(random()));
        TiEmuAdapter::readConfigText(text, directory);
        // Accepted or refused, a reading must keep the two statics in step: one map entry for each
        // listed name.
        EXPECT_EQ(TiEmuAdapter::mConfigMap.size(), TiEmuAdapter::mDetectedPorts.size());
    }

    // The elements are never closed, so a refusal is certain; what is at stake is getting through
    // 100000 levels without exhausting the stack.
    std::string deep = "<root><emu>";
    for (int i = 0; i < 100000; ++i)
        deep += "<config>";
    EXPECT_FALSE(TiEmuAdapter::readConfig(writeConfig(deep)));

    // Larger than any configuration file: refused before it is parsed.
    std::string huge = "<root><emu>";
    // Stops just past 1 MiB, that is 1048576 bytes. Taking each name from the current length keeps
    // the names distinct, and the text is well-formed once closed, so size is the one ground for
    // refusing it.
    while (huge.size() <= 1024 * 1024)
        huge += tiConfig("n" + std::to_string(huge.size()), "");
    huge += "</emu></root>";
    EXPECT_FALSE(TiEmuAdapter::readConfig(writeConfig(huge)));
    EXPECT_TRUE(TiEmuAdapter::mDetectedPorts.empty());
}

TEST_F(TiEmuConfig, SettingsOfEveryJsonKindNeverReachAMissingDriver)
{
    // Empty directories give the wrapper no driver to load, so initDriver has to fail for each
    // settings text, with an error set and the wrapper not ready.
    GtiWrapper unloaded("", "", "");
    // Covers each kind of JSON value at the top level, plus text that breaks off, bytes that are
    // not UTF-8, a number too large for a double, and deep nesting.
    for (const char* settings :
         {"", "null", "true", "1", "-0", "1e999", "\"s\"", "[]", "{}", "{\"params\":{\"core\":\"c\"}}", "{\"a\":",
          "\xff\xfe", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"})
    {
        EXPECT_FALSE(unloaded.initDriver("b", settings, true)) << settings;
        EXPECT_FALSE(unloaded.lastError().empty());
        EXPECT_FALSE(unloaded.isReady());
    }
}
