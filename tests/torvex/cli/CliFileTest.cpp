// extract and payload as processes, their outputs checked with srecord, python3's CRC-16 and g++. The
// packages are built here from a byte-addressed chip whose flash blocks the image fills exactly, so the
// extracted image is the one that went in.
#include "../../hex/HexTestSupport.h"
#include "CliProcess.h"
#include "core/RazBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace hextest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

namespace bfs = boost::filesystem;

// The secret package is saved under this passphrase and extracted with it; the failure cases give
// another one or none.
const char* const kPassphrase = "Kq4-package-pass";
// Shared by the payload cases that name a hex file but stop short of the four positional
// arguments. They exit with 1, while a call with no hex file at all has its own text and exits
// with 2.
const char* const kDecisionsText = "Error: Please specify hex file, input width, C file and output width.\n";

// Error output is folded into the returned text, so a tool that fails shows its own message in the
// assertion. The check is not fatal: a caller goes on after a failure and must cope with a file
// that was not made.
std::string shellRun(const std::string& command, int expectedStatus = 0)
{
    // Starts at a value that no expected status uses, so a status left unset cannot pass as
    // success.
    int status = -1;
    const std::string output = runCommand(command + " 2>&1", &status);
    EXPECT_EQ(status, expectedStatus) << command << "\n" << output;
    return output;
}

// Single quotes keep spaces and shell characters in the path literal; the path itself must not
// contain a single quote.
std::string quoted(const bfs::path& path)
{
    return "'" + path.string() + "'";
}

// The razspec value is JSON text inside a JSON string, hence its escaped quotes. It is appended
// with a leading comma before the outer braces are added, so it lands inside the global object;
// without it that object is just {"speed":4}.
std::string packageRecipe(bool protectedPackage)
{
    std::string global = R"("speed":4)";
    if (protectedPackage)
        global += R"(,"razspec":"{\"protection\":{\"iterations\":1,\"memory\":1024,\"parallelism\":1}}")";
    return R"({"global":{)" + global + R"(},"editor":{"view":1},"loaders":[{"loader":{"name":"fk"}}]})";
}

// The images and packages every test reads; made once.
struct Fixtures
{
    TemporaryDirectory dir;
    bfs::path image8;      // byte image in three runs of whole 16-byte blocks
    bfs::path image16;     // word image
    bfs::path oddImage;    // a run of three bytes
    bfs::path package;     // image8 without passphrase
    bfs::path secretPackage;

    // Order matters here: build() loads image8, so that file must be written before the first
    // package is built. Both packages carry the same image and differ in passphrase and recipe.
    Fixtures()
    {
        image8 = dir / "img.hex";
        // Range ends are exclusive, so the runs hold 64, 48 and 32 bytes, each a multiple of 16.
        // The repeated patterns are seven, seven and five bytes long, which does not divide 16, so
        // neighbouring blocks differ and a swapped or shifted block shows up in a comparison.
        shellRun("srec_cat -generate 0x0000 0x0040 -repeat-data 0x10 0x21 0x32 0x43 0x54 0x65 0x76 -generate 0x0100 0x0130 -repeat-string 'Torvex!' "
                 "-generate 0x8000 0x8020 -repeat-data 0xDE 0xAD 0xBE 0xEF 0x01 -o " + quoted(image8) + " -intel");
        image16 = dir / "words.hex";
        // 0x44 bytes make 34 whole 16-bit words. The pattern has nine bytes, so each value falls
        // now in the first and now in the second half of a word, and a byte order mistake cannot
        // hide.
        shellRun("srec_cat -generate 0x0000 0x0044 -repeat-data 0x80 0x91 0xA2 0xB3 0xC4 0xD5 0xE6 0xF7 0x08 -o " + quoted(image16) + " -intel");
        oddImage = dir / "odd.hex";
        // Addresses 0x10 to 0x12 only: three bytes cannot be split into 16-bit elements, which the
        // odd block case relies on.
        shellRun("srec_cat -generate 0x0010 0x0013 -constant 0x42 -o " + quoted(oddImage) + " -intel");
        package = build("img.raz", "", false);
        secretPackage = build("secret.raz", kPassphrase, true);
    }

    // Loads the image, extends it with recipe and chip, then saves; the key string given to extend
    // is handed on to save, so the calls must stay in this order. Failures are recorded with the
    // builder's message but the path is returned regardless.
    bfs::path build(const std::string& name, const std::string& passphrase, bool protectedPackage)
    {
        std::string chip = readFile(bfs::path(TVX_TEST_DATA_DIR) / "core" / "chip-two-banks.json");
        // Trailing newlines and spaces are cut before the text is handed on. The empty check must
        // come first, since back() on an empty string is undefined.
        while (!chip.empty() && (chip.back() == '\n' || chip.back() == ' '))
            chip.pop_back();
        RazBuilder builder;
        EXPECT_TRUE(builder.loadHex(image8, true, 1)) << builder.mErrorString;
        std::string banner;
        std::string key;
        EXPECT_TRUE(builder.extend("board", packageRecipe(protectedPackage), chip, banner, key)) << builder.mErrorString;
        const bfs::path path = dir / name;
        EXPECT_TRUE(builder.save(path, passphrase, key)) << builder.mErrorString;
        return path;
    }
};

// Built on the first call and kept until the process ends, so srecord runs only if some test needs
// the files. A failed expectation in the constructor is reported under whichever test asked first.
const Fixtures& fixtures()
{
    static Fixtures made;
    return made;
}

// One stage with the fake engine serves every run in this process, created on first use.
const CliStage& fakeStage()
{
    static CliStage stage(CliStage::Engine::Fake);
    return stage;
}

CliResult run(const std::vector<std::string>& arguments)
{
    return runCli(fakeStage().program(), arguments);
}

// srec_cmp compares data by address rather than text, so a different record length or record order
// in the written file is no difference. A mismatch gives a non-zero exit, which shellRun reports.
void expectSameImage(const bfs::path& expected, const bfs::path& written)
{
    shellRun("srec_cmp " + quoted(expected) + " -intel " + quoted(written) + " -intel");
}

// The elements of the ImageData array, one vector per record line.
std::vector<std::vector<unsigned>> arrayRecords(const std::string& source)
{
    // Lines before the array opening are skipped, and each later line except the closing one
    // becomes a record. The flag is never reset, so the closing line is expected to be the last of
    // the source.
    std::vector<std::vector<unsigned>> records;
    std::istringstream lines(source);
    std::string line;
    bool inArray = false;
    while (std::getline(lines, line))
    {
        if (line.find("ImageData[] = {") != std::string::npos)
        {
            inArray = true;
            continue;
        }
        if (!inArray || line == "};")
            continue;
        std::vector<unsigned> record;
        std::istringstream elements(line);
        std::string element;
        // stoul in base 16 accepts the 0x prefix and stops at the comma, so "0x1d," gives 29. Text
        // that does not begin with a hex number throws and fails the test.
        while (elements >> element)
            record.push_back(unsigned(std::stoul(element, nullptr, 16)));
        records.push_back(std::move(record));
    }
    return records;
}

// The generated source includes "includes.h", so a stub is written beside it that supplies
// uint16_t. Compiling without linking is enough, and -Werror turns any warning into a failure.
void expectCompiles(const bfs::path& source)
{
    const bfs::path dir = source.parent_path();
    writeFile(dir / "includes.h", "#include <stdint.h>\n");
    shellRun("g++ -std=c++17 -Wall -Werror -c -I " + quoted(dir) + " " + quoted(source) + " -o "
        + quoted(dir / "payload.o"));
}

struct FailureCase
{
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string err; // the whole error output, or its start when it ends in "..."
};

// Checks status, error text, empty standard output and the engine calls for one refused command
// line.
void expectFailure(const FailureCase& failure)
{
    SCOPED_TRACE(failure.name);
    const CliResult result = run(failure.arguments);
    EXPECT_EQ(result.status, failure.status);
    // A text ending in three dots is matched by its start: "Error: ..." accepts anything that
    // begins with "Error: ". The size check comes first so that size() - 3 cannot wrap around.
    if (failure.err.size() > 3 && failure.err.compare(failure.err.size() - 3, 3, "...") == 0)
        EXPECT_THAT(result.err, StartsWith(failure.err.substr(0, failure.err.size() - 3)));
    else
        EXPECT_EQ(result.err, failure.err);
    EXPECT_EQ(result.out, "");
    // Neither command asks anything of the engine.
    EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
}

} // namespace

TEST(CliExtract, WritesThePackagedImageAsIntelHex)
{
    TemporaryDirectory dir;
    // The output is named without an extension, and the comparison below expects the command to
    // have added .hex.
    const CliResult plain = run({"extract", fixtures().package.string(), (dir / "plain").string()});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
    expectSameImage(fixtures().image8, dir / "plain.hex");

    const CliResult secret = run({"extract", std::string("--passphrase=") + kPassphrase,
        fixtures().secretPackage.string(), (dir / "secret.hex").string()});
    EXPECT_EQ(secret.status, 0) << secret.err;
    expectSameImage(fixtures().image8, dir / "secret.hex");
}

// Every case runs in a fresh directory, so the listing afterwards shows exactly what the command
// wrote, stray files included.
TEST(CliExtract, OutputNames)
{
    struct NameCase
    {
        std::vector<std::string> out; // the optional output argument
        std::string written;          // file expected in the directory; empty: none
        int status;
        std::string err;
    };
    // With no output argument the name comes from the package, Image.RAZ giving Image.hex. A bare
    // name gains .hex, an upper-case extension is accepted and kept, and another extension is
    // refused with nothing written.
    const std::vector<NameCase> cases = {
        {{}, "Image.hex", 0, ""},
        {{"out"}, "out.hex", 0, ""},
        {{"out.HEX"}, "out.HEX", 0, ""},
        {{"out.txt"}, "", 2, "Error: Invalid hex file name.\n"},
    };
    for (const auto& name : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(name.out));
        TemporaryDirectory dir;
        // The copy has an upper-case extension, so each case also requires that .RAZ is accepted
        // as a package.
        bfs::copy_file(fixtures().package, dir / "Image.RAZ");
        std::vector<std::string> arguments{"extract", (dir / "Image.RAZ").string()};
        for (const auto& out : name.out)
            arguments.push_back((dir / out).string());
        const CliResult result = run(arguments);
        EXPECT_EQ(result.status, name.status);
        EXPECT_EQ(result.err, name.err);
        std::vector<std::string> files;
        for (const auto& entry : bfs::directory_iterator(dir.path()))
            files.push_back(entry.path().filename().string());
        // The directory iterator gives no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected{"Image.RAZ"};
        if (!name.written.empty())
            expected.push_back(name.written);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        if (!name.written.empty())
            expectSameImage(fixtures().image8, dir / name.written);
    }
}

TEST(CliExtract, AnExistingOutputIsOverwritten)
{
    TemporaryDirectory dir;
    const bfs::path out = dir / "out.hex";
    // Far longer than the hex text of a 144-byte image, so writing over the start without
    // truncating would leave a tail of x. Intel hex never contains that letter, which makes the
    // last check conclusive.
    writeFile(out, std::string(200000, 'x'));
    EXPECT_EQ(run({"extract", fixtures().package.string(), out.string()}).status, 0);
    expectSameImage(fixtures().image8, out);
    EXPECT_THAT(readFile(out), Not(HasSubstr("x")));
}

TEST(CliExtract, Failures)
{
    TemporaryDirectory dir;
    writeFile(dir / "x.bin", "not a package");
    const std::string package = readFile(fixtures().package);
    // Half of a real package: it begins correctly and then ends early, unlike the noise below,
    // which is wrong from the start.
    writeFile(dir / "truncated.raz", package.substr(0, package.size() / 2));
    std::string noise;
    // A fixed formula instead of a random source keeps the bytes the same on each run: 13, 151, 38
    // and so on, all between 0 and 250.
    for (int i = 0; i < 4096; ++i)
        noise.push_back(char((i * 7919 + 13) % 251));
    writeFile(dir / "random.raz", noise);
    // The package in this case is good, so the failure comes from opening the output; the message
    // must repeat this path in full.
    const std::string missingDir = (dir / "no-such-dir" / "out.hex").string();

    // x.bin exists, so its refusal is due to the name and not to a missing file. A bad name or
    // missing argument exits with 2, while a file that cannot be found, read or written exits with
    // 1.
    const std::vector<FailureCase> cases = {
        {"no package", {"extract"}, 2, "Error: Please specify raz file.\n"},
        {"missing", {"extract", (dir / "missing.raz").string()}, 1, "Error: File not found.\n"},
        {"not raz", {"extract", (dir / "x.bin").string()}, 2, "Error: Expecting raz file.\n"},
        {"wrong passphrase", {"extract", "--passphrase=Wq9-not-it", fixtures().secretPackage.string(),
            (dir / "wrong.hex").string()}, 1, "Error: Unable to decipher file. ..."},
        {"no passphrase", {"extract", fixtures().secretPackage.string(), (dir / "none.hex").string()}, 1,
            "Error: Unable to decipher file. ..."},
        {"directory missing", {"extract", fixtures().package.string(), missingDir}, 1,
            "Error: Unable to open " + missingDir + " for writing.\n"},
        {"truncated", {"extract", (dir / "truncated.raz").string()}, 1, "Error: ..."},
        {"random", {"extract", (dir / "random.raz").string()}, 1, "Error: ..."},
    };
    for (const auto& failure : cases)
        expectFailure(failure);

    // A refused package leaves no output, and the reader's text never repeats the passphrase.
    for (const char* name : {"x.hex", "wrong.hex", "none.hex", "truncated.hex", "random.hex"})
        EXPECT_FALSE(bfs::exists(dir / name)) << name;
    EXPECT_THAT(run({"extract", "--passphrase=Wq9-not-it", fixtures().secretPackage.string()}).err,
        Not(HasSubstr("Wq9-not-it")));
}

// Parses the generated array back into records and checks it against two independent sources: the
// data against a binary made by srec_cat, the checksums against Python.
TEST(CliPayload, ByteRecordsCarryTheImageAndTheirCrc)
{
    TemporaryDirectory dir;
    const bfs::path out = dir / "image.c";
    const CliResult result = run({"payload", fixtures().image8.string(), "8", out.string(), "8"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string source = readFile(out);
    EXPECT_THAT(source, HasSubstr("#include \"includes.h\"\n"));
    EXPECT_THAT(source, HasSubstr("const unsigned char ImageData[] = {\n"));
    expectCompiles(out);

    const bfs::path binary = dir / "image.bin";
    // In the binary file a byte's offset is its address, with the gaps filled, so the record
    // address can index the memory directly.
    shellRun("srec_cat " + quoted(fixtures().image8) + " -intel -o " + quoted(binary) + " -binary");
    const std::string memory = readFile(binary);

    const auto records = arrayRecords(source);
    ASSERT_GE(records.size(), 2u);
    // The closing record has length zero and no address or data. Its last two bytes are the CRC of
    // the two zero length bytes, started from 0xFFFF.
    EXPECT_EQ(records.back(), (std::vector<unsigned>{0x00, 0x00, 0x1D, 0x0F}));
    std::string oracle = "import binascii\n";
    size_t covered = 0;
    // Stops before the closing record, which has no address field and was checked above.
    for (size_t r = 0; r + 1 < records.size(); ++r)
    {
        const auto& record = records[r];
        // Two length bytes, four address bytes and two CRC bytes are the least a data record can
        // have; the fixed indexes below depend on it.
        ASSERT_GE(record.size(), 8u);
        // Both fields are stored high byte first. The length counts address and data but neither
        // itself nor the CRC: 32 data bytes give 0x00, 0x24, which is 36, in a record of 40
        // elements.
        const size_t length = record[0] << 8 | record[1];
        const size_t address = record[2] << 24 | record[3] << 16 | record[4] << 8 | record[5];
        ASSERT_EQ(length + 4, record.size()) << "record " << r;
        const size_t count = length - 4;
        ASSERT_LE(count, 32u);
        ASSERT_LE(address + count, memory.size());
        // The cast is needed because char may be signed: 0xDE would otherwise read as -34 and not
        // equal 222.
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(record[6 + i], uint8_t(memory[address + i])) << "record " << r << " byte " << i;
        covered += count;
        // Adds one Python line per record that prints the CRC of everything but the last two
        // elements, followed by the stored CRC.
        oracle += "print(binascii.crc_hqx(bytes([";
        for (size_t i = 0; i + 2 < record.size(); ++i)
            oracle += std::to_string(record[i]) + ",";
        oracle += "]), 0xFFFF), " + std::to_string(record[record.size() - 2] << 8 | record[record.size() - 1]) + ")\n";
    }
    // Sum of the three runs, 144 bytes, so a record left out is noticed even though all the others
    // match.
    EXPECT_EQ(covered, 0x40u + 0x30u + 0x20u);
    int status = -1;
    std::istringstream crcs(runPython(oracle, &status));
    ASSERT_EQ(status, 0);
    unsigned expected = 0;
    unsigned written = 0;
    size_t checked = 0;
    while (crcs >> expected >> written)
    {
        EXPECT_EQ(written, expected) << "record " << checked;
        ++checked;
    }
    // Without this count, a script that printed too few lines would pass unnoticed.
    EXPECT_EQ(checked, records.size() - 1);
}

TEST(CliPayload, ElementTypeFollowsTheOutputWidth)
{
    TemporaryDirectory dir;
    const bfs::path bytes = dir / "bytes.c";
    ASSERT_EQ(run({"payload", fixtures().image16.string(), "16", bytes.string(), "8"}).status, 0);
    EXPECT_THAT(readFile(bytes), HasSubstr("const unsigned char ImageData[] = {\n"));
    expectCompiles(bytes);

    const bfs::path words = dir / "words.c";
    ASSERT_EQ(run({"payload", fixtures().image16.string(), "16", words.string(), "16"}).status, 0);
    const std::string wordSource = readFile(words);
    EXPECT_THAT(wordSource, HasSubstr("const uint16_t ImageData[] = {\n"));
    // The same four closing bytes as in the byte array, now written as two words, and they must be
    // the last line of the array.
    EXPECT_THAT(wordSource, HasSubstr("\t0x0000, 0x1d0f\n};\n"));
    expectCompiles(words);

    // The switch is taken and changes nothing.
    const bfs::path withCrc = dir / "crc.c";
    ASSERT_EQ(run({"payload", "--append-crc", fixtures().image16.string(), "16", withCrc.string(), "16"}).status, 0);
    const std::string crcSource = readFile(withCrc);
    // The comparison starts at the first include, so any text before it may differ between the two
    // files.
    EXPECT_EQ(crcSource.substr(crcSource.find("#include")), wordSource.substr(wordSource.find("#include")));
}

TEST(CliPayload, OutputNames)
{
    TemporaryDirectory dir;
    EXPECT_EQ(run({"payload", fixtures().image8.string(), "8", (dir / "image").string(), "8"}).status, 0);
    EXPECT_TRUE(bfs::exists(dir / "image.c"));
    EXPECT_FALSE(bfs::exists(dir / "image"));

    // An existing output is overwritten.
    writeFile(dir / "old.C", std::string(100000, 'x'));
    EXPECT_EQ(run({"payload", fixtures().image8.string(), "8", (dir / "old.C").string(), "8"}).status, 0);
    // Equality with the earlier output shows that none of the old content is left and that the
    // text does not depend on the output name.
    EXPECT_EQ(readFile(dir / "old.C"), readFile(dir / "image.c"));

    expectFailure({"header name", {"payload", fixtures().image8.string(), "8", (dir / "image.h").string(), "8"}, 2,
        "Error: Invalid C file name.\n"});
    EXPECT_FALSE(bfs::exists(dir / "image.h"));
}

TEST(CliPayload, Failures)
{
    TemporaryDirectory dir;
    // The content is a valid Intel hex end record, so only the extension can be the reason for the
    // refusal.
    writeFile(dir / "x.txt", ":00000001FF\n");
    std::string noise;
    for (int i = 0; i < 4096; ++i)
        noise.push_back(char((i * 7919 + 13) % 251));
    writeFile(dir / "random.hex", noise);
    const std::string image = fixtures().image8.string();
    const std::string out = (dir / "out.c").string();

    // All cases with an output share one path, so the single check after the loop covers them all.
    // The width cases use the good image, which leaves the unit size as the only thing to refuse.
    const std::vector<FailureCase> cases = {
        {"no hex file", {"payload"}, 2, "Error: Please specify hex file.\n"},
        {"missing", {"payload", (dir / "missing.hex").string(), "8", out, "8"}, 1, "Error: File not found.\n"},
        {"not hex", {"payload", (dir / "x.txt").string(), "8", out, "8"}, 2, "Error: Expecting hex file.\n"},
        {"odd block as words", {"payload", fixtures().oddImage.string(), "8", out, "16"}, 1,
            "Error: Odd number of bytes not supported.\n"},
        {"4-bit input", {"payload", image, "4", out, "8"}, 1, "Error: Unsupported unit size.\n"},
        {"0-bit input", {"payload", image, "0", out, "8"}, 1, "Error: Unsupported unit size.\n"},
        {"32-bit input", {"payload", image, "32", out, "8"}, 1, "Error: Unsupported unit size.\n"},
        {"no out", {"payload", image}, 1, kDecisionsText},
        {"no in-width value past the file", {"payload", image, "8"}, 1, kDecisionsText},
        {"no out-width", {"payload", image, "8", out}, 1, kDecisionsText},
        {"random hex", {"payload", (dir / "random.hex").string(), "8", out, "8"}, 1, "Error: Unable to decode HEX. ..."},
    };
    for (const auto& failure : cases)
        expectFailure(failure);
    EXPECT_FALSE(bfs::exists(out));
}
