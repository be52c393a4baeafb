// The settings file and the settings operations, each case in a process of its own.
#include "EngineTestSupport.h"

#include <gmock/gmock.h>

#include <boost/filesystem/operations.hpp>

#include <regex>

namespace engine {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

fs::path settingsFile(const TempDir& home)
{
    return home.path() / ".tvx_v2_settings.ini";
}

std::string setting(Torvex& engine, const std::string& name)
{
    std::string value = "(missing)";
    EXPECT_EQ(engine.getSetting(name, value), 0) << name << ": " << engine.getLastError();
    return value;
}

TEST(EngineSettings, FreshHomeGetsTheFourKeysInOrder)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        const std::string text = readFile(settingsFile(home));
        EXPECT_THAT(text, MatchesRegex("uuid=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n"
                                       "ccs-base-path=\n"
                                       "xds110-auto-update=on\n"
                                       "pkcs11-providers=\n"));
        EXPECT_EQ(text.substr(5, 36), setting(*engine, "uuid"));
        EXPECT_EQ(setting(*engine, "xds110-auto-update"), "on");
    });
}

TEST(EngineSettings, PartialFileReadsBackWithDefaultsAndStaysUnchanged)
{
    TempDir home;
    TempDir ccsBase;
    const std::string original = "ccs-base-path=" + ccsBase.path().string() + "\n";
    writeFile(settingsFile(home), original);
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(setting(*engine, "ccs-base-path"), ccsBase.path().string());
        EXPECT_EQ(setting(*engine, "xds110-auto-update"), "on");
        EXPECT_EQ(setting(*engine, "pkcs11-providers"), "");
        EXPECT_FALSE(setting(*engine, "uuid").empty()) << "a missing uuid becomes a new identifier";
        EXPECT_EQ(readFile(settingsFile(home)), original);
    });
    EXPECT_EQ(readFile(settingsFile(home)), original) << "unchanged also after the engine ended";
}

TEST(EngineSettings, SetWritesTheFileAndRefusesWhatItMust)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        const std::string uuid = setting(*engine, "uuid");

        EXPECT_EQ(engine->setSetting("pkcs11-providers", "/usr/lib/softhsm/libsofthsm2.so"), 0);
        EXPECT_THAT(readFile(settingsFile(home)), HasSubstr("\npkcs11-providers=/usr/lib/softhsm/libsofthsm2.so\n"));

        const std::string before = readFile(settingsFile(home));
        struct Refusal
        {
            std::string name;
            std::string value;
            std::string text;
        };
        const Refusal refusals[] = {
            {"uuid", "forged", "This setting cannot be modified."},
            {"no-such-key", "x", "Setting does not exist."},
            {"", "x", "Setting does not exist."},
            {"pkcs11-providers", "a.so\npkcs11-extra=/tmp/evil.so", "A setting value cannot hold line breaks or NUL characters."},
            {"pkcs11-providers", "a.so\rb", "A setting value cannot hold line breaks or NUL characters."},
            {"pkcs11-providers", std::string("a.so\0b", 6), "A setting value cannot hold line breaks or NUL characters."},
        };
        for (const auto& refusal : refusals)
        {
            EXPECT_EQ(engine->setSetting(refusal.name, refusal.value), -1) << refusal.name;
            EXPECT_EQ(engine->getLastError(), refusal.text) << refusal.name;
            EXPECT_EQ(readFile(settingsFile(home)), before) << refusal.name;
        }
        EXPECT_EQ(setting(*engine, "uuid"), uuid);
        EXPECT_EQ(setting(*engine, "pkcs11-providers"), "/usr/lib/softhsm/libsofthsm2.so");
        std::string untouched = "untouched";
        EXPECT_EQ(engine->getSetting("pkcs11-extra", untouched), -1);
        EXPECT_EQ(untouched, "untouched");
    });
}

TEST(EngineSettings, ReadOnlyFileKeepsTheNewValueForTheSession)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        const std::string before = readFile(settingsFile(home));
        fs::permissions(settingsFile(home), fs::owner_read | fs::group_read | fs::others_read);

        EXPECT_EQ(engine->setSetting("pkcs11-providers", "p.so"), -1);
        EXPECT_EQ(engine->getLastError(), "The setting is in effect for this session, but the settings file " +
                                              settingsFile(home).string() + " could not be written.");
        EXPECT_EQ(setting(*engine, "pkcs11-providers"), "p.so");
        EXPECT_EQ(readFile(settingsFile(home)), before);
    });
}

TEST(EngineSettings, WithoutHomeTheSettingsLiveInMemory)
{
    TempDir ccsBase;
    runIsolated(std::nullopt, [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->setSetting("ccs-base-path", ccsBase.path().string()), 0);
        EXPECT_EQ(setting(*engine, "ccs-base-path"), ccsBase.path().string());
        EXPECT_FALSE(fs::exists(ccsBase.path() / ".tvx_v2_settings.ini"));
    });
}

TEST(EngineSettings, AutoUpdateIsStoredAsTypedAndSentLowerCase)
{
    TempDir home;
    TempDir ccsBase;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->setSetting("ccs-base-path", ccsBase.path().string()), 0);
        ASSERT_EQ(engine->setSetting("xds110-auto-update", "OFF"), 0);
        EXPECT_THAT(readFile(settingsFile(home)), HasSubstr("\nxds110-auto-update=OFF\n"));
        const std::string parameters = standInParameters();
        EXPECT_THAT(parameters, HasSubstr("root_dir=" + ccsBase.path().string() + "\n"));
        EXPECT_THAT(parameters, HasSubstr("xds110-auto-update=on\n"));
        EXPECT_THAT(parameters, HasSubstr("config_dir=" + (home.path() / "tvx" / "emu").string() + "\n"));
        const auto lastLine = parameters.substr(parameters.rfind("xds110-auto-update="));
        EXPECT_EQ(lastLine.substr(0, lastLine.find('\n')), "xds110-auto-update=off");
    });
}

TEST(EngineSettings, CcsBasePathDecidesTiProbeSupport)
{
    TempDir home;
    TempDir ccsBase;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        std::vector<Torvex::TorvexFeature_t> features;
        engine->getFeatures(features);
        EXPECT_EQ(features.size(), 1u);

        ASSERT_EQ(engine->setSetting("ccs-base-path", ccsBase.path().string()), 0);
        engine->getFeatures(features);
        EXPECT_EQ(features, (std::vector<Torvex::TorvexFeature_t>{Torvex::FeatureProgramming, Torvex::FeatureTiProbes}));

        ASSERT_EQ(engine->setSetting("ccs-base-path", (ccsBase.path() / "missing").string()), 0);
        engine->getFeatures(features);
        EXPECT_EQ(features.size(), 1u);

        ASSERT_EQ(engine->setSetting("ccs-base-path", ccsBase.path().string()), 0);
        ASSERT_EQ(engine->setSetting("ccs-base-path", ""), 0);
        engine->getFeatures(features);
        EXPECT_EQ(features.size(), 1u);
    });
}

TEST(EngineSettings, TiProbeSupportAtStartFromTheFile)
{
    TempDir home;
    TempDir ccsBase;
    writeFile(settingsFile(home), "ccs-base-path=" + ccsBase.path().string() + "\n");
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        std::vector<Torvex::TorvexFeature_t> features;
        engine->getFeatures(features);
        EXPECT_EQ(features.size(), 2u);
    });
}

TEST(EngineSettings, BrokenFileIsKeptAsideAndTheEngineRunsOnDefaults)
{
    TempDir home;
    const std::string broken = "ccs-base-path=/opt/ti/ccs_base\nthis line has no equals sign\n";
    writeFile(settingsFile(home), broken);
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(setting(*engine, "ccs-base-path"), "");
        EXPECT_EQ(readFile(home.path() / ".tvx_v2_settings.ini.bad"), broken);
        EXPECT_THAT(readFile(settingsFile(home)), HasSubstr("xds110-auto-update=on\n"));
        EXPECT_EQ(engine->setSetting("pkcs11-providers", "x.so"), 0);
    });
}

TEST(EngineSettings, BrokenFileThatCannotBeMovedStaysUntouched)
{
    TempDir home;
    const std::string broken = "[a]\nx=1\n[a]\ny=2\n"; // a section twice
    writeFile(settingsFile(home), broken);
    // Something already where the file would be kept aside, so the move fails.
    fs::create_directories(home.path() / ".tvx_v2_settings.ini.bad" / "occupied");
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(setting(*engine, "xds110-auto-update"), "on");
        EXPECT_EQ(engine->setSetting("pkcs11-providers", "x.so"), 0) << "memory only";
        EXPECT_EQ(setting(*engine, "pkcs11-providers"), "x.so");
    });
    EXPECT_EQ(readFile(settingsFile(home)), broken);
}

TEST(EngineSettings, SectionKeysAreSettingsAndSectionsAreNot)
{
    TempDir home;
    writeFile(settingsFile(home), "xds110-auto-update=off\n[extra]\nlevel=3\n");
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(setting(*engine, "extra.level"), "3");
        std::string value;
        EXPECT_EQ(engine->getSetting("extra", value), -1);
        EXPECT_EQ(engine->setSetting("extra.level", "4"), 0);
        const std::string text = readFile(settingsFile(home));
        EXPECT_THAT(text, HasSubstr("xds110-auto-update=off\n"));
        EXPECT_THAT(text, HasSubstr("[extra]\nlevel=4\n"));
    });
}

} // namespace
} // namespace engine
