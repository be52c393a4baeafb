// Configuration-data setters, the debug options, the output name of a package and the temporary image
// files of the RAZ commands, against the scriptable fake engine loaded into this process.
#include "../../hex/HexTestSupport.h"
#include "FakeEngineInProcess.h"
#include "PrivateTmpdir.h"
#include "RazTestOptions.h"
#include "hex/SynchronizedRazIo.h"
#include "image/ElfData.h"
#include "image/ProgData.h"
#include "torvex/cli/RazOutput.h"
#include "torvex/cli/TempImageFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace cli;
using hextest::TemporaryDirectory;
namespace fs = boost::filesystem;
namespace po = boost::program_options;

// Writes without whitespace and in member order, so comparisons on this text check the order of
// the members as well as their values.
std::string compact(const rapidjson::Value& value)
{
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    return text.GetString();
}

// Five bytes at 0x10000000. The Intel HEX text expected in ImagesAreWrittenToNewPrivateFiles is
// worked out from this address and these bytes, so change both together.
ProgData smallImage()
{
    ProgData image(true, 1);
    image.addSegment(0x10000000, std::vector<uint8_t>{1, 2, 3, 4, 5});
    return image;
}

TEST(RazOutput, SettersReplaceAMemberAtTheEnd)
{
    rapidjson::Document data;
    data.Parse(R"({"a":1,"debugopts":"old","b":2,"c":3})");
    RazCommandState state;
    // The old member is taken out and the new one appended: with debugopts gone, c moves into its
    // slot, giving a, c, b, and then debugopts follows at the end.
    setJsonString(state, "debugopts", "new", data);
    EXPECT_EQ(compact(data), R"({"a":1,"c":3,"b":2,"debugopts":"new"})");
    setJsonBool(state, "flag", true, data);
    // By now flag is the last member, so taking out a moves flag to the front before a is appended
    // again. Swapping these calls changes the expected order.
    setJsonIntArray(state, "a", {-1, 0, 2147483647}, data);
    // The empty row has to survive as [], because dropping it would shift the rows after it.
    setJsonBoolRows(state, "rows", {{true, false}, {}, {false}}, data);
    // Removing a member puts the last one in its place.
    EXPECT_EQ(compact(data),
        R"({"flag":true,"c":3,"b":2,"debugopts":"new","a":[-1,0,2147483647],"rows":[[true,false],[],[false]]})");

    std::string text;
    // The two print members come from the command line, while allow-irreversible comes from the
    // bool argument alone. The second call reuses text, so it also shows that earlier contents are
    // replaced and not extended.
    buildDebugOptions(state, razOptions({}), true, text);
    EXPECT_EQ(text, R"({"print-seccfg-info":false,"print-cert-info":false,"allow-irreversible":true})");
    buildDebugOptions(state, razOptions({"--print-cert-info", "--print-seccfg-info"}), false, text);
    EXPECT_EQ(text, R"({"print-seccfg-info":true,"print-cert-info":true,"allow-irreversible":false})");
}

TEST(RazOutput, OutputNames)
{
    FakeEngineInProcess fake;
    fake.set("TVX_FAKE_SAVE", "0");
    struct Row
    {
        std::vector<std::string> arguments;
        bool result;
        std::string saved;
    };
    // An extension of raz in any case is kept, a missing one is added, and any other is refused.
    // The dot in dir.d belongs to the folder and doesn't count as an extension. With no output
    // argument the name comes from the input, its extension replaced: dir.d/app.out gives
    // dir.d/app.raz.
    const Row rows[] = {
        {{"app.hex", "x.RAZ"}, true, "x.RAZ"},
        {{"app.hex", "dir.d/x"}, true, "dir.d/x.raz"},
        {{"app.hex", "x.hex"}, false, ""},
        {{"dir.d/app.out"}, true, "dir.d/app.raz"},
        {{"app.hex", "--passphrase=pw"}, true, "app.raz"},
    };
    for (const Row& row : rows)
    {
        // The whole call list is compared below, so calls from the previous row must be gone.
        fake.clearLog();
        RazCommandState state;
        std::ostringstream info;
        EXPECT_EQ(writeRazOutput(state, fake.engine(), razOptions(row.arguments), info), row.result);
        if (row.result)
        {
            // The fake logs a space between name and passphrase even when there is no passphrase,
            // so the expected line then ends in a space.
            const std::string passphrase = row.arguments.back() == "--passphrase=pw" ? "pw" : "";
            EXPECT_EQ(fake.calls(), std::vector<std::string>{"saveAsRaz " + row.saved + " " + passphrase});
            EXPECT_EQ(info.str(), "");
            continue;
        }
        // A bad name is a usage error: status 2, and the engine is never called.
        EXPECT_EQ(state.message, "Invalid raz file name.");
        EXPECT_EQ(state.exitStatus, 2);
        EXPECT_TRUE(fake.calls().empty());
    }

    // An engine failure is told apart from a bad name by status 1, and its message is the engine's
    // own last error.
    fake.set("TVX_FAKE_SAVE", "-1");
    fake.set("TVX_FAKE_LAST_ERROR", "No active configuration exists.");
    RazCommandState state;
    EXPECT_FALSE(writeRazOutput(state, fake.engine(), razOptions({"app.hex"})));
    EXPECT_EQ(state.message, "No active configuration exists.");
    EXPECT_EQ(state.exitStatus, 1);
}

TEST(RazOutput, PrintOutInfoFailsOnAPackageThatDoesNotReadBack)
{
    FakeEngineInProcess fake;
    TemporaryDirectory directory;
    hextest::writeFile(directory / "garbage.bin", "not a package");
    fake.set("TVX_FAKE_SAVE", "0");
    // The fake puts this file at the output path when asked to save. Saving therefore succeeds and
    // only the reading back can fail.
    fake.set("TVX_FAKE_SAVE_COPY", (directory / "garbage.bin").string());
    RazCommandState state;
    std::ostringstream info;
    const std::string out = (directory / "x.raz").string();
    EXPECT_FALSE(writeRazOutput(state, fake.engine(), razOptions({"app.hex", out, "--print-out-info"}), info));
    // The failure is reported, yet the file already saved stays where it is, and nothing reaches
    // the info stream.
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(state.message.empty());
    EXPECT_EQ(state.exitStatus, 1);
    EXPECT_EQ(info.str(), "");
}

// The written package read back and printed as the image prints itself in full, loader stages first, with
// the values of the notes' secret members replaced.
TEST(RazOutput, PrintOutInfoShowsTheImageWithoutItsSecrets)
{
    TemporaryDirectory directory;
    ProgData kernel(true, 1);
    kernel.addSegment(0x20000000, std::vector<uint8_t>{1, 2, 3, 4});
    kernel.addNote(std::string(R"({"loader":{"id":"Kernel","pass_phrase":"stage-phrase"}})"));
    ProgData image(true, 1);
    image.addSegment(0x80000, std::vector<uint8_t>{5, 6, 7, 8});
    // The secrets sit at different depths and have different types: an array of numbers, a whole
    // object under target_access, and a string one level further down. Each is replaced as one
    // value, while com_if stays readable.
    image.addNote(std::string(R"({"global":{"com_if":"serial","keys":[4660,22136],)"
                              R"("target_access":{"module":"M","params":{"key":[9,8]}},"nested":{"debug_password":"0123"}}})"));
    // The space after the colon is missing from the text expected below, since notes are printed
    // from parsed JSON and not copied through.
    image.addNote(std::string(R"({"target_name": "Board_serial"})"));
    image.addLoader(kernel);
    std::ostringstream elf(std::ios::binary);
    std::string error;
    ASSERT_TRUE(ElfData::saveImage(image, elf, true, error)) << error;
    const fs::path written = directory / "written.raz";
    SynchronizedRazIo container(written);
    SynchronizedRazIo::IoError_t code = SynchronizedRazIo::IoOk;
    // The ELF text is wrapped in a real container, so the read-back path under test has a valid
    // package to open.
    ASSERT_TRUE(container.write(elf.str(), "", "", 10000, &code)) << container.lastError;

    FakeEngineInProcess fake;
    fake.set("TVX_FAKE_SAVE", "0");
    fake.set("TVX_FAKE_SAVE_COPY", written.string());
    RazCommandState state;
    std::ostringstream info;
    ASSERT_TRUE(writeRazOutput(state, fake.engine(), razOptions({"app.hex", (directory / "x.raz").string(),
        "--print-out-info"}), info)) << state.message;
    const std::string shown = info.str();
    const std::size_t kernelMap = shown.find("- Address: 0x20000000 Length [lau]: 0x4");
    const std::size_t kernelNote = shown.find(R"(Note: {"loader":{"id":"Kernel","pass_phrase":"<redacted>"}})");
    const std::size_t imageMap = shown.find("- Address: 0x80000 Length [lau]: 0x4");
    const std::size_t global = shown.find(R"(Note: {"global":{"com_if":"serial","keys":"<redacted>",)"
                                          R"("target_access":"<redacted>","nested":{"debug_password":"<redacted>"}}})");
    const std::size_t name = shown.find(R"(Note: {"target_name":"Board_serial"})");
    // A text that isn't found gives npos, the largest size_t. As every position must be below the
    // next and the last must not be npos, this one chain proves that all five were found, in this
    // order.
    EXPECT_TRUE(kernelMap < kernelNote && kernelNote < imageMap && imageMap < global && global < name &&
                name != std::string::npos)
        << shown;
    // The closing quote after 0123 ties the search to the end of a JSON string, so the same digits
    // elsewhere in the text don't count as a leak.
    for (const char* secret : {"stage-phrase", "4660", "22136", "[9,8]", "0123\""})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
}

TEST(RazTempFiles, NamesAreRandomAndRemovalNeverFails)
{
    PrivateTmpdir tmpdir;
    const std::string first = makeTempFilePath("temp", ".hex");
    const std::string second = makeTempFilePath("temp", ".hex");
    EXPECT_NE(first, second);
    // The directory is pasted into a pattern, so its special characters need a backslash first:
    // a.b becomes a\.b. Otherwise a dot in the path would match any character.
    const std::regex model(std::regex_replace(tmpdir.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")
        + R"(/temp-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\.hex)");
    EXPECT_TRUE(std::regex_match(first, model)) << first;

    std::string nothing = first;
    // Removal clears the path it is given, so a later call sees an empty path, which must be
    // accepted without an exception as well.
    removeTempFile(nothing);
    EXPECT_TRUE(nothing.empty());
    std::string empty;
    removeTempFile(empty);

    // The temporary directory is looked up on each call, so changing TMPDIR here is enough to make
    // the next call throw.
    setenv("TMPDIR", (tmpdir.path() / "missing").c_str(), 1);
    EXPECT_THROW(makeTempFilePath("temp", ".hex"), std::exception);
}

TEST(RazTempFiles, ImagesAreWrittenToNewPrivateFiles)
{
    FakeEngineInProcess fake;
    fake.set("TVX_FAKE_OPEN", "0");
    PrivateTmpdir tmpdir;
    {
        TemporaryFile image("temp", ".hex");
        RazCommandState state;
        // The path is passed by reference and may be changed by the call, so the checks below read
        // image.path afterwards.
        ASSERT_TRUE(openImageAsHex(state, fake.engine(), smallImage(), image.path)) << state.message;
        struct stat info{};
        // lstat doesn't follow links, so the mode checked belongs to the directory entry itself.
        ASSERT_EQ(::lstat(image.path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The first record carries the upper address half 0x1000: 02+04+10 is 0x16, and 0x100-0x16
        // gives the checksum EA. The data record sums to 05+01+02+03+04+05 = 0x14, giving EC. The
        // last record ends the file.
        EXPECT_EQ(hextest::readFile(image.path), ":020000041000EA\n:050000000102030405EC\n:00000001FF\n");
        EXPECT_EQ(fake.calls(), std::vector<std::string>{"openFile " + image.path + " "});
    }
    // TemporaryFile removes its file when the block above ends, so this check only works outside
    // that block.
    EXPECT_TRUE(tmpdir.empty());

    // A taken name gives way to a new one; a link planted under the name is neither followed nor removed.
    const fs::path victim = tmpdir.path() / "victim";
    hextest::writeFile(victim, "keep");
    std::string taken = (tmpdir.path() / "temp-0000-0000-0000-0000.hex").string();
    fs::create_symlink(victim, taken);
    // Keeps the old name, because the call below overwrites taken with the name it really used.
    const std::string planted = taken;
    fake.clearLog();
    RazCommandState state;
    ASSERT_TRUE(openImageAsHex(state, fake.engine(), smallImage(), taken)) << state.message;
    EXPECT_NE(taken, planted);
    EXPECT_EQ(hextest::readFile(victim), "keep");
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"openFile " + taken + " "});
    removeTempFile(taken);
    // Removing a symbolic link leaves its target alone, so victim needs its own removal. Both must
    // go for the directory to be empty at the end of the test.
    fs::remove(planted);
    fs::remove(victim);

    // A file that cannot be created fails at once, before the engine is asked.
    fake.clearLog();
    std::string unwritable = (tmpdir.path() / "no-such-dir" / "temp.hex").string();
    RazCommandState failed;
    // A value that no outcome here uses, so the 1 checked below must have been set by the failing
    // call.
    failed.exitStatus = 5;
    EXPECT_FALSE(openImageAsHex(failed, fake.engine(), smallImage(), unwritable));
    // rfind with position 0 tests only for a prefix. The system's error text after the colon is
    // left open.
    EXPECT_EQ(failed.message.rfind("Unable to create the temporary file " + unwritable + ": ", 0), 0u) << failed.message;
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(tmpdir.empty());
}

TEST(RazTempFiles, AFailedWriteIsReportedAndTheFileRemoved)
{
    PrivateTmpdir tmpdir;
    std::string reported;
    // A file-size limit makes the write fail part-way, as a full disk would.
    const int status = hextest::inChild(
        [&](std::string& report) {
            // By default SIGXFSZ ends the process. Once it is ignored, a write beyond the limit
            // returns an error that the code can report.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{16, 16};
            // The limit applies to the whole process and a lowered hard limit can't normally be
            // raised again, so it is set only in the child. Of the 1000 bytes, at most 16 fit.
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string path = makeTempFilePath("temp", ".hex");
            std::string error;
            const bool written = writeNewPrivateFile(path, std::string(1000, 'x'), error);
            report = error.rfind("Unable to write the temporary file " + path + ": ", 0) == 0 ? "reported" : error;
            // Turned round on purpose: a failed write is the expected result and becomes status 0.
            return written ? 1 : 0;
        },
        &reported);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reported, "reported");
    // Parent and child use the same directory, so a partial file left by the child would show up
    // here.
    EXPECT_TRUE(tmpdir.empty());
}

TEST(RazTempFiles, NothingIsLeftAfterFailureOrException)
{
    FakeEngineInProcess fake;
    PrivateTmpdir tmpdir;
    fake.set("TVX_FAKE_OPEN", "-1");
    fake.set("TVX_FAKE_LAST_ERROR", "File not found.");
    {
        TemporaryFile image("temp", ".hex");
        RazCommandState state;
        EXPECT_FALSE(openImageAsHex(state, fake.engine(), smallImage(), image.path));
        EXPECT_EQ(state.message, "File not found.");
        // The engine's refusal doesn't delete the image. It stays until the TemporaryFile goes out
        // of scope, which the next check relies on.
        EXPECT_FALSE(tmpdir.empty());
    }
    EXPECT_TRUE(tmpdir.empty());

    // Opening has to succeed this time, so that the file exists when the exception unwinds the
    // block and the destructor must remove it.
    fake.set("TVX_FAKE_OPEN", "0");
    EXPECT_THROW(
        {
            TemporaryFile image("temp", ".hex");
            RazCommandState state;
            openImageAsHex(state, fake.engine(), smallImage(), image.path);
            throw std::runtime_error("the command ends early");
        },
        std::runtime_error);
    EXPECT_TRUE(tmpdir.empty());
}

} // namespace
