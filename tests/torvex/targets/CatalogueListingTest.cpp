/*
 * Checks which configuration names are offered and what a name resolves to. The list depends on
 * the selected file, the interface filter and the hidden flag, while getConfigComInterfaces()
 * answers from the definitions whatever is selected. Order of calls matters: a plain file's entry
 * takes its names from the definitions present when the file is first selected and is not refilled
 * later.
 */
#include "CatalogueTestSupport.h"

#include <gmock/gmock.h>

using namespace catalogue;
using testing::ElementsAre;

TEST(CatalogueListing, NothingBeforeAFileIsSelected)
{
    auto catalogue = loadedCatalogue();
    EXPECT_TRUE(names(*catalogue, {}, true).empty());
}

TEST(CatalogueListing, PlainFileListsEverythingInNameOrder)
{
    auto catalogue = loadedCatalogue();
    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", "")) << "a plain file is never opened";
    // The order is by character code, so the capital in A_x puts it before badid_jtag. A_y is left
    // out because it is hidden, while no_com is listed although it has no interface.
    EXPECT_THAT(names(*catalogue),
        ElementsAre("A_x", "badid_jtag", "crctext_jtag", "editor_jtag", "flashless", "home_jtag", "late_jtag",
            "lower_jtag", "no_com", "one_serial", "two_jtag", "uds_can", "xcbl_jtag"));
    EXPECT_TRUE(contains(names(*catalogue, {}, true), "A_y"));
}

TEST(CatalogueListing, InterfaceFilter)
{
    auto catalogue = loadedCatalogue();
    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    // The filter looks at the interface alone: flashless and late_jtag pass although neither can
    // be activated, and no_com drops out.
    const auto jtag = names(*catalogue, {"jtag"}, true);
    EXPECT_THAT(jtag, ElementsAre("A_x", "A_y", "badid_jtag", "crctext_jtag", "editor_jtag", "flashless", "home_jtag",
                          "late_jtag", "lower_jtag", "two_jtag", "xcbl_jtag"));
    EXPECT_THAT(names(*catalogue, {"serial", "can"}), ElementsAre("one_serial", "uds_can"));
    EXPECT_TRUE(names(*catalogue, {"JTAG"}).empty()) << "interfaces compare exactly";
}

TEST(CatalogueListing, ComInterfacesIgnoreTheSelection)
{
    auto catalogue = loadedCatalogue();
    std::map<std::string, std::string> before, afterFile, filtered;
    catalogue->getConfigComInterfaces({}, before, false);
    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    catalogue->getConfigComInterfaces({}, afterFile, false);
    EXPECT_EQ(before, afterFile);
    EXPECT_FALSE(before.count("A_y"));
    EXPECT_EQ(before.at("two_jtag"), "jtag");
    catalogue->getConfigComInterfaces({"can"}, filtered, true);
    EXPECT_EQ(filtered, (std::map<std::string, std::string>{{"uds_can", "can"}}));
}

TEST(CatalogueListing, PlainFileSelectedBeforeLoadingKeepsItsEmptyEntry)
{
    TorvexConfigurator catalogue;
    // No definitions are loaded yet, so this creates an entry without names.
    ASSERT_TRUE(catalogue.setBinaryFile("early.hex", ""));
    {
        HomeEnvironment environment(std::nullopt);
        ASSERT_TRUE(catalogue.loadTargetDefinitions(targetsDir())) << catalogue.mLastError;
    }
    // Selecting the same name again finds the entry made before the load, so it stays empty;
    // late.hex gets a new entry and sees the loaded names.
    ASSERT_TRUE(catalogue.setBinaryFile("early.hex", ""));
    EXPECT_TRUE(names(catalogue, {}, true).empty());
    ASSERT_TRUE(catalogue.setBinaryFile("late.hex", ""));
    EXPECT_FALSE(names(catalogue, {}, true).empty());
}

TEST(CatalogueListing, ReferencesAndTheirFailures)
{
    TorvexConfigurator fresh;
    std::string key = "k", kernel = "n", chip = "c";
    EXPECT_FALSE(fresh.getReferences("one_serial", key, kernel, chip));
    EXPECT_EQ(fresh.mLastError, "File entry \"\" not found.");
    // With no file selected the call fails before it writes its outputs.
    EXPECT_EQ(key, "k");

    auto catalogue = loadedCatalogue();
    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    ASSERT_TRUE(catalogue->getReferences("one_serial", key, kernel, chip)) << catalogue->mLastError;
    EXPECT_EQ(key, "one_serial");
    EXPECT_EQ(kernel, "one_serial");
    EXPECT_EQ(chip, "F28");

    const std::string fileKey = TorvexConfigurator::getFileNameHash("dummy.out");
    EXPECT_FALSE(catalogue->getReferences("nope", key, kernel, chip));
    EXPECT_EQ(catalogue->mLastError, "Config \"nope\" not registered with \"" + fileKey + "\".");

    // The module kept LATE's broken redefinition, so its configuration names a chip that was not built.
    EXPECT_FALSE(catalogue->getReferences("late_jtag", key, kernel, chip));
    EXPECT_EQ(catalogue->mLastError, "Chip \"LATE\" not found.");
    // Here the outputs were filled before the chip lookup failed, so a caller must go by the
    // return value and not by whether the strings changed.
    EXPECT_EQ(key, "late_jtag");
    EXPECT_EQ(chip, "LATE");
    EXPECT_FALSE(catalogue->activate("late_jtag"));
    EXPECT_FALSE(catalogue->isActivated());
}
