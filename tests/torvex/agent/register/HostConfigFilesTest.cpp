// Rewriting another program's file: the private temporary file and backup, the modes kept, stale and
// planted files at our names, and directories we may not write.
#include "RegisterTestSupport.h"

#include "torvex/agent/register/HostConfigFiles.h"
#include "torvex/agent/register/JsonEntryMerge.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace registertest;
namespace fs = boost::filesystem;

namespace {

const std::string kOld = "{\"token\": \"secret\"}";

// Merges one fixed entry, so the tests differ only in the state of the files around it. Whether
// the file changed is not passed on.
bool mergeEntry(const fs::path& file, std::string& error)
{
    bool changed = false;
    return hostconfig::mergeJsonEntry(error, file, "mcpServers",
        boost::json::object{{"command", "/opt/tvx-agent"}, {"args", boost::json::array{"mcp"}}}, changed);
}

// The directory is declared first because the paths below are built from it. The last two are the
// names the code under test uses beside the file, so a test can occupy them beforehand.
class HostConfigFilesTest : public ::testing::Test
{
protected:
    TemporaryDirectory directory;
    const fs::path file = directory / "settings.json";
    const fs::path temporary = directory / "settings.json.torvex.tmp";
    const fs::path backup = directory / "settings.json.torvex.bak";
};

} // namespace

TEST_F(HostConfigFilesTest, TheReplacedFileKeepsItsModeAndANewOneIsOwnerOnly)
{
    // The file gets back each mode it had, while the backup is 0600 every time: it holds the same
    // token, and a copy must not be easier to read than a private file.
    for (const mode_t mode : {0600u, 0640u, 0644u})
    {
        writeFile(file, kOld);
        ASSERT_EQ(0, ::chmod(file.c_str(), mode));
        std::string error;
        ASSERT_TRUE(mergeEntry(file, error)) << error;
        EXPECT_EQ(mode, modeOf(file));
        EXPECT_EQ(0600u, modeOf(backup));
        EXPECT_EQ(kOld, readFile(backup));
        // Both files go, so that the next mode starts without a backup from the round before.
        fs::remove(file);
        fs::remove(backup);
    }
    // Neither parent directory exists yet, so the write has to create both. With no old file to
    // take a mode from, the new one is 0600.
    const fs::path created = directory / "new" / "deeper" / "mcp.json";
    std::string error;
    ASSERT_TRUE(hostconfig::writeFileAtomic(error, created, "{}")) << error;
    EXPECT_EQ(0600u, modeOf(created));
    EXPECT_EQ("{}", readFile(created));
}

TEST_F(HostConfigFilesTest, AStaleTemporaryFileIsReplaced)
{
    writeFile(file, kOld);
    writeFile(temporary, "left by an interrupted run, readable by all");
    // The leftover is readable by all. Writing into it would expose the token through its old
    // mode, so it has to be replaced by a new file.
    ASSERT_EQ(0, ::chmod(temporary.c_str(), 0644));
    std::string error;
    ASSERT_TRUE(mergeEntry(file, error)) << error;
    // symlink_status looks at the name itself, so even a link that points nowhere would count as
    // left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(R"({"args":["mcp"],"command":"/opt/tvx-agent"})", pythonEntry(file, "mcpServers"));
}

TEST_F(HostConfigFilesTest, APlantedLinkAtTheTemporaryNameIsNeverWrittenThrough)
{
    const fs::path elsewhere = directory / "elsewhere";
    writeFile(elsewhere, "not ours");
    writeFile(file, kOld);
    fs::create_symlink(elsewhere, temporary);
    std::string error;
    // A leftover regular file is replaced, but a link at that name makes the merge fail. Both the
    // link's target and the settings file keep their content.
    EXPECT_FALSE(mergeEntry(file, error));
    EXPECT_EQ("Unable to write " + hostconfig::quotedPath(temporary) + ".", error);
    EXPECT_EQ("not ours", readFile(elsewhere));
    EXPECT_EQ(kOld, readFile(file));
}

TEST_F(HostConfigFilesTest, ABackupThatCannotBeMadeLeavesTheFileUntouched)
{
    writeFile(file, kOld);
    // A directory at the backup's name cannot be replaced by a file, which makes the backup fail.
    // The merge must then stop, since the old content would have no copy.
    fs::create_directory(backup);
    std::string error;
    EXPECT_FALSE(mergeEntry(file, error));
    EXPECT_EQ("Unable to back up " + hostconfig::quotedPath(file) + ": File exists", error);
    EXPECT_EQ(kOld, readFile(file));
    EXPECT_TRUE(fs::is_directory(backup));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

TEST_F(HostConfigFilesTest, AReadOnlyDirectoryRefusesTheBackupAndKeepsTheFile)
{
    const fs::path locked = directory / "locked";
    fs::create_directory(locked);
    const fs::path inside = locked / "mcp.json";
    writeFile(inside, kOld);
    // Changing the owner needs root, so this test does too. The child's user owns the file and can
    // read it, which leaves the directory without write permission as the only obstacle.
    ASSERT_EQ(0, ::chown(locked.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chown(inside.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chmod(locked.c_str(), 0555));
    std::string report;
    // Root ignores permission bits, so the merge runs in a child that has given up root. The child
    // answers 0 for the expected refusal, 1 for a merge that went through and 100 when it could
    // not change user.
    const int status = hextest::inChild(
        [&](std::string& text) {
            if (!hextest::becomeNobody())
                return 100;
            std::string error;
            const bool merged = mergeEntry(inside, error);
            text = error;
            return merged ? 1 : 0;
        },
        &report);
    EXPECT_EQ(0, status) << report;
    EXPECT_EQ("Unable to back up " + hostconfig::quotedPath(inside) + ": Permission denied", report);
    EXPECT_EQ(kOld, readFile(inside));
    // One entry means that only the settings file is there, with neither a backup nor a temporary
    // file.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(locked), fs::directory_iterator()));
}

TEST_F(HostConfigFilesTest, AParentThatIsAFileIsReported)
{
    writeFile(directory / "plain", "x");
    std::string error;
    EXPECT_FALSE(hostconfig::writeFileAtomic(error, directory / "plain" / "mcp.json", "{}"));
    // Only the start is compared, because the system's own reason follows the colon.
    EXPECT_EQ(0u, error.find("Unable to create " + hostconfig::quotedPath(directory / "plain") + ": ")) << error;
    EXPECT_EQ("x", readFile(directory / "plain"));
}

TEST_F(HostConfigFilesTest, AFullDiskLeavesTheTargetAndNoTemporaryFile)
{
    // A small file system of our own, mounted where only this child sees it.
    const fs::path mountPoint = directory / "small";
    fs::create_directory(mountPoint);
    std::string report;
    const int status = hextest::inChild(
        [&](std::string& text) {
            // The mounts are made private first, so that the new one does not spread back to the
            // parent's namespace. The tmpfs holds 64 KiB and vanishes with the child.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
                return 101;
            const fs::path target = mountPoint / "mcp.json";
            writeFile(target, kOld);
            std::string error;
            // At 256 KiB the text is four times the size of the file system, so the write must run
            // out of space partway.
            const bool written = hostconfig::writeFileAtomic(error, target, std::string(256 * 1024, ' ') + "{}");
            // The parent cannot see this mount, so the child reads the results and sends them as
            // one text: the error, the target's content, and 1 or 0 for whether the temporary file
            // exists.
            text = error + "|" + readFile(target) + "|" + std::to_string(fs::exists(fs::symlink_status(
                mountPoint / "mcp.json.torvex.tmp")));
            return written ? 1 : 0;
        },
        &report);
    // Status 101 means that the namespace or a mount was refused, which says nothing about the
    // write, so the test is skipped and not failed.
    if (status == 101)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(0, status) << report;
    EXPECT_EQ("Unable to write " + hostconfig::quotedPath(mountPoint / "mcp.json.torvex.tmp") + ".|" + kOld + "|0",
        report);
}
