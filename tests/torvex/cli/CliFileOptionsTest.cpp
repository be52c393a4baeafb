// tvx-cli's file options as a process: each file is read with the bound of what it holds. /dev/zero, a
// directory, a file one byte over the bound and a pipe one byte over it are refused with the option's own
// message, and nothing is written; the same options handed a valid file through a pipe, as `--opt=<(…)`
// does, or through a named pipe, work.
#include "../../hex/HexTestSupport.h"
#include "CliProcess.h"
#include "RazCliSupport.h"
#include "kpcert/KpCertTestSupport.h"
#include "kpcert/KpExplainFixtures.h"
#include "support/FifoFeeder.h"
#include "utils/BoundedFile.h"
#include "utils/KeysetSession.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace cli_file_options_test_cases {

using hextest::TemporaryDirectory;

// The same password creates the keyset and is handed to the commands that open it, so a refusal in
// these tests cannot stem from a wrong password.
const std::string kKeysetPassword = "file-Options-135";

// Runs `program` through bash with each of `feeds` (a shell command) handed over as a pipe on descriptor
// 3, 4, ...: "{0}", "{1}", ... in the arguments stand for /dev/fd/3, /dev/fd/4, ..., as `<(…)` hands a file
// to a program.
CliResult runWithPipes(const std::string& program, std::vector<std::string> arguments,
    const std::vector<std::string>& feeds, CliProcess::Environment environment = {})
{
    // For two feeds the script reads: exec 3< <(eval "$1"); exec 4< <(eval "$2"); shift 2; exec
    // "$0" "$@". The final exec replaces bash with the program, which inherits the open
    // descriptors, and the status returned is the program's own.
    std::string script;
    for (size_t i = 0; i < feeds.size(); ++i)
        script += "exec " + std::to_string(3 + i) + "< <(eval \"$" + std::to_string(i + 1) + "\"); ";
    script += "shift " + std::to_string(feeds.size()) + "; exec \"$0\" \"$@\"";
    for (std::string& argument : arguments)
        for (size_t i = 0; i < feeds.size(); ++i)
        {
            const std::string mark = "{" + std::to_string(i) + "}";
            // "--ti-fek={0}" becomes "--ti-fek=/dev/fd/3". The search starts again after each
            // replacement and ends because the inserted path contains no mark.
            for (size_t at = argument.find(mark); at != std::string::npos; at = argument.find(mark))
                argument.replace(at, mark.size(), "/dev/fd/" + std::to_string(3 + i));
        }
    // The order matters: bash -c takes the first word after the script as $0, here the program,
    // and the next ones as $1, $2 and so on. The feeds must therefore come before the arguments,
    // and the shift in the script removes them.
    std::vector<std::string> line{"-c", script, program};
    line.insert(line.end(), feeds.begin(), feeds.end());
    line.insert(line.end(), arguments.begin(), arguments.end());
    return runCli("/bin/bash", line, std::move(environment));
}

// For the feed commands, which bash evaluates: single quotes keep spaces and dollar signs literal.
// The path itself must not contain a single quote.
std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// Supplies a valid file for each option, so that a test can replace one and leave the others good.
// `certificate` and `newKeyset` are only names of outputs; the constructor does not create them,
// and their absence later shows that nothing was written.
struct Files
{
    Files()
    {
        std::string error;
        // EXPECT is used since GoogleTest's fatal assertions cannot stand in a constructor.
        EXPECT_TRUE(generateSessionFile(keyset, kKeysetPassword, "files", "secp256r1", "secp384r1", error)) << error;
        const kptest::Bytes fekKey = kptest::publicKeyDer("fek");
        // The string is built from a pair of iterators, so zero bytes in the binary key do not cut
        // it short.
        hextest::writeFile(fek, std::string(fekKey.begin(), fekKey.end()));
        const kptest::SecretBytes key = kptest::payloadKey();
        hextest::writeFile(payloadKey, std::string(key.begin(), key.end()));
        // The serial 0x0102 is chosen to be recognised again in the certificate built from this
        // file.
        hextest::writeFile(vectors, R"({"primary": {"serial": "0x0102", "not_before": "240101000000Z"}})");
        const kptest::Bytes& certificate = kptest::singleKpPayload();
        hextest::writeFile(payload, std::string(certificate.begin(), certificate.end()));
        boost::filesystem::create_directory(folder);
    }

    std::string path(const std::string& name) const { return (directory / name).string(); }
    // A file of `size` bytes.
    std::string sized(const std::string& name, size_t size) const
    {
        hextest::writeFile(path(name), std::string(size, 'A'));
        return path(name);
    }

    // Must stay the first member: members are initialised in order of declaration, and path() in
    // the initialisers below uses the directory.
    TemporaryDirectory directory;
    const std::string keyset = path("k.session");
    const std::string fek = path("fek.der");
    const std::string payloadKey = path("payload.key");
    const std::string vectors = path("vectors.json");
    const std::string payload = path("kp.bin");
    const std::string folder = path("folder");
    const std::string certificate = path("out.bin");
    const std::string newKeyset = path("new.session");
};

// One file option: the command line that hands it `path`, and the whole standard error of its refusal.
struct FileOption
{
    // A label for failure messages only; the last row uses it for a positional argument that has
    // no option name.
    std::string option;
    size_t bound;
    std::function<std::vector<std::string>(const std::string& path)> arguments;
    // Takes the path because most refusals name the file. The result is compared with the whole of
    // standard error, so an additional line would fail the test.
    std::function<std::string(const std::string& path)> refusal;
};

TEST(CliFileOptions, EveryFileIsReadWithinItsBound)
{
    // One set of files serves every row. The lambdas in the table hold references to it and to
    // `password`, so both must be declared before the table and live as long as it does.
    const Files files;
    const std::string password = "--keyset-password=" + kKeysetPassword;
    // Puts the output file last, after the options, and always uses the same output name, which
    // the loop checks after each row.
    const auto mkkpcert = [&](const std::vector<std::string>& options) {
        std::vector<std::string> line{"mkkpcert"};
        line.insert(line.end(), options.begin(), options.end());
        line.push_back(files.certificate);
        return line;
    };
    const FileOption options[] = {
        {"--ti-fek", boundedfile::kKeyFileBytes,
            [&](const std::string& path) { return mkkpcert({"--ti-fek=" + path, "--keyset=" + files.keyset, password}); },
            [](const std::string& path) { return "Error: Unable to read " + path + ".\n"; }},
        {"--aes256", boundedfile::kKeyFileBytes,
            [&](const std::string& path) {
                // Everything but the file under test is valid, here the public key and the keyset,
                // so that a refusal can only concern the path put in.
                return mkkpcert({"--ti-fek=" + files.fek, "--keyset=" + files.keyset, password, "--aes256=" + path});
            },
            [](const std::string& path) { return "Error: Unable to read " + path + ".\n"; }},
        {"--keyset", boundedfile::kKeysetBytes,
            [&](const std::string& path) { return mkkpcert({"--ti-fek=" + files.fek, "--keyset=" + path, password}); },
            [](const std::string& path) {
                return "Error: Unable to read the Secondary Manufacturer key: session file not found or unreadable: " +
                       path + ".\n";
            }},
        {"--test-vectors", boundedfile::kOptionFileBytes,
            [&](const std::string& path) {
                return mkkpcert({"--ti-fek=" + files.fek, "--keyset=" + files.keyset, password, "--test-vectors=" + path});
            },
            [](const std::string& path) { return "Error: Unable to read the test vectors: cannot read " + path + ".\n"; }},
        {"--config-file", boundedfile::kOptionFileBytes,
            [&](const std::string& path) {
                // The password is given on the command line, which leaves the config file as the
                // one thing that can go wrong.
                return std::vector<std::string>{"mkkeys", "--config-file=" + path, password, "--key-algorithm=secp256r1",
                    files.newKeyset};
            },
            [](const std::string&) { return std::string("Unable to load config file.\n"); }},
        {"the key binary file", boundedfile::kCertificatePayloadBytes,
            [&](const std::string& path) { return std::vector<std::string>{"dared-kp", "--explain-only", path}; },
            [](const std::string&) { return std::string("Error: Unable to read file.\n"); }},
    };
    for (const FileOption& option : options)
    {
        SCOPED_TRACE(option.option);
        // One byte above the bound is the smallest size that must be refused. The content does not
        // matter, as the file is rejected before its content is judged.
        const std::string over = files.sized("over", option.bound + 1);
        // /dev/zero never ends, so a read without a bound would not finish; a directory can be
        // named like a file but has no bytes to read.
        const struct
        {
            const char* kind;
            std::string path;
        } kinds[] = {{"a character device", "/dev/zero"}, {"a directory", files.folder}, {"a file over the bound", over}};
        for (const auto& kind : kinds)
        {
            SCOPED_TRACE(kind.kind);
            const CliResult result = runCli(fakeStage().program(), option.arguments(kind.path));
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, option.refusal(kind.path));
            EXPECT_EQ(result.out, "");
        }
        // A pipe that delivers one byte more than the bound.
        const CliResult piped = runWithPipes(fakeStage().program(), option.arguments("{0}"),
            {"head -c " + std::to_string(option.bound + 1) + " /dev/zero"});
        EXPECT_EQ(piped.status, 1);
        // A pipe has no size to ask for beforehand, so the excess only shows while reading. The
        // message names /dev/fd/3 because that is what "{0}" was turned into.
        EXPECT_EQ(piped.err, option.refusal("/dev/fd/3"));
        // Nothing written on any path.
        EXPECT_FALSE(boost::filesystem::exists(files.certificate));
        EXPECT_FALSE(boost::filesystem::exists(files.newKeyset));
    }

    // A file of exactly the bound is read; the builder then says what is wrong with its content.
    const CliResult exact = runCli(fakeStage().program(),
        mkkpcert({"--ti-fek=" + files.fek, "--keyset=" + files.keyset, password,
            "--aes256=" + files.sized("exact.key", boundedfile::kKeyFileBytes)}));
    EXPECT_EQ(exact.status, 1);
    // A complaint about the key's length instead of "Unable to read" shows that the file got past
    // the bound, which is therefore inclusive.
    EXPECT_EQ(exact.err, "Error: The payload key is not a 32-byte AES-256 key.\n");
}

TEST(CliFileOptions, FilesHandedOverThroughPipesWork)
{
    const Files files;
    const std::string password = "--keyset-password=" + kKeysetPassword;
    // Three pipes are open at once, on descriptors 3, 4 and 5, while the keyset stays an ordinary
    // file. Each feed is bound to its option by number, so the order of the two lists must agree.
    const CliResult certificate = runWithPipes(fakeStage().program(),
        {"mkkpcert", "--ti-fek={0}", "--aes256={1}", "--test-vectors={2}", "--keyset=" + files.keyset, password,
            files.certificate},
        {"cat " + quoted(files.fek), "cat " + quoted(files.payloadKey), "cat " + quoted(files.vectors)});
    // Fatal, because the lines below read and parse the file that this run should have created.
    ASSERT_EQ(certificate.status, 0) << certificate.err;
    EXPECT_THAT(certificate.err, EndsWith("Created " + files.certificate + ".\n"));
    const kptest::KpPayload written = kptest::splitPayload(kptest::readBytes(files.certificate));
    EXPECT_TRUE(kptest::opensslVerifies(written.primary));
    // The serial number of the test vectors: the pipe's content reached the builder.
    EXPECT_EQ(kptest::partsOf(written.primary).serial, (kptest::Bytes{0x02, 0x02, 0x01, 0x02}));

    // A named pipe as well.
    const kptest::SecretBytes key = kptest::payloadKey();
    const testsupport::FifoFeeder fifo(files.path("key.fifo"), std::string(key.begin(), key.end()));
    // A new output name, since the run before has already created `certificate` and its presence
    // would prove nothing here.
    const std::string viaFifo = files.path("fifo.bin");
    const CliResult named = runCli(fakeStage().program(), {"mkkpcert", "--ti-fek=" + files.fek, "--aes256=" + fifo.path(),
        "--keyset=" + files.keyset, password, viaFifo});
    ASSERT_EQ(named.status, 0) << named.err;
    // Confirms that the key really went through the named pipe, beyond the command's success.
    EXPECT_TRUE(fifo.delivered());
    EXPECT_TRUE(boost::filesystem::exists(viaFifo));

    // The password is left off the command line and arrives only as the line "keyset-password =
    // file-Options-135" in the pipe. Unlocking the new keyset with it below proves that this line
    // was read and used.
    const CliResult keyset = runWithPipes(fakeStage().program(),
        {"mkkeys", "--config-file={0}", "--key-algorithm=secp256r1", files.newKeyset},
        {"printf 'keyset-password = %s\\n' " + quoted(kKeysetPassword)});
    ASSERT_EQ(keyset.status, 0) << keyset.err;
    SessionKeys keys;
    std::string error;
    EXPECT_TRUE(KeysetSession::unlockKeys(files.newKeyset, kKeysetPassword, keys, error)) << error;

    const CliResult explained = runWithPipes(fakeStage().program(), {"dared-kp", "--explain-only-json", "{0}"},
        {"cat " + quoted(files.payload)});
    EXPECT_EQ(explained.status, 0) << explained.err;
    // The report is looked for on standard output, where the JSON form of the explain run puts it.
    EXPECT_THAT(explained.out, HasSubstr("\"ok\":true"));
}

// The signing key file of the F29x packages, through the real engine: refused like the other key files, and
// taken from a pipe.
TEST(CliFileOptions, SigningKeyFileOfAPackage)
{
    razcli::Workspace work("dared-cp");
    // A small valid image, 64 bytes of 0x44 from address 0x10001000, so that the signing key is
    // the only input that can be refused.
    const std::string image =
        razcli::hexFromPieces(work, "app.hex", {{0x10001000, std::vector<uint8_t>(64, 0x44)}});
    const std::string target = "--target=" + razcli::kChip + "-CPU1_JTAG";
    const std::string package = work.file("app.raz");
    const std::string over = work.file("over.pem");
    hextest::writeFile(over, std::string(boundedfile::kKeyFileBytes + 1, 'A'));
    boost::filesystem::create_directory(work.file("folder"));
    for (const std::string& path : {std::string("/dev/zero"), work.file("folder"), over})
    {
        SCOPED_TRACE(path);
        const CliResult result = work.run({target, "--sign-key-file=" + path, image, package});
        EXPECT_EQ(result.status, 1);
        // Only the end is compared, because the real engine's run may print other lines first; the
        // newline in front makes the error a line of its own.
        EXPECT_THAT(result.err, EndsWith("\nError: Unable to read signature key file.\n"));
        EXPECT_FALSE(boost::filesystem::exists(package));
    }
    // This run is started through bash and not through work.run, so the workspace's home and
    // temporary directories are passed explicitly. The check of the temporary directory at the end
    // depends on TMPDIR pointing there.
    const CliProcess::Environment environment{{"HOME", work.home.path().string()}, {"TMPDIR", work.temp.path().string()}};
    const CliResult piped = runWithPipes(realStage().program(), {"dared-cp", target, "--sign-key-file={0}", image, package},
        {"cat " + quoted(work.keyFile())}, environment);
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The refused runs above left no package, so its presence now comes from this run.
    EXPECT_TRUE(boost::filesystem::exists(package));
    EXPECT_TRUE(work.tempIsEmpty());
}

} // namespace cli_file_options_test_cases
