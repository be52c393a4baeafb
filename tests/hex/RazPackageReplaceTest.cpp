// Replacing a package on disk in the situations a shared system brings: special files at the package's
// path, other users' packages and directories, planted links, a full disk, and writers killed midway.
#include "hex/RazFileLock.h"
#include "hex/SynchronizedRazIo.h"

#include "HexTestSupport.h"
#include "image/LogSinkForwarding.h"
#include "utils/SafeFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

using hextest::becomeNobody;
using hextest::inChild;
using hextest::readFile;
using hextest::TemporaryDirectory;
using hextest::writeFile;
using E = SynchronizedRazIo::IoError_t;

namespace {

constexpr uint32_t kTimeoutMs = 1000;
// The sticky-directory test spells this number out in its expected message ("user 65534"), so the
// two must change together.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// Exit status of a child that could not set up its situation (not a product failure).
constexpr int kSetupFailed = 100;
// Exit status of a child that cannot get a mount of its own. The parent turns it into a skipped
// test, whereas kSetupFailed makes the test fail.
constexpr int kUnsupported = 101;

// Gives bare file names in a set, so the order of the directory iteration does not matter. Dot
// files are included, which is how a forgotten temporary file beside a package shows up in the
// comparisons below.
std::set<std::string> namesIn(const boost::filesystem::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Looks at the path itself and does not follow a link. If the call fails, the test is marked as
// failed and the caller gets a zeroed structure.
struct stat lstatOf(const boost::filesystem::path& path)
{
    struct stat status = {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &status)) << path;
    return status;
}

// The container text `write` produces for an unprotected, unsigned payload.
std::string containerOf(const std::string& payload)
{
    // The expected text comes from the product's own writer, run on a scratch package. The
    // comparisons built on it need equal payloads to give equal container texts.
    TemporaryDirectory scratch;
    SynchronizedRazIo io(scratch / "p.raz");
    EXPECT_TRUE(io.write(payload, "", "", kTimeoutMs, nullptr)) << io.lastError;
    return readFile(scratch / "p.raz");
}

// What one write gave back. The defaults matter to writeAsNobody: a child that stops before
// writing leaves ok false with the code still IoOk.
struct WriteOutcome
{
    bool ok = false;
    E code = E::IoOk;
    std::string error;
};

// Uses a new SynchronizedRazIo for each call, so no lock or error text carries over from an
// earlier write. The empty passphrase and key ask for an unprotected, unsigned container.
WriteOutcome writePayload(const boost::filesystem::path& path, const std::string& payload)
{
    WriteOutcome outcome;
    SynchronizedRazIo io(path);
    outcome.ok = io.write(payload, "", "", kTimeoutMs, &outcome.code);
    outcome.error = io.lastError;
    return outcome;
}

// Writes as "nobody" in a child; the report carries the code, then the text.
WriteOutcome writeAsNobody(const boost::filesystem::path& path, const std::string& payload, int* status = nullptr)
{
    // Only the child gives up root; the parent keeps the rights it needs to inspect and remove the
    // files afterwards.
    std::string report;
    const int exitStatus = inChild(
        [&](std::string& text) {
            if (!becomeNobody())
                return kSetupFailed;
            const WriteOutcome outcome = writePayload(path, payload);
            // The number comes first, then a newline, then the text. The parent splits at the
            // first newline only, so an error text of several lines would survive.
            text = std::to_string(static_cast<int>(outcome.code)) + "\n" + outcome.error;
            return outcome.ok ? 0 : 1;
        },
        &report);
    // Callers need the raw status to tell kSetupFailed from a refused write, since ok is false for
    // both.
    if (status != nullptr)
        *status = exitStatus;
    WriteOutcome outcome;
    outcome.ok = exitStatus == 0;
    const size_t newline = report.find('\n');
    // A child that could not become "nobody" reports no text, so there is nothing to split and the
    // outcome keeps its defaults.
    if (newline != std::string::npos)
    {
        outcome.code = static_cast<E>(std::stoi(report.substr(0, newline)));
        outcome.error = report.substr(newline + 1);
    }
    return outcome;
}

// Gives each test an empty directory of its own and the container texts of two payloads. A test
// puts oldText at package(), attempts a write and then compares the file with one of the two texts
// to see whether the replacement happened.
class RazPackageReplaceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The scratch directory is root's; the situations below open parts of it to "nobody".
        boost::filesystem::permissions(directory.path(), boost::filesystem::perms(0755));
        oldText = containerOf("the old payload");
        newText = containerOf("the new payload");
    }

    boost::filesystem::path package() const { return directory / "package.raz"; }

    TemporaryDirectory directory;
    std::string oldText;
    std::string newText;
};

// Nothing reads from this FIFO, so a plain blocking open for writing would hang. The writer
// therefore has to find out the type before it opens the path that way.
bool makeFifo(const boost::filesystem::path& path)
{
    return ::mkfifo(path.c_str(), 0666) == 0;
}

bool makeSocket(const boost::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.string().size() >= sizeof(address.sun_path))
        return false;
    // The length check above leaves at least one byte of sun_path unused, and the zeroed structure
    // makes that byte the terminator.
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    // Binding is what creates the socket's node. It stays in the directory after the descriptor is
    // closed, which is all the test needs.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

bool makeDirectory(const boost::filesystem::path& path)
{
    return ::mkdir(path.c_str(), 0755) == 0;
}

// The node of /dev/full, made here: writes to it fail, but opening it succeeds.
bool makeCharacterDevice(const boost::filesystem::path& path)
{
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

} // namespace

// Puts a node of each kind where the package should be, tries to write and compares the node
// before and after. A writer that removed the node and made another would be caught by the inode
// number, even if the type were the same.
TEST_F(RazPackageReplaceTest, OnlyRegularFilesAreReplaced)
{
    struct Case
    {
        const char* name;
        std::function<bool(const boost::filesystem::path&)> make;
        // The word the error message uses for this type. It is also compared below to decide
        // whether a failed set-up may be skipped.
        const char* kind;
        // When true, the write goes to a link that points at the node, so the type check has to
        // concern the link's target.
        bool throughLink;
    };
    const std::vector<Case> cases = {
        {"character device", makeCharacterDevice, "character device", false},
        {"FIFO", makeFifo, "FIFO", false},
        {"socket", makeSocket, "socket", false},
        {"directory", makeDirectory, "directory", false},
        {"FIFO behind a link", makeFifo, "FIFO", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryDirectory scratch;
        const auto node = scratch / "node";
        if (!c.make(node))
        {
            // Making a device node takes a privilege that root in a container may lack, so only
            // that case may be skipped. A failure to make one of the other kinds ends the test
            // here.
            ASSERT_EQ(std::string("character device"), c.kind) << "cannot make the node";
            std::cout << "skipped: no mknod here" << std::endl;
            continue;
        }
        const auto path = c.throughLink ? scratch / "link.raz" : node;
        // The target is relative and resolves from the link's own directory, so it leads to
        // scratch / "node".
        if (c.throughLink)
            boost::filesystem::create_symlink("node", path);
        // Takes the status of the node and not of the path written to; in the linked case these
        // differ, and the FIFO is what must stay unchanged.
        const struct stat before = lstatOf(node);

        const WriteOutcome outcome = writePayload(path, "payload");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(E::IoWriteError, outcome.code);
        EXPECT_EQ(std::string("The path names a ") + c.kind + ", not a regular file; it was left untouched.",
            outcome.error);

        const struct stat after = lstatOf(node);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_rdev, after.st_rdev);
        // No temporary file may remain beside the node. The inner parentheses keep the comma
        // between the two names from splitting the macro's arguments.
        EXPECT_EQ(c.throughLink ? (std::set<std::string>{"link.raz", "node"}) : std::set<std::string>{"node"},
            namesIn(scratch.path()));
    }
}

// Replacing puts a new file, made by the writer, in the old one's place, so owner, group and mode
// have to be carried over on purpose. The writer is root here and may give files away.
TEST_F(RazPackageReplaceTest, RewriteKeepsOwnerGroupAndMode)
{
    writeFile(package(), oldText);
    ASSERT_EQ(0, ::chown(package().c_str(), kNobody, kNogroup));
    // 0640 is neither the 0644 a plain create gives under the common umask 022 nor the 0600 of
    // mkstemp, so it cannot come out right by chance.
    ASSERT_EQ(0, ::chmod(package().c_str(), 0640));

    const WriteOutcome outcome = writePayload(package(), "the new payload");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(newText, readFile(package()));
    const struct stat after = lstatOf(package());
    EXPECT_EQ(kNobody, after.st_uid);
    EXPECT_EQ(kNogroup, after.st_gid);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(directory.path()));
}

// The directory has no sticky bit, so "nobody" could rename a file over the package. Only the
// ownership step stands in the way, and it has to fail before the rename.
TEST_F(RazPackageReplaceTest, OwnerThatCannotBeKeptRefusesAndKeepsThePackage)
{
    // Anyone may write this root-owned package and create files beside it, but a new file made by
    // "nobody" cannot be given to root.
    boost::filesystem::permissions(directory.path(), boost::filesystem::perms(0777));
    writeFile(package(), oldText);
    ASSERT_EQ(0, ::chmod(package().c_str(), 0666));

    int status = 0;
    const WriteOutcome outcome = writeAsNobody(package(), "the new payload", &status);
    // Without this check a child that never became "nobody" would look like a refused write.
    ASSERT_NE(kSetupFailed, status);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(E::IoWriteError, outcome.code);
    EXPECT_EQ("Unable to give the new package the owner and group of the one it replaces: Operation not permitted",
        outcome.error);
    EXPECT_EQ(oldText, readFile(package()));
    // Still root's, so no file made by "nobody" has taken the package's place.
    EXPECT_EQ(0u, lstatOf(package()).st_uid);
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(directory.path()));
}

// "Nobody" could overwrite this package in place, but that would risk a half-written file. The
// test requires a refusal instead of such a fallback.
TEST_F(RazPackageReplaceTest, UnwritableDirectoryIsRefusedWithoutTouchingThePackage)
{
    // The package is nobody's, but its directory (root's, 0755) takes no new file from nobody.
    writeFile(package(), oldText);
    ASSERT_EQ(0, ::chown(package().c_str(), kNobody, kNogroup));

    int status = 0;
    const WriteOutcome outcome = writeAsNobody(package(), "the new payload", &status);
    ASSERT_NE(kSetupFailed, status);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(E::IoWriteError, outcome.code);
    EXPECT_EQ("Unable to create a temporary file in the directory " + directory.path().string()
            + ": Permission denied",
        outcome.error);
    EXPECT_EQ(oldText, readFile(package()));
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(directory.path()));
}

// The writer is this process, uid 0. A link is refused only if its directory is both sticky and
// writable by others and the link belongs neither to the caller nor to the directory's owner. In
// the first case the link is of user 65534 while caller and directory owner are 0, so it is
// refused; in the third the directory is also 65534's, so it is followed. Mode 01755 lacks the
// write bit for others, so the rule does not apply there.
TEST_F(RazPackageReplaceTest, LinksInStickySharedDirectoriesFollowTheKernelRule)
{
    struct Case
    {
        const char* name;
        mode_t directoryMode;
        uid_t directoryOwner;
        uid_t linkOwner;
        // True if the write must reach real.raz through the link; false if it must fail and leave
        // real.raz alone.
        bool followed;
    };
    const std::vector<Case> cases = {
        {"stranger's link in a sticky shared directory", 01777, 0, kNobody, false},
        {"caller's link in a sticky shared directory", 01777, 0, 0, true},
        {"directory owner's link in a sticky shared directory", 01777, kNobody, kNobody, true},
        {"stranger's link in a shared directory without the sticky bit", 0777, 0, kNobody, true},
        {"stranger's link in a sticky directory others cannot write", 01755, 0, kNobody, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryDirectory scratch;
        const auto real = scratch / "real.raz";
        writeFile(real, oldText);
        const auto shared = scratch / "shared";
        boost::filesystem::create_directory(shared);
        ASSERT_EQ(0, ::chown(shared.c_str(), c.directoryOwner, c.directoryOwner));
        ASSERT_EQ(0, ::chmod(shared.c_str(), c.directoryMode));
        const auto link = shared / "package.raz";
        boost::filesystem::create_symlink(real, link);
        // lchown changes the link itself. chown would follow it and change the owner of real.raz,
        // and the case would no longer test what its name says.
        ASSERT_EQ(0, ::lchown(link.c_str(), c.linkOwner, c.linkOwner));

        const WriteOutcome outcome = writePayload(link, "the new payload");
        // Holds in both outcomes: a followed link has its target replaced and is not itself turned
        // into a regular file.
        EXPECT_TRUE(boost::filesystem::is_symlink(link));
        if (c.followed)
        {
            EXPECT_TRUE(outcome.ok) << outcome.error;
            EXPECT_EQ(newText, readFile(real));
        }
        else
        {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(E::IoWriteError, outcome.code);
            EXPECT_EQ("Refusing to follow a symbolic link of user 65534 in the sticky, world-writable directory "
                    + shared.string() + ": it belongs neither to the caller nor to the directory's owner.",
                outcome.error);
            EXPECT_EQ(oldText, readFile(real));
        }
        EXPECT_EQ((std::set<std::string>{"real.raz", "shared"}), namesIn(scratch.path()));
    }
}

TEST_F(RazPackageReplaceTest, FailedDirectorySyncAfterTheRenameIsAWarningNotAFailure)
{
    // Nobody may create and rename files in this directory but not open it for reading, which is what
    // syncing it takes.
    const auto shared = directory / "write-only";
    boost::filesystem::create_directory(shared);
    const auto path = shared / "package.raz";
    writeFile(path, oldText);
    // The package belongs to "nobody" as well, so keeping its owner succeeds and the directory
    // sync is the only step left to fail.
    ASSERT_EQ(0, ::chown(path.c_str(), kNobody, kNogroup));
    ASSERT_EQ(0, ::chown(shared.c_str(), kNobody, kNogroup));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0300));

    std::string report;
    const int status = inChild(
        [&](std::string& text) {
            // Declared ahead of the sink, which fills it by reference for as long as the child
            // writes.
            std::vector<std::pair<int, std::string>> records;
            installLogSink([&](LoggingProvider::SeverityLevel level, std::string message, std::string) {
                records.emplace_back(level, message);
            });
            if (!becomeNobody())
                return kSetupFailed;
            const WriteOutcome outcome = writePayload(path, "the new payload");
            text = std::to_string(static_cast<int>(outcome.code)) + "|" + outcome.error;
            for (const auto& [level, message] : records)
                text += "|" + std::to_string(level) + ":" + message;
            return outcome.ok ? 0 : 1;
        },
        &report);
    ASSERT_EQ(0, status) << report;
    // The report is code, error text, then one "level:message" part for each log record. Nothing
    // stands between the first two bars because lastError must stay empty, and a missing or second
    // record would also break the match.
    EXPECT_EQ("0||" + std::to_string(LoggingProvider::Warning) + ":The package was replaced, but its directory "
            + shared.string() + " could not be synced: Permission denied",
        report);
    EXPECT_EQ(newText, readFile(path));
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(shared));
}

TEST_F(RazPackageReplaceTest, FullDiskKeepsTheOldPackage)
{
    // A small file system of our own, mounted where only this child sees it.
    const auto mountPoint = directory / "small";
    boost::filesystem::create_directory(mountPoint);
    std::string report;
    const int status = inChild(
        [&](std::string& text) {
            // The order matters: first a mount namespace of the child's own, then its mounts made
            // private so that nothing spreads back, and only then the tmpfs. The mount goes away
            // with the child, so nobody has to unmount it.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
                return kUnsupported;
            const auto path = mountPoint / "package.raz";
            if (!writePayload(path, "the old payload").ok)
                return kSetupFailed;
            // 256 KiB is four times the size of the whole file system, even before the Base64 text
            // makes it longer.
            const WriteOutcome outcome = writePayload(path, std::string(256 * 1024, 'z'));
            // All findings go into the report while the child still runs, since the parent cannot
            // see inside this mount.
            text = std::to_string(static_cast<int>(outcome.code)) + "|" + outcome.error + "|";
            text += readFile(path) == oldText ? "old" : "changed";
            for (const auto& name : namesIn(mountPoint))
                text += "|" + name;
            // Turned round on purpose: a write that succeeds here is the failure.
            return outcome.ok ? 1 : 0;
        },
        &report);
    if (status == kUnsupported)
        GTEST_SKIP() << "no private tmpfs mount here; the file size limit test covers a write that runs out";
    ASSERT_EQ(0, status) << report;
    // A temporary file left on the full disk would add another name to the end of the report.
    EXPECT_EQ(std::to_string(E::IoWriteError) + "|No space left on device|old|package.raz", report);
}

// A writer that fills in part of its content last, at its offset, gets exactly that into the package; one
// that cannot make its content leaves the package as it was and no temporary file.
TEST_F(RazPackageReplaceTest, WriterOfTheContentFillsInItsPartsOrLeavesThePackage)
{
    writeFile(package(), oldText);
    std::string error;
    const auto filledIn = [](int fd, std::string& problem) {
        // "head " fills offsets 0 to 4 and the seven dots offsets 5 to 11. The seven letters of
        // "checked" written at offset 5 therefore cover exactly the dots.
        if (!safefile::writeAll(fd, "head ....... tail", problem))
            return LockedFileStatus::TransferFailed;
        return safefile::writeAllAt(fd, "checked", 5, problem) ? LockedFileStatus::Ok : LockedFileStatus::TransferFailed;
    };
    EXPECT_EQ(LockedFileStatus::Ok, replaceFileLocked(package(), filledIn, kTimeoutMs, error)) << error;
    EXPECT_EQ("head checked tail", readFile(package()));

    writeFile(package(), oldText);
    // Writes some content before it gives up, so there is a partly filled temporary file to clear
    // away. Its status and its problem text must both reach the caller of replaceFileLocked.
    const auto failing = [](int fd, std::string& problem) {
        if (!safefile::writeAll(fd, "half of the new package", problem))
            return LockedFileStatus::TransferFailed;
        problem = "the content could not be made";
        return LockedFileStatus::ContentFailed;
    };
    EXPECT_EQ(LockedFileStatus::ContentFailed, replaceFileLocked(package(), failing, kTimeoutMs, error));
    EXPECT_EQ("the content could not be made", error);
    EXPECT_EQ(oldText, readFile(package()));
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(directory.path()));
}

// Forks a writer that replaces the package without pause, kills it after a random delay of up to 4
// ms and checks what is on disk, a hundred times over. Each time the package must be one of the
// two complete texts.
TEST_F(RazPackageReplaceTest, KilledWritersLeaveTheOldOrTheNewPackage)
{
    constexpr int kKills = 100;
    const std::string first(48 * 1024, 'a');
    const std::string second(48 * 1024, 'b');
    const std::string firstText = containerOf(first);
    const std::string secondText = containerOf(second);
    // There must be a valid package before the first kill, which may come before the writer has
    // finished a single round.
    ASSERT_TRUE(writePayload(package(), first).ok);

    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, 4000);
    int torn = 0;
    for (int kill = 0; kill < kKills; ++kill)
    {
        // Text still buffered at the fork would be copied into the child and could be printed
        // twice.
        hextest::flushStreams();
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0)
        {
            // The loop has no end, so the child never returns into the test framework; only the
            // kill stops it. Round 0 writes the second payload, then the two alternate.
            for (unsigned round = 0;; ++round)
                writePayload(package(), round % 2 == 0 ? second : first);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(writer, SIGKILL);
        // SIGKILL cannot be caught, so the writer gets no chance to clean up. Waiting for its end
        // makes sure that nothing changes the package while it is read below.
        int status = 0;
        ::waitpid(writer, &status, 0);
        const std::string now = readFile(package());
        if (now != firstText && now != secondText)
            ++torn;
    }
    EXPECT_EQ(0, torn) << "seed " << seed;

    // Killed writers may leave temporary files but must not leave a lock behind. This write has to
    // get the lock within kTimeoutMs and remove what they left.
    ASSERT_TRUE(writePayload(package(), "after the kills").ok);
    EXPECT_EQ(std::set<std::string>{"package.raz"}, namesIn(directory.path())) << "seed " << seed;
}

// A write clears away leftovers of earlier writers, but only files named as its own temporary
// files are and only while nobody locks them. ".package.raz.tmp" has a shorter ending and
// ".other.raz.Ab3dE9" belongs to another package, so both must stay.
TEST_F(RazPackageReplaceTest, OnlyTemporaryFilesNoWriterHoldsAreCleanedUp)
{
    writeFile(package(), oldText);
    const auto stale = directory / ".package.raz.Ab3dE9";
    const auto inUse = directory / ".package.raz.Zz0000";
    for (const auto& name : {stale, inUse, directory / ".package.raz.tmp", directory / ".other.raz.Ab3dE9"})
        writeFile(name, "partial");
    // A writer at work holds its temporary file's lock.
    const int fd = ::open(inUse.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock request = {};
    request.l_type = F_WRLCK;
    // The length stays zero from the initialiser, which makes the lock cover the whole file.
    request.l_whence = SEEK_SET;
    // An OFD lock belongs to the open file and not to the process. The write below runs in this
    // same process, where a classic fcntl lock of our own would not conflict and the file would
    // look abandoned.
    ASSERT_EQ(0, ::fcntl(fd, F_OFD_SETLK, &request));

    ASSERT_TRUE(writePayload(package(), "the new payload").ok);
    EXPECT_EQ(
        (std::set<std::string>{"package.raz", ".package.raz.Zz0000", ".package.raz.tmp", ".other.raz.Ab3dE9"}),
        namesIn(directory.path()));
    ::close(fd);
    // Closing the only descriptor released the lock, so the file spared a moment ago now counts as
    // a leftover.
    ASSERT_TRUE(writePayload(package(), "the new payload").ok);
    EXPECT_EQ((std::set<std::string>{"package.raz", ".package.raz.tmp", ".other.raz.Ab3dE9"}),
        namesIn(directory.path()));
}

TEST_F(RazPackageReplaceTest, EmptyPayloadRoundTrips)
{
    const WriteOutcome outcome = writePayload(package(), "");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    SynchronizedRazIo io(package());
    // Payload and code both start with values the test does not expect, so read has to set each of
    // them.
    std::string payload = "not replaced";
    auto code = E::IoFormatError;
    ASSERT_TRUE(io.read(payload, "", "", kTimeoutMs, &code)) << io.lastError;
    EXPECT_EQ(E::IoOk, code);
    EXPECT_EQ("", payload);

    // Unsigned and intact, not corrupt.
    bool isSigned = true;
    EXPECT_FALSE(io.verifySignature("", isSigned, &code));
    EXPECT_EQ(E::IoFormatError, code);
    EXPECT_EQ("File is not signed.", io.lastError);

    // An empty text under another checksum is still no payload.
    writeFile(package(), hextest::replaceOnce(readFile(package()), "checksum=\"1\"", "checksum=\"2\""));
    // The Adler-32 checksum of no data is 1, which is what the written container carries. With 2
    // the empty text no longer matches and is refused rather than read as an empty payload.
    EXPECT_FALSE(io.read(payload, "", "", kTimeoutMs, &code));
    EXPECT_EQ(E::IoFormatError, code);
    EXPECT_EQ("Base64 conversion failed.", io.lastError);
}
