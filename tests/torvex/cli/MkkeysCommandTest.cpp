// The mkkeys command in-process: usage errors, the paths it refuses, and creation or read-back failing
// at a chosen step. Keys are EC ones here; the process tests make the RSA-4096 keysets.
#include "../../hex/HexTestSupport.h"
#include "../../utils/KeysetTestSupport.h"
#include "torvex/cli/CliEntry.h"
#include "torvex/cli/MkkeysCommand.h"
#include "utils/KeysetSession.h"

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>


using namespace cli;
using hextest::inChild;
using hextest::readFile;
using hextest::TemporaryDirectory;
using hextest::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kPassword = "mkkeys-Pw-2468";
// Compared as part of whole messages, so spelling, order and separators must match what mkkeys
// prints.
const std::string kAlgorithmList = "rsa4k, secp256r1, secp384r1, secp521r1, brainpool512";

struct MkkeysRun
{
    bool succeeded = false;
    AuthoringStateRecord state;
    std::string err;
    // Counts entries into the creation step, failed ones included. Zero shows that a run stopped
    // before key generation.
    int creations = 0;
};

// Runs mkkeys on these arguments (after the command word), counting the calls of the creation step.
MkkeysRun runWith(const std::vector<std::string>& arguments,
    MkkeysKeysetOperations operations = MkkeysKeysetOperations::standard())
{
    std::vector<std::string> line{"mkkeys"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    boost::program_options::variables_map options;
    int status = 0;
    std::ostringstream parseErrors;
    // Throwing keeps a line that does not parse from passing as a refusal by runMkkeys, which the
    // tests would otherwise see as the same failed run. Tests of parse errors therefore call
    // parseCommandLine themselves.
    if (parseCommandLine(line, options, status, parseErrors) != ParseOutcome::Run)
        throw std::runtime_error("mkkeys options do not parse: " + parseErrors.str());

    MkkeysRun run;
    // The original step is copied out first. If the wrapper called operations.create instead, it
    // would call itself without end.
    const auto create = operations.create;
    operations.create = [&](const std::string& path, const std::string& password, const std::string& name,
                            const std::string& smpk, const std::string& bmpk, std::string& error) {
        ++run.creations;
        return create(path, password, name, smpk, bmpk, error);
    };
    std::ostringstream err;
    run.succeeded = runMkkeys(run.state, options, operations, err);
    run.err = err.str();
    return run;
}

// A run refused before anything was generated, because something is at `path`.
void expectRefusedAsExisting(const MkkeysRun& run, const std::string& path)
{
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.state.exitStatus, 1);
    EXPECT_EQ(run.state.message,
        path + " already exists; the Manufacturer keys of an existing session are never overwritten.");
    // Progress goes to err, beginning with the "Generating ..." line, so an empty err shows that
    // the refusal came before it.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.creations, 0);
}

std::string memberOf(const std::string& path, const char* name)
{
    // The document is opened with kPassword, so this works for keysets made with that password. A
    // member that is missing makes at() throw, which fails the test.
    const boost::json::object document =
        boost::json::parse(keysettest::innerDocument(path, kPassword)).as_object();
    return std::string(document.at(name).as_string());
}

} // namespace

TEST(MkkeysCommand, UsageErrorsAnswerTwoAndGenerateNothing)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "k.session").string();
    // Algorithm names must match exactly: "RSA4K" fails on its case and "rsa4k " on its trailing
    // blank, although rsa4k is in the list. The empty password is an argument of its own; it gets
    // through parsing and is refused by runMkkeys. The messages name the option at fault, so the
    // backup algorithm has cases of its own.
    const struct
    {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--keyset-password=" + kPassword}, "Please specify the session file to create."},
        {{path}, "Please specify --keyset-password."},
        {{"--keyset-password", "", path}, "--keyset-password must not be empty."},
        {{"--keyset-password=" + kPassword, "--key-algorithm=RSA4K", path},
            "Invalid --key-algorithm 'RSA4K' (one of " + kAlgorithmList + ")."},
        {{"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", "--key-algorithm-backup=secp256k1", path},
            "Invalid --key-algorithm-backup 'secp256k1' (one of " + kAlgorithmList + ")."},
        {{"--keyset-password=" + kPassword, "--key-algorithm-backup=rsa4k ", path},
            "Invalid --key-algorithm-backup 'rsa4k ' (one of " + kAlgorithmList + ")."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        const MkkeysRun run = runWith(c.arguments);
        EXPECT_FALSE(run.succeeded);
        // Status 2 marks a wrong command line; a run that fails on a valid one answers 1.
        EXPECT_EQ(run.state.exitStatus, 2);
        EXPECT_EQ(run.state.message, c.message);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.creations, 0);
        EXPECT_FALSE(boost::filesystem::exists(path));
    }
}

TEST(MkkeysCommand, AnythingAtThePathIsRefusedAndKept)
{
    TemporaryDirectory directory;
    const std::string file = (directory / "file.session").string();
    writeFile(file, "first keyset");
    const std::string folder = (directory / "folder.session").string();
    boost::filesystem::create_directory(folder);
    // This link leads to file, so writing through it would replace "first keyset", which is read
    // again at the end.
    const std::string link = (directory / "link.session").string();
    boost::filesystem::create_symlink(file, link);
    for (const std::string& path : {file, folder, link})
    {
        SCOPED_TRACE(path);
        expectRefusedAsExisting(runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", path}), path);
    }

    // A dangling link names nothing when followed; the creation refuses to write through it.
    const std::string dangling = (directory / "dangling.session").string();
    boost::filesystem::create_symlink(directory / "target.session", dangling);
    // The wording tells which step refused. The early check would say "already exists; the
    // Manufacturer keys ...", while the prefix "Unable to create the session:" comes with an error
    // from the creation step.
    const MkkeysRun run = runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", dangling});
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.state.exitStatus, 1);
    EXPECT_EQ(run.state.message, "Unable to create the session: session file already exists: " + dangling + ".");

    EXPECT_EQ(readFile(file), "first keyset");
    EXPECT_TRUE(boost::filesystem::is_directory(folder));
    // The target would exist now if the creation had followed the link.
    EXPECT_FALSE(boost::filesystem::exists(directory / "target.session"));
}

TEST(MkkeysCommand, FileMadeBetweenTheCheckAndTheCreateIsKept)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "raced.session").string();
    MkkeysKeysetOperations operations = MkkeysKeysetOperations::standard();
    operations.create = [&](const std::string& target, const std::string& password, const std::string& name,
                            const std::string& smpk, const std::string& bmpk, std::string& error) {
        // The other file has to appear after runMkkeys found the path free and before
        // generateSessionFile makes its own. Hooking the write into the random source handed to
        // the generation places it there without threads or timing.
        keysettest::RacingRandom random([&] { writeFile(path, "the other writer's keyset"); });
        return generateSessionFile(target, password, name, smpk, bmpk, random, std::chrono::system_clock::now(),
            error);
    };
    const MkkeysRun run = runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", path}, operations);
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.state.exitStatus, 1);
    // The error text is the one a dangling link gets, since in both cases the creation step, not
    // the early check, finds the path taken.
    EXPECT_EQ(run.state.message, "Unable to create the session: session file already exists: " + path + ".");
    EXPECT_EQ(readFile(path), "the other writer's keyset");
}

TEST(MkkeysCommand, FailedWriteLeavesNoFile)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "k.session").string();
    std::string report;
    // The size limit acts on the process that sets it, so the run happens in a child and later
    // tests can still write their files. The message comes back through report, the outcome
    // through the exit status.
    const int status = inChild(
        [&](std::string& text) {
            // 512 bytes are too few for the keyset, so the write fails on a path that was free.
            keysettest::limitFileSize(512);
            const MkkeysRun run = runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", path});
            text = run.state.message;
            // A success is returned as 100, which cannot be confused with the expected 1.
            return run.succeeded ? 100 : run.state.exitStatus;
        },
        &report);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report, "Unable to create the session: cannot write session file: " + path + ".");
    // What was begun must be gone as well; a remainder would block the next run, because an
    // existing path is refused.
    EXPECT_FALSE(boost::filesystem::exists(path));
}

TEST(MkkeysCommand, FailedReadBackKeepsTheFile)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "k.session").string();
    MkkeysKeysetOperations operations = MkkeysKeysetOperations::standard();
    // Records which key sets are read back, and in what order.
    std::vector<int> keySets;
    operations.readBack = [&](const std::string& target, const std::string& password, int keySet,
                              const std::string& hash, SecretText& pkcs8, std::string& fingerprint,
                              std::string& error) {
        keySets.push_back(keySet);
        // The secondary set goes through the real read and just the backup set fails. This shows
        // that a good first key does not end the check.
        if (keySet == kBackupKeySet)
        {
            error = "the disk said no";
            return false;
        }
        return loadSessionPrivateKey(target, password, keySet, hash, pkcs8, fingerprint, error);
    };
    const MkkeysRun run = runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", path}, operations);
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(run.state.exitStatus, 1);
    EXPECT_EQ(run.state.message, path + " was written but cannot be read back: the disk said no. The file is kept; "
                                        "move it aside before generating keys at that path again.");
    // Secondary first, then backup: the failing read is also the last one.
    EXPECT_EQ(keySets, (std::vector<int>{kSecondaryKeySet, kBackupKeySet}));
    // The "Created ..." line is absent, because a keyset that cannot be read back is not reported
    // as created.
    EXPECT_EQ(run.err, "Generating secp256r1 Manufacturer keys...\n");
    // Reading the member proves that the kept file still opens with its password. The run gave
    // --key-algorithm alone, so the value also shows that the backup keys take the same algorithm.
    EXPECT_EQ(memberOf(path, "bmpk_signing_algorithm"), "secp256r1");
}

TEST(MkkeysCommand, NameComesFromTheOptionOrThePath)
{
    // The name is the last path component without a final ".session". For "a/b.old.session" the
    // component is "b.old.session" and the name "b.old", so inner dots stay. "dir.d/keys" has
    // nothing to strip, "a/" ends in an empty component and gives an empty name, and "." and ".."
    // stay as they are.
    const struct
    {
        const char* path;
        const char* name;
    } stems[] = {
        {"keys.session", "keys"},
        {".session", ""},
        {"a/b.old.session", "b.old"},
        {"dir.d/keys", "keys"},
        {"a/.", "."},
        {"..", ".."},
        {"a/", ""},
    };
    for (const auto& stem : stems)
        EXPECT_EQ(defaultKeysetName(stem.path), stem.name) << stem.path;

    TemporaryDirectory directory;
    const std::string hidden = (directory / ".session").string();
    // An empty derived name is no error: the keyset is created and stores the empty string.
    const MkkeysRun unnamed = runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", hidden});
    ASSERT_TRUE(unnamed.succeeded) << unnamed.state.message;
    EXPECT_EQ(unnamed.state.exitStatus, 0);
    EXPECT_EQ(memberOf(hidden, "name"), "");

    boost::filesystem::create_directories(directory / "unnamed" / "a");
    const std::string unnamedDotted = (directory / "unnamed" / "a" / "b.old.session").string();
    // The same rule seen through a whole run: without --keyset-name the stored name is the stem of
    // the path.
    const MkkeysRun stem = runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", unnamedDotted});
    ASSERT_TRUE(stem.succeeded) << stem.state.message;
    EXPECT_EQ(memberOf(unnamedDotted, "name"), "b.old");

    boost::filesystem::create_directory(directory / "a");
    const std::string dotted = (directory / "a" / "b.old.session").string();
    const MkkeysRun named = runWith(
        {"--keyset-password=" + kPassword, "--key-algorithm=brainpool512", "--keyset-name=line 7", dotted});
    ASSERT_TRUE(named.succeeded) << named.state.message;
    EXPECT_EQ(memberOf(dotted, "name"), "line 7");
    EXPECT_EQ(memberOf(dotted, "smpk_signing_algorithm"), "brainpool512");
    EXPECT_EQ(memberOf(dotted, "bmpk_signing_algorithm"), "brainpool512");
    EXPECT_THAT(named.err, HasSubstr("Created " + dotted + ".\n"));
    // Progress text may name the path and the algorithm, but the password must not reach it.
    EXPECT_THAT(named.err, Not(HasSubstr(kPassword)));
}

TEST(MkkeysCommand, SecondRunKeepsTheFirstKeysetByteForByte)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "k.session").string();
    // Blanks, quotes and bytes beyond ASCII reach the keyset as given.
    const std::string password = " p\xC3\xA4ss \"w0rd\" ";
    const MkkeysRun first = runWith({"--keyset-password", password, "--key-algorithm=secp384r1", path});
    ASSERT_TRUE(first.succeeded) << first.state.message;
    EXPECT_EQ(first.state.exitStatus, 0);
    EXPECT_NO_THROW(keysettest::innerDocument(path, password));
    // The same password without its outer blanks must not open the keyset. Had the command line
    // trimmed the value, this call would succeed and the one before it would throw.
    EXPECT_THROW(keysettest::innerDocument(path, "p\xC3\xA4ss \"w0rd\""), std::runtime_error);
    const std::string keyset = readFile(path);

    // Neither the right password nor different arguments change the answer. The first line leaves
    // out the algorithm, the second brings another password and algorithm, and both stop at the
    // existing path.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--keyset-password", password, path},
             std::vector<std::string>{"--keyset-password=other", "--key-algorithm=secp256r1", path}})
    {
        expectRefusedAsExisting(runWith(arguments), path);
        EXPECT_EQ(readFile(path), keyset);
    }
}

TEST(MkkeysCommand, AmbiguousAbbreviationDoesNotRepeatItsValue)
{
    boost::program_options::variables_map options;
    int status = 0;
    std::ostringstream err;
    // "--key" is the beginning of four option names. The value typed after it may be a password
    // meant for --keyset-password, so the message lists the candidates and leaves the value out.
    EXPECT_EQ(parseCommandLine({"mkkeys", "--key=" + kPassword, "k.session"}, options, status, err),
        ParseOutcome::Failed);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err.str(), "option '--key' is ambiguous and matches '--key-algorithm', '--key-algorithm-backup', "
                         "'--keyset-name', and '--keyset-password'\n");
}

TEST(MkkeysCommand, PathThatCannotBeExaminedLeavesAsTheFileSystemError)
{
    TemporaryDirectory directory;
    // A component of 300 characters exceeds the 255 bytes that common Linux file systems allow for
    // a name. The lookup then fails with an error instead of answering "not there", so the path
    // can be called neither free nor taken.
    const std::string path = (directory / std::string(300, 'n') / "k.session").string();
    // A counter of its own is needed here: runWith leaves by the exception, and the count in its
    // MkkeysRun is lost.
    int creations = 0;
    MkkeysKeysetOperations operations = MkkeysKeysetOperations::standard();
    operations.create = [&](const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&, std::string&) {
        ++creations;
        return false;
    };
    // The exception passes through runMkkeys uncaught, so there is no state or exit status to look
    // at. Naming filesystem_error keeps the runtime_error that runWith throws for a bad command
    // line from satisfying the test.
    EXPECT_THROW(runWith({"--keyset-password=" + kPassword, "--key-algorithm=secp256r1", path}, operations),
        std::filesystem::filesystem_error);
    EXPECT_EQ(creations, 0);
}
