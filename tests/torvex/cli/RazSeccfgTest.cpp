// The security-configuration options, seccfg windows, verdicts and the report stream of the RAZ
// commands.
#include "../../hex/HexTestSupport.h"
#include "FakeEngineInProcess.h"
#include "RazTestOptions.h"
#include "torvex/cli/RazReport.h"
#include "torvex/cli/SeccfgOptions.h"
#include "torvex/cli/SeccfgWindows.h"
#include "torvex/cli/ToolOutput.h"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace {

using namespace cli;
using hextest::TemporaryDirectory;
namespace fs = boost::filesystem;
namespace po = boost::program_options;

// Gathers what readSeccfgOptions writes through its reference parameters. kind starts as None, so
// a test can see that a refused command line chose no profile.
struct SeccfgRead
{
    bool result = false;
    RazCommandState state;
    ProfileKind kind = ProfileKind::None;
    std::string path;
    std::string optionName;
};

// Starts from a fresh state on each call, so no message or exit status carries over from one table
// row to the next.
SeccfgRead readOptions(const std::vector<std::string>& arguments)
{
    SeccfgRead read;
    read.result = readSeccfgOptions(read.state, razOptions(arguments), read.kind, read.path, read.optionName);
    return read;
}

// A template file in the targets folder beside this test program, removed with the object.
class ProgramTemplate
{
public:
    // Takes the folder from the running program's own path through /proc, not from the working
    // directory. This has to match the place where resolveSeccfgTemplate looks.
    explicit ProgramTemplate(const std::string& fileName)
        : mPath(fs::read_symlink("/proc/self/exe").parent_path() / "targets" / fileName)
    {
        fs::create_directories(mPath.parent_path());
        hextest::writeFile(mPath, "return {}\n");
    }
    // Removes the file only. The targets folder stays, as it may hold other templates, such as the
    // second one alive in the same test.
    ~ProgramTemplate() { fs::remove(mPath); }
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

TEST(RazSeccfgOptions, SsuModeAndProfileChoice)
{
    TemporaryDirectory directory;
    hextest::writeFile(directory / "p.lua", "return {}\n");
    const std::string profile = (directory / "p.lua").string();

    struct Row
    {
        std::vector<std::string> arguments;
        bool result;
        int status;
        std::string message;
    };
    // Modes 0 and 4 lie just outside the range 1 to 3, and both come with a valid profile, so only
    // the mode can be at fault. In the first row nothing was asked for: the call succeeds and
    // leaves the status at its initial 1.
    const Row rows[] = {
        {{}, true, 1, ""},
        {{"--ssu-mode=0", "--seccfg=" + profile}, false, 2, "--ssu-mode must be 1, 2 or 3."},
        {{"--ssu-mode=4", "--seccfg=" + profile}, false, 2, "--ssu-mode must be 1, 2 or 3."},
        {{"--ssu-mode=2"}, false, 2, "--ssu-mode rebuilds a .lua profile; it requires --seccfg or --seccfg-template."},
        {{"--seccfg=" + profile, "--seccfg-template=x"}, false, 2,
            "Please specify only one of --seccfg or --seccfg-template."},
    };
    for (const Row& row : rows)
    {
        const SeccfgRead read = readOptions(row.arguments);
        EXPECT_EQ(read.result, row.result) << row.message;
        EXPECT_EQ(read.state.exitStatus, row.status) << row.message;
        EXPECT_EQ(read.state.message, row.message);
        // This holds for refused rows too, even where the named profile exists.
        EXPECT_EQ(read.kind, ProfileKind::None);
    }

    // The accepted case: the mode goes into the state, while the profile and the option that named
    // it come back through the parameters.
    const SeccfgRead withMode = readOptions({"--ssu-mode=3", "--seccfg=" + profile});
    EXPECT_TRUE(withMode.result);
    EXPECT_EQ(withMode.state.ssuModeOverride, 3);
    EXPECT_EQ(withMode.kind, ProfileKind::File);
    EXPECT_EQ(withMode.path, profile);
    EXPECT_EQ(withMode.optionName, "--seccfg");
}

TEST(RazSeccfgOptions, ProfileFileNames)
{
    TemporaryDirectory directory;
    // other.txt and other.txt.lua exist side by side at first, so the table can show that an
    // existing file wins over its .lua sibling.
    for (const char* name : {"sibling.lua", "UPPER.LUA", "other.txt", "other.txt.lua", "plain"})
        hextest::writeFile(directory / name, "return {}\n");
    const auto at = [&](const std::string& name) { return (directory / name).string(); };

    struct Row
    {
        std::string given;
        bool result;
        int status;
        std::string path;
        std::string message;
    };
    // The status separates two kinds of failure: a well-formed .lua name whose file is missing
    // gives 1, and a name that leads to no .lua profile gives 2. sibling has no extension and no
    // file of its own, so .lua is added; UPPER.LUA shows that case doesn't matter.
    const Row rows[] = {
        {at("sibling"), true, 1, at("sibling.lua"), ""},
        {at("UPPER.LUA"), true, 1, at("UPPER.LUA"), ""},
        {at("missing.lua"), false, 1, "", "Security-configuration profile not found: " + at("missing.lua") + "."},
        {at("missing"), false, 2, "", "--seccfg expects a .lua security-configuration profile."},
        {at("other.txt"), false, 2, "", "--seccfg expects a .lua security-configuration profile."},
        // An existing name with no extension is taken as it stands, and is no .lua profile.
        {at("plain"), false, 2, "", "--seccfg expects a .lua security-configuration profile."},
        {at("gone.txt"), false, 2, "", "--seccfg expects a .lua security-configuration profile."},
    };
    for (const Row& row : rows)
    {
        const SeccfgRead read = readOptions({"--seccfg=" + row.given});
        EXPECT_EQ(read.result, row.result) << row.given;
        EXPECT_EQ(read.state.exitStatus, row.status) << row.given;
        EXPECT_EQ(read.state.message, row.message) << row.given;
        // The path is compared only on success, so the empty paths in the refused rows are
        // placeholders and promise nothing.
        if (row.result)
        {
            EXPECT_EQ(read.path, row.path);
            EXPECT_EQ(read.kind, ProfileKind::File);
        }
    }

    // A missing name with another extension whose ".lua" sibling exists uses the sibling.
    fs::remove(directory / "other.txt");
    const SeccfgRead sibling = readOptions({"--seccfg=" + at("other.txt")});
    EXPECT_TRUE(sibling.result) << sibling.state.message;
    EXPECT_EQ(sibling.path, at("other.txt.lua"));
}

TEST(RazSeccfgOptions, TemplatesComeOnlyFromTheProgramsTargetsFolder)
{
    // The process id keeps test programs that run at the same time from writing or removing each
    // other's templates in the shared folder.
    const std::string stem = "tvx-template-" + std::to_string(::getpid());
    ProgramTemplate lower(stem + ".lua");
    ProgramTemplate upper(stem + "-u.LUA");

    const SeccfgRead bare = readOptions({"--seccfg-template=" + stem});
    EXPECT_TRUE(bare.result) << bare.state.message;
    EXPECT_EQ(bare.kind, ProfileKind::Template);
    EXPECT_EQ(bare.optionName, "--seccfg-template");
    EXPECT_EQ(bare.path, lower.path().string());

    RazCommandState state;
    std::string path;
    // An extension already present is accepted in upper case and kept as given, without a second
    // .lua being added.
    EXPECT_TRUE(resolveSeccfgTemplate(state, "--seccfg-template", stem + "-u.LUA", path)) << state.message;
    EXPECT_EQ(path, upper.path().string());

    // A parent step, an absolute path and a subfolder all contain a separator. The name .. has
    // none, so a check for slashes alone would let it through.
    for (const std::string& name : {std::string("../") + stem, "/etc/" + stem, "sub/" + stem, std::string("..")})
    {
        RazCommandState refused;
        EXPECT_FALSE(resolveSeccfgTemplate(refused, "--seccfg-template", name, path)) << name;
        EXPECT_EQ(refused.message, "--seccfg-template takes a bare template name, not a path.") << name;
        EXPECT_EQ(refused.exitStatus, 2);
    }

    // A file of that name in the working directory is not looked at.
    TemporaryDirectory directory;
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process. It is put back right after the call,
    // before the temporary directory is removed and before later tests run.
    fs::current_path(directory.path());
    hextest::writeFile(directory / "local-only.lua", "return {}\n");
    RazCommandState missing;
    // The extension is added before the search, so the message names local-only.lua. Unlike a
    // missing --seccfg file, a missing template gives status 2.
    EXPECT_FALSE(resolveSeccfgTemplate(missing, "--seccfg-template", "local-only", path));
    fs::current_path(previous);
    EXPECT_EQ(missing.message, "Template not found in the targets folder: local-only.lua.");
    EXPECT_EQ(missing.exitStatus, 2);
}

TEST(RazSeccfgOptions, PositionalsOfAProfileBuiltAlone)
{
    struct Row
    {
        std::vector<std::string> arguments;
        std::string in;
        std::string out;
    };
    TemporaryDirectory directory;
    const fs::path previous = fs::current_path();
    fs::current_path(directory.path());
    // Read back after the change and not taken from directory, since the system may report the
    // same place under another spelling when a link is part of the path.
    const std::string here = fs::current_path().string();
    // A single .raz argument, in any case, is the output and not the input. With no arguments the
    // output takes the profile's base name but goes to the working directory, not to /somewhere.
    const Row rows[] = {
        {{"pkg.RAZ"}, "", "pkg.RAZ"},
        {{"app.hex"}, "app.hex", ""},
        {{"app.hex", "o.raz"}, "app.hex", "o.raz"},
        {{}, "", here + "/profile.raz"},
    };
    for (const Row& row : rows)
    {
        po::variables_map options = razOptions(row.arguments);
        RazCommandState state;
        // Edits the parsed options in place, so a misplaced argument has to leave in as well as
        // appear in out.
        adjustProfilePositionals(state, options, "/somewhere/profile.lua");
        // The count comes first because as() throws on an option that isn't there.
        EXPECT_EQ(options.count("in") ? options["in"].as<std::string>() : "", row.in);
        EXPECT_EQ(options.count("out") ? options["out"].as<std::string>() : "", row.out);
    }
    fs::current_path(previous);
}

TEST(RazSeccfgWindows, BlocksOfTheCpChip)
{
    FakeEngineInProcess fake;
    // Each entry is name=address:size. The blocks follow one another: 1000+2048 is 3048, and
    // 3048+2048 is 5096.
    const std::string cpu12 = "X-CP/CPU1_SECCFG=1000:2048,X-CP/CPU2_SECCFG=3048:2048";
    fake.set("TVX_FAKE_DOMAINS", cpu12 + ",X-CP/CPU3_SECCFG=5096:2048");
    RazCommandState state;
    SeccfgWindows windows;
    ASSERT_TRUE(resolveSeccfgWindows(state, fake.engine(), "X", windows)) << state.message;
    EXPECT_EQ(windows.cpuNames, (std::vector<std::string>{"CPU1", "CPU2", "CPU3"}));
    EXPECT_EQ(windows.addresses, (std::vector<uint32_t>{1000, 3048, 5096}));
    EXPECT_EQ(windows.blockSize, 2048u);

    // A missing third CPU is no error. windows still holds three entries from the call before, so
    // getting two back shows that the lists are replaced and not extended.
    fake.set("TVX_FAKE_DOMAINS", cpu12);
    ASSERT_TRUE(resolveSeccfgWindows(state, fake.engine(), "X", windows));
    EXPECT_EQ(windows.cpuNames, (std::vector<std::string>{"CPU1", "CPU2"}));

    // CPU2, unlike CPU3, is required, even though CPU3 is present here. The message joins the
    // block's name with the engine's last error.
    fake.set("TVX_FAKE_DOMAINS", "X-CP/CPU1_SECCFG=1000:2048,X-CP/CPU3_SECCFG=5096:2048");
    fake.set("TVX_FAKE_LAST_ERROR", "No flash sectors found for CPU2_SECCFG");
    EXPECT_FALSE(resolveSeccfgWindows(state, fake.engine(), "X", windows));
    EXPECT_EQ(state.message, "Unable to resolve the CPU2_SECCFG flash address: No flash sectors found for CPU2_SECCFG");
    EXPECT_EQ(state.exitStatus, 1);

    // There is a single blockSize for all CPUs, so 4096 beside 2048 can't be represented and is
    // refused.
    fake.set("TVX_FAKE_DOMAINS", cpu12 + ",X-CP/CPU3_SECCFG=5096:4096");
    EXPECT_FALSE(resolveSeccfgWindows(state, fake.engine(), "X", windows));
    EXPECT_EQ(state.message, "The target description gives the per-CPU seccfg blocks differing sizes.");
}

TEST(RazSeccfgWindows, Verdicts)
{
    struct Row
    {
        bool valid;
        bool refused;
        int severe;
        bool allow;
        bool result;
        int status;
        std::string start;
    };
    // allow only lifts the findings counted in severe: two of them pass with it, and one without
    // it gives status 3. A refused or invalid configuration fails with status 1 even when allow is
    // set.
    const Row rows[] = {
        {true, false, 0, false, true, 1, ""},
        {true, false, 2, true, true, 1, ""},
        {false, true, 2, true, false, 1, "Security configuration leaves no way to reflash"},
        {false, false, 0, true, false, 1, "Security configuration fails validation"},
        {true, false, 1, false, false, 3, "Security configuration has IRRECOVERABLE/LOCKOUT findings"},
    };
    for (const Row& row : rows)
    {
        RazCommandState state;
        state.exitStatus = 7;
        EXPECT_EQ(seccfgVerdict(state, row.valid, row.refused, row.severe, row.allow), row.result);
        EXPECT_EQ(state.message.rfind(row.start, 0), 0u) << state.message;
        // The preset 7 has to survive a success, so the verdict writes the status only when it
        // fails. The status column is therefore not used for accepted rows.
        EXPECT_EQ(state.exitStatus, row.result ? 7 : row.status);
    }
}

// tvx-cli's output with --explain-only-json anywhere: the report alone on the original standard output.
TEST(RazReport, ExplainOnlyReportIsTheOnlyLineOnStandardOutput)
{
    TemporaryDirectory directory;
    const std::string outPath = (directory / "out").string();
    const std::string errPath = (directory / "err").string();
    // Runs in a child because descriptors 1 and 2 are replaced for good, which would swallow the
    // test program's own output.
    const int status = hextest::inChild([&](std::string&) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // argv needs writable char pointers, so the words live in std::string objects that must
        // outlast it. The option is not in first place, as it has to be found anywhere.
        std::string words[] = {"tvx-cli", "dared-cp", "--target=29H85x-CPU1_JTAG", "--explain-only-json", "x.lua"};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data()};
        // Must come after the two dup2 calls and before any output: it keeps the standard output
        // it finds for the report and sends the rest to standard error.
        reserveToolOutput(5, argv);
        std::cout << "a stray line" << std::endl;
        toolOutput() << "a line of the tool" << std::endl;
        rapidjson::Document report(rapidjson::kObjectType);
        report.AddMember("producer", "tvx-cli 2.5.1-1", report.GetAllocator());
        // The line break and quotes must be escaped in the output. Written raw, the break would
        // split the report over two lines and fail the newline count below.
        report.AddMember("text", "line\nbreak \"quoted\"", report.GetAllocator());
        RazCommandState state;
        printReportJson(state, report);
        std::cerr << "an error line" << std::endl;
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string out = hextest::readFile(outPath);
    const std::string err = hextest::readFile(errPath);
    // The one newline allowed is the one that ends the report, so a stray line on this stream
    // would raise the count.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(err.find("a stray line"), std::string::npos);
    EXPECT_NE(err.find("a line of the tool"), std::string::npos);
    EXPECT_NE(err.find("an error line"), std::string::npos);
    int pythonStatus = -1;
    // An independent parser checks the result. json.loads rejects extra text around the value, and
    // a count of 1 shows that the escaped line break decodes to a real one.
    const std::string parsed = hextest::runCommand(
        "python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); print(d[\"text\"].count(chr(10)), d[\"producer\"])' < "
            + outPath,
        &pythonStatus);
    EXPECT_EQ(pythonStatus, 0);
    EXPECT_EQ(parsed, "1 tvx-cli 2.5.1-1\n");
}

} // namespace
