// libtvx end to end: the real tvx-cli of bin/, its engine and plug-ins program a passphrase package into
// the XBL target simulator, run by a second tvx-cli on the device end of a loopback TCP port. The library
// sits in a directory beside bin/, as in an installation, and tvx.config names "$/../bin".
#include "../../programming_run/TwoCliSides.h"
#include "LibtvxTestSupport.h"

#include <filesystem>
#include <gmock/gmock.h>

namespace
{

using namespace libtvx_test;
using two_cli::CliSide;
using two_cli::kFixtures;
using two_cli::SideResult;
using two_cli::TempHome;

class LibraryBesideBin
{
public:
    LibraryBesideBin() : mDirectory(makeScratchDirectory("libtvx-lib-", TVX_BUILD_DIR))
    {
        writeFile(mDirectory + "/tvx.config", "\"$/../bin\"\n");
        mTvx.emplace(mDirectory);
    }
    ~LibraryBesideBin()
    {
        mTvx.reset();
        std::filesystem::remove_all(mDirectory);
    }
    LoadedLibtvx& tvx() { return *mTvx; }

private:
    std::string mDirectory;
    std::optional<LoadedLibtvx> mTvx;
};

TEST(LibtvxEndToEnd, PassphrasePackageProgramsTheSimulator)
{
    TempHome home;
    const std::string passphrase = "board passphrase";
    ASSERT_NO_FATAL_FAILURE(two_cli::buildProtectedPackages(home.path(), passphrase));
    PortReservation reservation;
    ASSERT_NE(reservation.port(), 0);
    const std::string port = std::to_string(reservation.port());
    CliSide device(home.path(), kFixtures / "xbl-target.raz", "socket:SERVER:" + port);
    ASSERT_TRUE(device.started());

    LibraryBesideBin library;
    LoadedLibtvx& tvx = library.tvx();
    ASSERT_EQ(tvx.initialize(), 0) << errorDescription(tvx, 1);
    const ScopedEnvironment environment({{"HOME", home.path().string()}});
    // The loader's connect retries until the device end listens.
    const std::string package = (home.path() / "xbl-board.raz").string();
    EXPECT_EQ(tvx.program(package.c_str(), passphrase.c_str(), nullptr, ("socket:127.0.0.1:" + port).c_str(), 1), 0)
        << errorDescription(tvx, 1);
    const Status status = statusOf(tvx);
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.progress, 1.0);
    EXPECT_EQ(status.text, "Done");
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(tvx.close(), 0);

    const SideResult deviceResult = device.finish();
    EXPECT_EQ(deviceResult.status, 0) << deviceResult.text();
    ASSERT_FALSE(deviceResult.lines.empty());
    EXPECT_EQ(deviceResult.lines.back(), "$Done$ @1@") << deviceResult.text();
}

TEST(LibtvxEndToEnd, WrongPassphraseFailsWithTheEnginesText)
{
    TempHome home;
    ASSERT_NO_FATAL_FAILURE(two_cli::buildProtectedPackages(home.path(), "board passphrase"));
    LibraryBesideBin library;
    LoadedLibtvx& tvx = library.tvx();
    ASSERT_EQ(tvx.initialize(), 0) << errorDescription(tvx, 1);
    const ScopedEnvironment environment({{"HOME", home.path().string()}});
    const std::string package = (home.path() / "xbl-board.raz").string();
    EXPECT_EQ(tvx.program(package.c_str(), "not the passphrase", nullptr, "socket:127.0.0.1:1", 1), 1);
    const Status status = statusOf(tvx);
    EXPECT_EQ(status.state, 3);
    EXPECT_EQ(errorDescription(tvx, 1), "Invalid password.");
}

} // namespace
