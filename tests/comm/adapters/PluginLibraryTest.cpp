/*
 * Tests how a plug-in file is found, opened, queried and closed, apart from any adapter factory. A
 * failed open leaves the library closed with a text that explains it, and the same object can then
 * be used for another try. The cases use the built echo plug-in or a copy of it.
 */
#include "utils/PluginLibrary.h"

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

namespace {

namespace fs = boost::filesystem;

TEST(PluginLibrary, SearchesTheDirectoryOfItsOwnBinaryAndThePluginsBesideIt)
{
    const fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(PluginLibrary::ownBinaryDirectory(), program.parent_path().string());
    EXPECT_EQ(PluginLibrary::defaultSearchDirectories(),
        (std::vector<std::string>{program.parent_path().string(), program.parent_path().string() + "/plugins"}));
}

TEST(PluginLibrary, OpensFromAGivenDirectoryBeforeTheLoadersSearch)
{
    const fs::path directory = fs::temp_directory_path() / fs::unique_path("tvx-plugin-dir-%%%%%%%%");
    fs::create_directories(directory);
    // The new name exists only in this directory, so the loader's own search cannot find it.
    fs::copy_file(plugin_test::kPluginDir + "/libKxEchoCan.so", directory / "libKxCopiedPlugin.so");

    PluginLibrary library;
    // Fails without directories, which proves that the next open succeeds through the list, past
    // an entry that does not exist.
    EXPECT_FALSE(library.open("libKxCopiedPlugin.so", {}));
    ASSERT_TRUE(library.open("libKxCopiedPlugin.so", {"/nonexistent", directory.string()})) << library.errorText();
    EXPECT_TRUE(library.isOpen());
    EXPECT_NE(library.symbol("createCanAdapterInstance"), nullptr);
    EXPECT_EQ(library.symbol("noSuchExport"), nullptr);
    EXPECT_TRUE(plugin_test::isMapped("libKxCopiedPlugin.so"));
    library.close();
    EXPECT_FALSE(library.isOpen());
    // A closed library answers with null for a symbol it offered before.
    EXPECT_EQ(library.symbol("createCanAdapterInstance"), nullptr);
    fs::remove_all(directory);
}

TEST(PluginLibrary, FailuresCarryTheDynamicLoadersText)
{
    PluginLibrary library;
    EXPECT_FALSE(library.open("libKxNoSuchPlugin.so"));
    EXPECT_NE(library.errorText().find("libKxNoSuchPlugin.so: cannot open shared object file"), std::string::npos)
        << library.errorText();
    EXPECT_FALSE(library.isOpen());
}

TEST(PluginLibrary, RefusesNamesThatAreNoBarePluginFileName)
{
    PluginLibrary library;
    EXPECT_FALSE(library.open(""));
    EXPECT_FALSE(library.errorText().empty());
    // This file exists, so the refusal is due to the path in the name.
    EXPECT_FALSE(library.open(plugin_test::kPluginDir + "/libKxEchoCan.so"));
    EXPECT_FALSE(library.open("../plugins/libKxEchoCan.so"));
    EXPECT_FALSE(library.isOpen());
}

} // namespace
