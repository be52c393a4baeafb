/*
 * Checks what loadTargetDefinitions() takes in from Lua modules, XML files and the user's tvx
 * directory, and what it logs about definitions it has to skip. A chip or target that fails does
 * not fail the load; its error becomes a log record, and for a failing generated script the next
 * record holds the script text. Tests of logging therefore clear the captured records, load, and
 * then examine neighbouring records. The remaining tests load again, vary the environment or call
 * defineTargets() to show when new definitions become visible.
 */
#include "CatalogueTestSupport.h"

#include <gmock/gmock.h>

using namespace catalogue;
using testing::HasSubstr;

namespace {

std::map<std::string, std::string> interfaces(TorvexConfigurator& catalogue, bool includeHidden)
{
    std::map<std::string, std::string> listed;
    catalogue.getConfigComInterfaces({}, listed, includeHidden);
    return listed;
}

// Presence is judged by the error text, since the range call can fail for other reasons on a chip
// that does exist. The wording must match the catalogue's message exactly: if that message
// changed, this would report every chip as present.
bool hasChip(TorvexConfigurator& catalogue, const std::string& chip)
{
    uint32_t start = 0, length = 0;
    catalogue.getDomainAddressRange(chip, "cpu1", start, length);
    return catalogue.mLastError != "No chip definition named " + chip + ".";
}

} // namespace

TEST(CatalogueLoading, ImportsLuaDefinitionsAndTheUsersOwn)
{
    auto catalogue = loadedCatalogue();
    const auto listed = interfaces(*catalogue, true);
    EXPECT_EQ(listed.at("one_serial"), "serial");
    EXPECT_EQ(listed.at("uds_can"), "can");
    EXPECT_EQ(listed.at("home_jtag"), "jtag");
    EXPECT_FALSE(listed.count("no_com")) << "no interface, nothing to map";

    uint32_t start = 0, length = 0;
    ASSERT_TRUE(catalogue->getDomainAddressRange("F28", "cpu1", start, length)) << catalogue->mLastError;
    EXPECT_EQ(start, 0x80000u);
    EXPECT_EQ(length, 0x2000u);
    EXPECT_FALSE(catalogue->getDomainAddressRange("NOPE", "cpu1", start, length));
    EXPECT_EQ(catalogue->mLastError, "No chip definition named NOPE.");
    // Still the value from the F28 call, because a failed lookup does not write its outputs.
    EXPECT_EQ(start, 0x80000u);
}

TEST(CatalogueLoading, ChipThatDoesNotBuildIsLoggedAndSkipped)
{
    // The records are shared by the whole process, so without this a record from an earlier test's
    // load could satisfy the check.
    clearCapturedLogRecords();
    auto catalogue = loadedCatalogue();
    EXPECT_FALSE(hasChip(*catalogue, "BROKEN"));
    EXPECT_FALSE(hasChip(*catalogue, "LATE"));
    EXPECT_TRUE(hasChip(*catalogue, "NOFLASH"));
    EXPECT_TRUE(anyRecordContains("Architecture undefined.")) << testing::PrintToString(capturedLogRecords());
}

TEST(CatalogueLoading, XmlChipsTargetsAndHiddenVariant)
{
    clearCapturedLogRecords();
    auto catalogue = loadedCatalogue();
    EXPECT_TRUE(hasChip(*catalogue, "XCHIP"));
    EXPECT_FALSE(hasChip(*catalogue, "XBAD"));

    const auto all = interfaces(*catalogue, true);
    const auto visible = interfaces(*catalogue, false);
    EXPECT_TRUE(all.count("A_x") && all.count("A_y"));
    EXPECT_TRUE(visible.count("A_x"));
    EXPECT_FALSE(visible.count("A_y")) << "A_y is hidden";
    // Hidden names are included in this map, so these two are absent because they were not
    // defined, not because they are hidden.
    EXPECT_FALSE(all.count("B_keys"));
    EXPECT_FALSE(all.count("C_z"));

    const auto records = capturedLogRecords();
    const auto at = [&](const std::string& prefix) {
        // rfind from position 0 can match only at the start of the record. A plain search could
        // stop at a script record, since scripts contain target names too.
        return std::find_if(records.begin(), records.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
    };
    const auto xbad = at("XBAD: ");
    ASSERT_NE(xbad, records.end()) << testing::PrintToString(records);
    EXPECT_THAT(*xbad, HasSubstr("no chip for XBAD"));
    // The error could be the last record, so this must hold before the next line dereferences the
    // iterator.
    ASSERT_NE(xbad + 1, records.end());
    EXPECT_THAT(*(xbad + 1), HasSubstr("modules.gen.failingChip(db, args)")) << "the script follows its error";
    EXPECT_NE(at("C_z: Missing load method."), records.end());
}

// Generated scripts carry key values; the logged copy of a failing one must not.
TEST(CatalogueLoading, FailingScriptIsLoggedWithSecretsRedacted)
{
    clearCapturedLogRecords();
    auto catalogue = loadedCatalogue();
    const auto records = capturedLogRecords();
    const auto error = std::find_if(records.begin(), records.end(), [](const std::string& r) { return r.rfind("B_keys: ", 0) == 0; });
    ASSERT_NE(error, records.end()) << testing::PrintToString(records);
    EXPECT_THAT(*error, HasSubstr("Chip MISSING not defined."));
    ASSERT_NE(error + 1, records.end());
    const std::string& script = *(error + 1);
    // Just the value is replaced. The call and the name of the setting stay readable, so the
    // logged script still shows which line is which.
    EXPECT_THAT(script, HasSubstr("  target:addGlobalData(\"enckeys\", <redacted>)\n"));
    EXPECT_THAT(script, HasSubstr("  target:addGlobalData(\"sigkey\", <redacted>)\n"));
    EXPECT_THAT(script, HasSubstr("db:addTarget(\"B_keys\", target)"));
    // All records are searched, not just the error and its script, and the hexadecimal key is
    // looked for in both letter cases.
    for (const auto& record : records)
    {
        EXPECT_THAT(record, testing::Not(HasSubstr("SIGNINGKEYTEXT")));
        EXPECT_THAT(record, testing::Not(HasSubstr("0011AABB")));
        EXPECT_THAT(record, testing::Not(HasSubstr("0011aabb")));
    }
}

// A key planted in a syntax error: Lua's error text quotes the line, the logged error must not.
TEST(CatalogueLoading, KeyInAFailingLineIsRedactedFromTheLoggedError)
{
    TempDir targets;
    // Lua needs hexadecimal digits after 0x and P is not one, so 0xPLANTED5EC12E7 is a malformed
    // number that Lua's message quotes. That puts the key into the error text itself, not only
    // into the script.
    targets.write("planted.xml", R"(<targets><configs><config><name>K_planted</name><loadmethod>LM</loadmethod>)"
                                 R"(<port>jtag</port><chip>XCHIP</chip><settings>)"
                                 R"(<enckeys>{0xPLANTED5EC12E7}</enckeys><sigkey>PLANTEDSIGNING KEY</sigkey>)"
                                 R"(</settings></config></configs><loadmethods><loadmethod><name>LM</name>)"
                                 R"(<loadset><primary>XblLoader</primary></loadset></loadmethod></loadmethods></targets>)");
    clearCapturedLogRecords();
    {
        HomeEnvironment environment((fixtures() / "home").string());
        TorvexConfigurator catalogue;
        ASSERT_TRUE(catalogue.loadTargetDefinitions(targets.path())) << catalogue.mLastError;
    }
    const auto records = capturedLogRecords();
    const auto error = std::find_if(records.begin(), records.end(), [](const std::string& r) { return r.rfind("K_planted: ", 0) == 0; });
    ASSERT_NE(error, records.end()) << testing::PrintToString(records);
    EXPECT_THAT(*error, HasSubstr("<redacted>"));
    // Both key values contain this word, so one search covers the two of them in errors and
    // scripts alike.
    for (const auto& record : records)
        EXPECT_THAT(record, testing::Not(HasSubstr("PLANTED"))) << record;
}

TEST(CatalogueLoading, LoadingAgainKeepsEntriesAndAddsNoDuplicates)
{
    auto catalogue = loadedCatalogue();
    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    const auto first = names(*catalogue, {}, true);
    ASSERT_TRUE(catalogue->activate("one_serial")) << catalogue->mLastError;
    // This edit marks the record; finding it again after the second load proves that the entry was
    // neither rebuilt nor reset.
    ASSERT_TRUE(catalogue->updateConfigData(R"({"kept":1})"));

    {
        HomeEnvironment environment((fixtures() / "home").string());
        ASSERT_TRUE(catalogue->loadTargetDefinitions(targetsDir())) << catalogue->mLastError;
    }
    // The name is new, so its entry is made from the definitions as they stand after both loads. A
    // duplicate would show here, while dummy.out still has its older list.
    ASSERT_TRUE(catalogue->setBinaryFile("other.out", ""));
    EXPECT_EQ(names(*catalogue, {}, true), first);
    // The comparison above would also pass if both lists held the same duplicates, so the first
    // list is checked for repeats by itself.
    std::set<std::string> unique(first.begin(), first.end());
    EXPECT_EQ(unique.size(), first.size());

    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    ASSERT_TRUE(catalogue->activate("one_serial"));
    std::string data;
    ASSERT_TRUE(catalogue->getConfigData(data));
    EXPECT_EQ(data, R"({"kept":1})");
}

TEST(CatalogueLoading, HomeDirectoryVariants)
{
    TempDir root;
    // Two made-up homes: drive has a tvx directory with a definition in it, while plain has an
    // ordinary file where that directory is expected.
    fs::create_directories(root.path() / "drive" / "tvx");
    fs::copy_file(fixtures() / "home" / "tvx" / "targets_home.lua", root.path() / "drive" / "tvx" / "targets_home.lua");
    root.write("plain/tvx", "a file, not a directory");
    const std::string home = (fixtures() / "home").string();
    const std::string drive = (root.path() / "drive").string();
    struct Case
    {
        const char* what;
        std::optional<std::string> home, profile, homeDrive, homePath;
        bool userDirectoryUsed;
    };
    // An empty HOME counts as set, so the usable USERPROFILE beside it is not consulted. In the
    // pair row, the root directory and "drive" are joined as a path to reach drive/tvx. In the row
    // without HOMEPATH, HOMEDRIVE alone already names a directory containing tvx, so the expected
    // false shows that both variables are needed.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"HOME", home, std::nullopt, std::nullopt, std::nullopt, true},
        {"empty HOME wins over USERPROFILE", std::string(), home, std::nullopt, std::nullopt, false},
        {"USERPROFILE", std::nullopt, home, std::nullopt, std::nullopt, true},
        {"HOMEDRIVE and HOMEPATH", std::nullopt, std::nullopt, root.path().string(), std::string("drive"), true},
        {"HOMEDRIVE without HOMEPATH", std::nullopt, std::nullopt, drive, std::nullopt, false},
        {"tvx is a plain file", (root.path() / "plain").string(), std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        HomeEnvironment environment(c.home, c.profile, c.homeDrive, c.homePath);
        // Each row needs a new catalogue, because definitions from an earlier load are kept and
        // home_jtag would carry over.
        TorvexConfigurator catalogue;
        ASSERT_TRUE(catalogue.loadTargetDefinitions(targetsDir())) << c.what << ": " << catalogue.mLastError;
        // home_jtag comes from the user's directory alone, so it serves as the marker. one_serial
        // shows that the ordinary definitions loaded in each case.
        EXPECT_EQ(interfaces(catalogue, true).count("home_jtag"), c.userDirectoryUsed ? 1u : 0u) << c.what;
        EXPECT_EQ(interfaces(catalogue, true).count("one_serial"), 1u) << c.what;
    }
}

TEST(CatalogueLoading, DefineTargetsAddsAfterTheLoad)
{
    TorvexConfigurator empty;
    // The gen module is not known before a load, so the same function that works below fails here.
    EXPECT_FALSE(empty.defineTargets("gen.extra", {{"name", "x"}, {"port", "can"}}));

    auto catalogue = loadedCatalogue();
    // This entry is made before the new definition and after.out's entry after it, so only the
    // later one lists extra_can. The interface map shows the addition at once.
    ASSERT_TRUE(catalogue->setBinaryFile("before.out", ""));
    ASSERT_TRUE(catalogue->defineTargets("gen.extra", {{"name", "extra_can"}, {"port", "can"}})) << catalogue->mLastError;
    EXPECT_EQ(interfaces(*catalogue, false).at("extra_can"), "can");
    EXPECT_FALSE(contains(names(*catalogue), "extra_can")) << "an entry is made once";
    ASSERT_TRUE(catalogue->setBinaryFile("after.out", ""));
    EXPECT_TRUE(contains(names(*catalogue), "extra_can"));

    // The name is split at the dot into a module and a function, as the error shows. The module is
    // found here but the function is not.
    EXPECT_FALSE(catalogue->defineTargets("gen.nothing", {}));
    EXPECT_THAT(catalogue->mLastError, HasSubstr("Function 'nothing' not found in module 'gen'"));
    EXPECT_FALSE(interfaces(*catalogue, true).count("nothing"));
}

TEST(CatalogueLoading, UnreadableTargetDirectoryIsAResultNotAnException)
{
    // A path below a plain file cannot be read as a directory by any user, whereas a directory
    // without read permission would still open for root.
    const fs::path file = fs::temp_directory_path() / fs::unique_path("tvx-plain-%%%%-%%%%");
    std::ofstream(file.string()) << "not a directory";
    TorvexConfigurator catalogue;
    // Starts as true so that the later check passes only if the call really returned false.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = catalogue.loadTargetDefinitions(file / "targets"));
    EXPECT_FALSE(loaded);
    EXPECT_THAT(catalogue.mLastError, HasSubstr("Unable to read target directory \"" + (file / "targets").string()));
    fs::remove(file);
}

// The shipped F29H85x module answers to each two-core JTAG configuration's other spelling, "…-CPU1+CPU3_JTAG"
// (the help texts'), with the same configuration.
TEST(CatalogueLoading, ShippedTwoCoreJtagConfigurationsAnswerToBothSpellings)
{
    // An empty home keeps definitions from the developer's own tvx directory out of the list and
    // the final count.
    TempDir home;
    HomeEnvironment environment(home.path().string());
    TorvexConfigurator catalogue;
    ASSERT_TRUE(catalogue.loadTargetDefinitions(fs::path(TVX_SOURCE_DIR) / "targets")) << catalogue.mLastError;
    ASSERT_TRUE(catalogue.setBinaryFile("dummy.out", ""));
    const auto listed = names(catalogue, {"jtag"});
    const std::string spelling = "-CPU1-CPU3_JTAG";
    std::size_t pairs = 0;
    for (const auto& name : listed)
    {
        // The length test must come first: for a shorter name the subtraction would wrap around
        // and compare would throw std::out_of_range. Being strict, it also requires some text
        // before the suffix.
        const bool twoCore =
            name.size() > spelling.size() && name.compare(name.size() - spelling.size(), spelling.size(), spelling) == 0;
        if (!twoCore)
            continue;
        // The part before the suffix is kept, so X-CPU1-CPU3_JTAG is looked up as
        // X-CPU1+CPU3_JTAG.
        const std::string other = name.substr(0, name.size() - spelling.size()) + "-CPU1+CPU3_JTAG";
        SCOPED_TRACE(other);
        ASSERT_TRUE(contains(listed, other));
        std::string target, chip, banner, otherTarget, otherChip, otherBanner;
        ASSERT_TRUE(catalogue.activate(name)) << catalogue.mLastError;
        ASSERT_TRUE(catalogue.getTargetConfig(target, chip, banner)) << catalogue.mLastError;
        ASSERT_TRUE(catalogue.activate(other)) << catalogue.mLastError;
        ASSERT_TRUE(catalogue.getTargetConfig(otherTarget, otherChip, otherBanner)) << catalogue.mLastError;
        EXPECT_EQ(otherTarget, target);
        EXPECT_EQ(otherChip, chip);
        ++pairs;
    }
    // Without a count the test would also pass if no name matched the spelling and the loop
    // checked nothing.
    EXPECT_EQ(pairs, 4u);
}
