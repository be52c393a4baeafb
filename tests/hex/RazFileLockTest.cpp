/*
 * Tests how SynchronizedRazIo reads and writes a package file while other locks are held, and when
 * a write fails, permissions are missing or the path is a symbolic link. The fixture writes one
 * package into a temporary directory and keeps its raw bytes, so a refused or broken write can be
 * checked against them. LockHolder forks a process that keeps a lock until the parent lets go,
 * with two pipes ordering the steps. Tests that change resource limits or user identity do so
 * inside a child, since those changes could not be undone in the test process.
 */
#include "hex/SynchronizedRazIo.h"

#include "HexTestSupport.h"

#include <boost/interprocess/sync/file_lock.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using hextest::flushStreams;
using hextest::inChild;
using hextest::readFile;
using hextest::TemporaryDirectory;
using hextest::writeFile;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace raz_file_lock_cases {

namespace {

constexpr uint32_t kShortTimeoutMs = 50;
constexpr uint32_t kTimeoutMs = 1000;

// Lists one level only, so a subdirectory appears by its own name. Comparing the whole set also
// catches temporary files left behind by a write.
std::set<std::string> namesIn(const boost::filesystem::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

enum class LockKind
{
    ClassicExclusive, // a POSIX record lock, as other programs take it
    DescriptionExclusive,
    DescriptionShared
};

// Makes a single attempt without waiting. F_WRLCK needs a descriptor open for writing and F_RDLCK
// one open for reading.
bool takeDescriptionLock(int fd, short type)
{
    // Zeroed l_start and l_len cover the whole file however it grows, and l_pid must be 0 for
    // F_OFD_SETLK.
    struct flock request = {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

// A child process that holds the package's lock until released.
class LockHolder
{
public:
    LockHolder(const boost::filesystem::path& path, LockKind kind)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe");
        // Buffered output would otherwise be copied into the child by fork and could be printed
        // twice.
        flushStreams();
        mPid = ::fork();
        if (mPid == 0)
        {
            ::close(ready[0]);
            ::close(release[1]);
            // Stays false if opening or locking throws, so the parent is told 'e' instead of
            // waiting for a report that never comes.
            bool locked = false;
            try
            {
                if (kind == LockKind::ClassicExclusive)
                {
                    // The lock lives as long as this object, so the wait has to happen inside this
                    // block and not after it.
                    boost::interprocess::file_lock lock(path.c_str());
                    lock.lock();
                    locked = true;
                    signalAndWait(ready[1], release[0], 'l');
                    ::_exit(0);
                }
                const int fd = ::open(path.c_str(), kind == LockKind::DescriptionShared ? O_RDONLY : O_RDWR);
                // The descriptor is left open on purpose: closing it would drop the lock, which
                // has to last until the child exits.
                locked = fd >= 0 && takeDescriptionLock(fd, kind == LockKind::DescriptionShared ? F_RDLCK : F_WRLCK);
            }
            catch (...)
            {
            }
            signalAndWait(ready[1], release[0], locked ? 'l' : 'e');
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        mRelease = release[1];
        char state = 0;
        // Blocks until the child reports, so the lock is already held when the constructor
        // returns. As the parent has closed its own write end, a child that dies early gives end
        // of file and mLocked stays false.
        mLocked = ::read(ready[0], &state, 1) == 1 && state == 'l';
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }

    bool locked() const { return mLocked; }
    // Closing the write end gives the child end of file, which ends its wait. Waiting for its exit
    // then guarantees the lock is gone on return. The reset to -1 makes a second call, such as the
    // destructor's, do nothing.
    void release()
    {
        if (mRelease < 0)
            return;
        ::close(mRelease);
        mRelease = -1;
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }

private:
    static void signalAndWait(int readyFd, int releaseFd, char state)
    {
        (void)!::write(readyFd, &state, 1);
        char ignored;
        (void)!::read(releaseFd, &ignored, 1);
    }

    pid_t mPid = -1;
    int mRelease = -1;
    bool mLocked = false;
};

class RazFileLockTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SynchronizedRazIo io(package());
        ASSERT_TRUE(io.write("the previous payload", "", "", kTimeoutMs, nullptr)) << io.lastError;
        // These are the bytes on disk, not the payload, so later comparisons notice any change to
        // the file.
        previous = readFile(package());
    }

    boost::filesystem::path package() const { return directory / "package.raz"; }

    TemporaryDirectory directory;
    std::string previous;
};

class RazFileLockHolderTest : public RazFileLockTest, public testing::WithParamInterface<LockKind>
{
};

} // namespace

// The shared case expects a refused read too: on a writable package, a read must not get by beside
// another process's shared lock.
TEST_P(RazFileLockHolderTest, ReadAndWriteWaitForTheHolderUntilTheirDeadline)
{
    LockHolder holder(package(), GetParam());
    ASSERT_TRUE(holder.locked());

    SynchronizedRazIo io(package());
    std::string payload;
    auto code = SynchronizedRazIo::IoOk;
    EXPECT_FALSE(io.read(payload, "", "", kShortTimeoutMs, &code));
    EXPECT_EQ(SynchronizedRazIo::IoLockFailed, code);
    EXPECT_EQ("Unable to obtain file lock.", io.lastError);

    EXPECT_FALSE(io.write("a new payload", "", "", kShortTimeoutMs, &code));
    EXPECT_EQ(SynchronizedRazIo::IoLockFailed, code);
    EXPECT_EQ("Unable to obtain file lock.", io.lastError);
    EXPECT_EQ(previous, readFile(package()));
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(directory.path()));

    // The same io object must work again after its two refusals, once the holder has exited.
    holder.release();
    ASSERT_TRUE(io.write("a new payload", "", "", kShortTimeoutMs, &code)) << io.lastError;
    ASSERT_TRUE(io.read(payload, "", "", kShortTimeoutMs, &code)) << io.lastError;
    EXPECT_EQ("a new payload", payload);
}

// The returned strings become part of the test names, so they must be unique and use only
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Locks, RazFileLockHolderTest,
    testing::Values(LockKind::ClassicExclusive, LockKind::DescriptionExclusive, LockKind::DescriptionShared),
    [](const testing::TestParamInfo<LockKind>& info) {
        switch (info.param)
        {
        case LockKind::ClassicExclusive:
            return "ClassicExclusive";
        case LockKind::DescriptionExclusive:
            return "DescriptionExclusive";
        case LockKind::DescriptionShared:
            return "DescriptionShared";
        }
        return "Unknown";
    });

TEST_F(RazFileLockTest, LockKeepsTwoDescriptorsOfOneProcessApart)
{
    const int fd = ::open(package().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // This lock belongs to the open file description, not the process, so it conflicts even with
    // another open of the file here. Closing fd, its only descriptor, releases it.
    ASSERT_TRUE(takeDescriptionLock(fd, F_WRLCK));
    SynchronizedRazIo io(package());
    std::string payload;
    auto code = SynchronizedRazIo::IoOk;
    EXPECT_FALSE(io.read(payload, "", "", kShortTimeoutMs, &code));
    EXPECT_EQ(SynchronizedRazIo::IoLockFailed, code);
    ::close(fd);
    EXPECT_TRUE(io.read(payload, "", "", kShortTimeoutMs, &code)) << io.lastError;
}

TEST_F(RazFileLockTest, WriteFailingPartWayLeavesThePreviousPackage)
{
    std::string report;
    const int status = inChild(
        [&](std::string& text) {
            // Passing the file size limit raises SIGXFSZ, which kills the process by default.
            // Ignored, it lets the write fail with EFBIG, the "File too large" expected below.
            std::signal(SIGXFSZ, SIG_IGN);
            // The 200000-character payload is meant to run past 4096 bytes, so the failure comes
            // after writing has begun. A lowered hard limit cannot be raised again by an ordinary
            // user, hence the child.
            const struct rlimit limit = {4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            SynchronizedRazIo io(package());
            auto code = SynchronizedRazIo::IoOk;
            io.write(std::string(200000, 'z'), "", "", kTimeoutMs, &code);
            text = io.lastError;
            return static_cast<int>(code);
        },
        &report);
    EXPECT_EQ(SynchronizedRazIo::IoWriteError, status);
    EXPECT_EQ("File too large", report);
    EXPECT_EQ(previous, readFile(package()));
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(directory.path()));
}

TEST_F(RazFileLockTest, PackageWithoutWritePermissionReads)
{
    // Mode 0444 includes read for others, which the child needs after switching to user 65534.
    boost::filesystem::permissions(package(), boost::filesystem::perms::owner_read | boost::filesystem::perms::group_read
            | boost::filesystem::perms::others_read);
    std::string report;
    // The group is changed before the user, because giving up root first would remove the right to
    // change the group. Status 100 means the switch failed and 101 that the read did.
    const int status = inChild(
        [&](std::string& text) {
            // Root may write anything; read as an ordinary user.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                return 100;
            SynchronizedRazIo io(package());
            std::string payload;
            auto code = SynchronizedRazIo::IoOk;
            if (!io.read(payload, "", "", kTimeoutMs, &code) || payload != "the previous payload")
            {
                text = io.lastError;
                return 101;
            }
            // Writing it still fails on opening, before anything is touched.
            ::close(2);
            io.write("new", "", "", kTimeoutMs, &code);
            text = io.lastError;
            return static_cast<int>(code);
        },
        &report);
    EXPECT_EQ(SynchronizedRazIo::IoWriteError, status) << report;
    EXPECT_EQ("Permission denied", report);
    EXPECT_EQ(previous, readFile(package()));
}

TEST_F(RazFileLockTest, ReadOnlyReaderSharesTheLockWithAnotherReader)
{
    LockHolder holder(package(), LockKind::DescriptionShared);
    ASSERT_TRUE(holder.locked());
    // The holder already has the file open, so its lock outlasts this change. Without write
    // permission the reader has to manage with a shared lock, which can coexist with the holder's
    // within the 50 ms.
    boost::filesystem::permissions(package(), boost::filesystem::perms::owner_read | boost::filesystem::perms::others_read);
    const int status = inChild([&](std::string&) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 100;
        SynchronizedRazIo io(package());
        std::string payload;
        return io.read(payload, "", "", kShortTimeoutMs, nullptr) ? 0 : 101;
    });
    EXPECT_EQ(0, status);
}

TEST_F(RazFileLockTest, SymbolicLinkIsFollowedAndModeKept)
{
    boost::filesystem::create_directory(directory / "store");
    const auto real = directory / "store" / "real.raz";
    boost::filesystem::rename(package(), real);
    boost::filesystem::permissions(real, boost::filesystem::perms::owner_read | boost::filesystem::perms::owner_write
            | boost::filesystem::perms::group_read);
    const auto link = directory / "link.raz";
    // The relative target resolves against the link's own directory, not the working directory.
    boost::filesystem::create_symlink("store/real.raz", link);

    SynchronizedRazIo io(link);
    ASSERT_TRUE(io.write("through the link", "", "", kTimeoutMs, nullptr)) << io.lastError;
    EXPECT_TRUE(boost::filesystem::is_symlink(link));
    EXPECT_EQ("store/real.raz", boost::filesystem::read_symlink(link).string());
    struct stat info = {};
    ASSERT_EQ(0, ::stat(real.c_str(), &info));
    // The mask drops the file type bits; owner read and write plus group read make 0640, which the
    // write must preserve.
    EXPECT_EQ(0640u, info.st_mode & 07777);
    std::string payload;
    ASSERT_TRUE(SynchronizedRazIo(real).read(payload, "", "", kTimeoutMs, nullptr));
    EXPECT_EQ("through the link", payload);
    // Neither the link's directory nor the target's may keep a leftover file.
    EXPECT_EQ((std::set<std::string>{"link.raz", "store"}), namesIn(directory.path()));
    EXPECT_EQ(std::set<std::string>{"real.raz"}, namesIn(directory / "store"));
}

TEST_F(RazFileLockTest, NewPackageTakesTheUsualMode)
{
    // The umask is fixed so the result does not depend on the environment: 0666 without 022 gives
    // 0644. It is restored before the first ASSERT, which could leave the test early.
    const mode_t mask = ::umask(022);
    SynchronizedRazIo io(directory / "new.raz");
    const bool written = io.write("fresh", "", "", kTimeoutMs, nullptr);
    ::umask(mask);
    ASSERT_TRUE(written) << io.lastError;
    struct stat info = {};
    ASSERT_EQ(0, ::stat((directory / "new.raz").c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);
}

TEST_F(RazFileLockTest, WriteIntoAMissingDirectoryFails)
{
    SynchronizedRazIo io(directory / "missing" / "package.raz");
    auto code = SynchronizedRazIo::IoOk;
    // The failure is both printed to stderr, with an "Error: " prefix and a newline, and stored
    // bare in lastError. It counts as a write error, not a lock failure.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.write("payload", "", "", kTimeoutMs, &code));
    EXPECT_EQ("Error: No such file or directory\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(SynchronizedRazIo::IoWriteError, code);
    EXPECT_EQ("No such file or directory", io.lastError);
}

}  // namespace raz_file_lock_cases
