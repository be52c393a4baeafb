// dared as a new user runs it: the board's package built with tvx-cli from the XBL target simulator's fixture
// configuration in the user's tvx folder, read back (the printed image, tvx-cli extract and srec_cmp) equal
// to the checked-in xbl-board.raz, then programmed into the simulator through two tvx-cli processes.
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

// A tvx-cli run to its end (or the watchdog), standard error in `errorFile`; its output lines and exit status.
SideResult runTool(const fs::path& home, const fs::path& tmpdir, const std::vector<std::string>& arguments,
                   const fs::path& errorFile)
{
    std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home.string(), "TMPDIR=" + tmpdir.string(), kCli.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess tool(argv, errorFile.string());
    SideResult result;
    if (!tool.started())
        return result;
    const auto deadline = Clock::now() + kRunLimit;
    while (tool.readLine(deadline))
    {
    }
    const auto status = tool.wait(deadline);
    result.lines = tool.lines();
    if (status && WIFEXITED(*status))
        result.status = WEXITSTATUS(*status);
    return result;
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

} // namespace
