// The home directory lookup and the user's directory that configuration files see as _userTvxPath.
#include "TargetConfTestSupport.h"

#include "utils/HomeDirectory.h"

#include <gmock/gmock.h>

using namespace targetconf;

namespace {

using OptionalText = std::optional<std::string>;

// Each row sets up four environment variables and gives the answers expected from the C++ lookup
// and from a Lua configuration. The fixture applies the variables before the test body runs, so
// both tests see the same environment. A variable without a value differs from one holding an
// empty text.
struct HomeCase
{
    const char* name;
    OptionalText home;
    OptionalText userProfile;
    OptionalText homeDrive;
    OptionalText homePath;
    OptionalText expectedHome;
    const char* expectedUserTvxPath; // what _userTvxPath holds, "<none>" when unset
};

class HomeDirectoryTest : public testing::TestWithParam<HomeCase>
{
protected:
    HomeDirectoryTest()
        : mHome("HOME", GetParam().home), mUserProfile("USERPROFILE", GetParam().userProfile),
          mHomeDrive("HOMEDRIVE", GetParam().homeDrive), mHomePath("HOMEPATH", GetParam().homePath)
    {
    }

private:
    ScopedEnv mHome;
    ScopedEnv mUserProfile;
    ScopedEnv mHomeDrive;
    ScopedEnv mHomePath;
};

TEST_P(HomeDirectoryTest, FindsTheHomeDirectory)
{
    const auto home = findHomeDirectory();
    // Stops here on a mismatch, so the dereference of expectedHome below is reached only when it
    // holds a value.
    ASSERT_EQ(home.has_value(), GetParam().expectedHome.has_value());
    if (home)
    {
        EXPECT_EQ(home->string(), *GetParam().expectedHome);
    }
}

TEST_P(HomeDirectoryTest, ConfigurationsSeeTheUsersDirectory)
{
    auto reader = loadedReader();
    // The 'or' turns a nil path into a text. Assigning nil would leave the chip without a user
    // field to read.
    ASSERT_TRUE(reader->addDefinitions(chipsScript("local c = db:newChip() c.user = _userTvxPath or '<none>' "
                                                   "db:addChip('c', c)")))
        << reader->getLastError();
    EXPECT_STREQ(parsed(chipJson(*reader, "c"))["chip"]["user"].GetString(), GetParam().expectedUserTvxPath);
}

// HOME comes first, then USERPROFILE, then HOMEDRIVE and HOMEPATH together: "C:" and "/Users/me"
// join without a separator to "C:/Users/me", and "/tvx" is appended for Lua. An empty HOME still
// ends the search, but gives no user directory.
const HomeCase kHomeCases[] = {
    {"HomeWins", "/home/one", "/profile", "C:", "/Users/me", "/home/one", "/home/one/tvx"},
    {"EmptyHomeStopsTheSearch", "", "/profile", std::nullopt, std::nullopt, "", "<none>"},
    {"UserProfileWithoutHome", std::nullopt, "/profile", "C:", "/Users/me", "/profile", "/profile/tvx"},
    {"DriveAndPathJoined", std::nullopt, std::nullopt, "C:", "/Users/me", "C:/Users/me", "C:/Users/me/tvx"},
    {"DriveAloneIsNoHome", std::nullopt, std::nullopt, "C:", std::nullopt, std::nullopt, "<none>"},
    {"PathAloneIsNoHome", std::nullopt, std::nullopt, std::nullopt, "/Users/me", std::nullopt, "<none>"},
    {"NothingSet", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "<none>"},
};

INSTANTIATE_TEST_SUITE_P(Environments, HomeDirectoryTest, testing::ValuesIn(kHomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
