// dared as a new user runs it: the board's package built with tvx-cli from the XBL target simulator's fixture
// configuration in the user's tvx folder, read back (the printed image, tvx-cli extract and srec_cmp) equal
// to the checked-in xbl-board.raz, then programmed into the simulator through two tvx-cli processes. Then
// the same from the tree that `cmake --install` makes under a fresh prefix, with tvx-gdb reading the shipped
// example C28x configuration through the installed tvx-gdb-server on the simulator, and tvx-agent serving
// the manual from its installed share.
#include "ChildProcess.h"
#include "TwoCliSides.h"
#include "core/RazBuilder.h"
#include "image/ProgData.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

using namespace two_cli;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readWhole(const fs::path& path)
{
    std::ifstream file(path.string(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

boost::shared_ptr<ProgData> packageImage(const fs::path& package)
{
    boost::shared_ptr<ProgData> image;
    EXPECT_TRUE(RazBuilder::getProgDataFromRaz(package.string(), "", "", image) && image)
        << package << ": " << RazBuilder::mStaticErrorString;
    return image;
}

TEST(TwoCliDaredRun, DaredPackageOfTheFixtureConfigurationProgramsTheSimulator)
{
    TempHome home;
    const fs::path tvx = home.path() / "tvx";
    const fs::path tmpdir = home.path() / "tmp";
    fs::create_directories(tvx);
    fs::create_directories(tmpdir);
    fs::copy_file(kFixtures / "targets" / "targets_xbl.lua", tvx / "targets_xbl.lua");
    const fs::path errors = home.path() / "errors.txt";

    const fs::path board = home.path() / "board.raz";
    const SideResult built = runTool(home.path(), tmpdir,
        {"dared", "--target=XblBoard_serial", "--print-out-info", (kFixtures / "image.hex").string(), board.string()},
        errors);
    ASSERT_EQ(built.status, 0) << built.text() << readWhole(errors);
    EXPECT_TRUE(fs::is_empty(tmpdir));
    // The printed image names the package's segments, and not the unlock key of its target access.
    EXPECT_THAT(built.text(), HasSubstr("- Address: 0x80000 Length [lau]: 0xa00"));
    EXPECT_THAT(built.text(), HasSubstr("\"target_access\":\"<redacted>\""));
    EXPECT_THAT(built.text(), Not(HasSubstr("[16,33,50")));

    const auto ours = packageImage(board);
    const auto reference = packageImage(kFixtures / "xbl-board.raz");
    ASSERT_TRUE(ours && reference);
    EXPECT_EQ(ours->mSegments, reference->mSegments);

    const fs::path oursHex = home.path() / "board.hex";
    const fs::path referenceHex = home.path() / "reference.hex";
    ASSERT_EQ(runTool(home.path(), tmpdir, {"extract", board.string(), oursHex.string()}, errors).status, 0)
        << readWhole(errors);
    ASSERT_EQ(runTool(home.path(), tmpdir, {"extract", (kFixtures / "xbl-board.raz").string(), referenceHex.string()},
                  errors).status, 0)
        << readWhole(errors);
    ChildProcess compare({"/usr/bin/srec_cmp", oursHex.string(), "-intel", referenceHex.string(), "-intel"});
    ASSERT_TRUE(compare.started()) << compare.startError();
    const auto compared = compare.wait(Clock::now() + kRunLimit);
    ASSERT_TRUE(compared.has_value());
    EXPECT_TRUE(WIFEXITED(*compared) && WEXITSTATUS(*compared) == 0) << "srec_cmp finds the images different";

    PortReservation reservation;
    ASSERT_NE(reservation.port(), 0);
    const std::string port = std::to_string(reservation.port());
    CliSide device(home.path(), kFixtures / "xbl-target.raz", "socket:SERVER:" + port);
    ASSERT_TRUE(device.started());
    CliSide loader(home.path(), board, "socket:127.0.0.1:" + port);
    ASSERT_TRUE(loader.started());
    const SideResult loaderResult = loader.finish();
    const SideResult deviceResult = device.finish();
    expectCompletedPair(deviceResult, loaderResult);
    EXPECT_TRUE(fs::is_empty(tmpdir));
}

TEST(TwoCliInstalledTree, TheInstalledTreeProgramsDebugsAndServesTheManual)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's tree holds only its own programs";
#endif
    TempHome home;
    const fs::path prefix = home.path() / "prefix";
    const fs::path errors = home.path() / "errors.txt";
    {
        // Some hundred megabytes of programs and plug-ins: a deadline of its own.
        ChildProcess install({TVX_CMAKE_COMMAND, "--install", TVX_BUILD_DIR, "--prefix", prefix.string()},
                             errors.string());
        ASSERT_TRUE(install.started()) << install.startError();
        const auto deadline = Clock::now() + 900s;
        while (install.readLine(deadline))
        {
        }
        const auto status = install.wait(deadline);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readWhole(errors);
    }
    const fs::path bin = prefix / "bin";
    const fs::path tmpdir = home.path() / "tmp";
    fs::create_directories(tmpdir);

    const SideResult version = runTool(home.path(), tmpdir, {"--version"}, errors, bin / "tvx-cli");
    EXPECT_EQ(version.status, 0) << readWhole(errors);
    EXPECT_THAT(version.text(), HasSubstr("2.5.1"));

    // A package that dared builds from the user's target file: the reference package's image.
    fs::create_directories(home.path() / "tvx");
    fs::copy_file(kFixtures / "targets" / "targets_xbl.lua", home.path() / "tvx" / "targets_xbl.lua");
    const fs::path board = home.path() / "board.raz";
    const SideResult built = runTool(home.path(), tmpdir,
        {"dared", "--target=XblBoard_serial", (kFixtures / "image.hex").string(), board.string()}, errors,
        bin / "tvx-cli");
    ASSERT_EQ(built.status, 0) << built.text() << readWhole(errors);
    const auto ours = packageImage(board);
    const auto reference = packageImage(kFixtures / "xbl-board.raz");
    ASSERT_TRUE(ours && reference);
    EXPECT_EQ(ours->mSegments, reference->mSegments);

    // Programmed through two installed tvx-cli processes, the device end running the simulator's package.
    {
        PortReservation reservation;
        ASSERT_NE(reservation.port(), 0);
        const std::string port = std::to_string(reservation.port());
        CliSide device(home.path(), kFixtures / "xbl-target.raz", "socket:SERVER:" + port, {}, {}, {}, bin / "tvx-cli");
        ASSERT_TRUE(device.started());
        CliSide loader(home.path(), board, "socket:127.0.0.1:" + port, {}, {}, {}, bin / "tvx-cli");
        ASSERT_TRUE(loader.started());
        const SideResult loaderResult = loader.finish();
        const SideResult deviceResult = device.finish();
        expectCompletedPair(deviceResult, loaderResult);
    }

    // tvx-gdb starts the installed tvx-gdb-server on the simulator with the example C28x configuration, and
    // reads two 16-bit units that nothing has written.
    {
        PortReservation reservation;
        const fs::path ccsBase = home.path() / "ccs_base";
        fs::create_directories(ccsBase);
        const SideResult read = runTool(home.path(), tmpdir,
            {"script", "--json", "--server-cmd",
             "tvx-gdb-server --ccs-base-path=" + ccsBase.string() + " --single --server-port=" +
                 std::to_string(reservation.port()) + " 28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG sim",
             "-e", "gdb.emit(gdb.read_memory(0x8000, 2, 2))"},
            errors, bin / "tvx-gdb");
        EXPECT_EQ(read.status, 0) << read.text() << readWhole(errors);
        EXPECT_THAT(read.text(), HasSubstr("\"exit_code\":0,\"layer\":\"client\",\"result\":[65535,65535]"))
            << readWhole(errors);
    }

    // tvx-agent finds its corpus in the installed share.
    const fs::path requests = home.path() / "requests.txt";
    std::ofstream(requests.string())
        << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
           R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
           "\n"
        << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capabilities","arguments":{}}})" "\n";
    const SideResult agent = runTool(home.path(), tmpdir, {"mcp"}, errors, bin / "tvx-agent", requests);
    EXPECT_EQ(agent.status, 0) << agent.text() << readWhole(errors);
    EXPECT_THAT(agent.text(), HasSubstr("\"corpus_loaded\":true,\"corpus_dir\":\"" +
                                        (bin / "tvx-agent-share" / "reference" / "_corpus").string() + "\""));
}

} // namespace
