// Listing, selecting and describing configurations through the engine.
#include "EngineTestSupport.h"

#include <gmock/gmock.h>

#include <boost/filesystem/operations.hpp>

#include <dlfcn.h>

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Listing = std::map<std::string, std::vector<std::string>>;

// Asks the engine which configurations exist, selects them and reads back what they mean. A target
// name such as Alpha_serial is listed as name Alpha with option serial, and the same pair goes
// back in through setComInterface. What getConfigurations lists depends on the active set and on
// TI probe support, while getConfigurationTargets also answers with no set active. A selection
// then decides the interface type, the action states and the com_interface records.
TEST(EngineConfigurations, NamesSplitAtTheFirstUnderscore)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        activateWithPlaceholderImage(*engine, 1);
        Listing listing;
        ASSERT_EQ(engine->getConfigurations(listing), 0);
        // Set 1 lists the JTAG target alone. The comma and hyphen in its name do not split it; the
        // underscore before JTAG does.
        EXPECT_THAT(listing, ElementsAre(Pair("29H85xTU9,TU8-CPU1", ElementsAre("JTAG"))));

        activateWithPlaceholderImage(*engine, 0);
        // The map still holds the JTAG entry from the call above. The exact match below therefore
        // also shows that the call replaces the contents instead of adding to them.
        ASSERT_EQ(engine->getConfigurations(listing), 0);
        // Gamma_rev_2 becomes Gamma with option rev_2, since later underscores stay in the option.
        // Solo has no underscore, so the whole name serves as both name and option.
        EXPECT_THAT(listing,
            ElementsAre(Pair("Alpha", ElementsAre("can", "serial")), Pair("Beta", ElementsAre("serial")),
                Pair("Form", ElementsAre("broken", "double", "loop", "plain")), Pair("Gamma", ElementsAre("rev_2")),
                Pair("Solo", ElementsAre("Solo"))))
            << "JTAG stays hidden without TI probe support";
    });
}

TEST(EngineConfigurations, JtagIsListedWithTiProbeSupport)
{
    TempDir home;
    TempDir ccsBase;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // Pointing the setting at a fresh temporary directory is enough to bring the JTAG target
        // into the list of set 0.
        ASSERT_EQ(engine->setSetting("ccs-base-path", ccsBase.path().string()), 0);
        activateWithPlaceholderImage(*engine, 0);
        Listing listing;
        ASSERT_EQ(engine->getConfigurations(listing), 0);
        EXPECT_EQ(listing.count("29H85xTU9,TU8-CPU1"), 1u);
        std::string json;
        ASSERT_EQ(engine->getConfigurationTargets(json), 0);
        EXPECT_THAT(json, HasSubstr(R"({"name":"29H85xTU9,TU8-CPU1","options":[{"option":"JTAG","interface":"jtag",)"
                                    R"("targetId":"29H85xTU9,TU8-CPU1_JTAG"}]})"));
        // The count is of options, not names: the nine that are listed without probe support plus
        // the JTAG one.
        EXPECT_THAT(json, HasSubstr(R"("count":10})"));
    });
}

TEST(EngineConfigurations, TargetListingDocument)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        std::string json;
        ASSERT_EQ(engine->getConfigurationTargets(json), 0);
        // The count is 2 + 1 + 4 + 1 + 1 = 9 options under five names, without JTAG because no
        // base path is set. A targetId joins name and option with an underscore, except for Solo,
        // which keeps its plain name.
        EXPECT_EQ(json,
            R"({"targets":[)"
            R"({"name":"Alpha","options":[{"option":"can","interface":"can","targetId":"Alpha_can"},)"
            R"({"option":"serial","interface":"serial","targetId":"Alpha_serial"}]},)"
            R"({"name":"Beta","options":[{"option":"serial","interface":"serial","targetId":"Beta_serial"}]},)"
            R"({"name":"Form","options":[{"option":"broken","interface":"serial","targetId":"Form_broken"},)"
            R"({"option":"double","interface":"serial","targetId":"Form_double"},)"
            R"({"option":"loop","interface":"serial","targetId":"Form_loop"},)"
            R"({"option":"plain","interface":"serial","targetId":"Form_plain"}]},)"
            R"({"name":"Gamma","options":[{"option":"rev_2","interface":"serial","targetId":"Gamma_rev_2"}]},)"
            R"({"name":"Solo","options":[{"option":"Solo","interface":"can","targetId":"Solo"}]}],"count":9})");
    });
}

// Without the staged targets (an engine library copied alone) nothing is listed.
TEST(EngineConfigurations, NoConfigurations)
{
    TempDir home;
    TempDir lonely;
    fs::copy_file(stagedLibrary(), lonely.path() / "libKxTorvexImpl.so");
    runIsolated(home.path(), [&] {
        // Opened by its path instead of through loadEngine, so that the engine under test is the
        // lone copy.
        void* handle = dlopen((lonely.path() / "libKxTorvexImpl.so").c_str(), RTLD_LAZY);
        ASSERT_NE(handle, nullptr) << dlerror();
        Torvex* engine = reinterpret_cast<TorvexGetInstance>(dlsym(handle, "getInstance"))();
        std::string json;
        // An empty result counts as success in this call, while getConfigurations below treats it
        // as an error with a message.
        ASSERT_EQ(engine->getConfigurationTargets(json), 0);
        EXPECT_EQ(json, R"({"targets":[],"count":0})");
        // The made-up entry shows that the output is cleared even when the call fails, so a caller
        // does not go on with an old listing.
        Listing listing{{"stale", {"x"}}};
        EXPECT_EQ(engine->getConfigurations(listing), -1);
        EXPECT_EQ(engine->getLastError(), "No configurations exist.");
        EXPECT_TRUE(listing.empty());
    });
}

TEST(EngineConfigurations, SelectingAndAskingAboutTheInterface)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // A value that no interface type in this test has, to show that a failing call leaves the
        // output alone.
        int32_t type = 77;
        EXPECT_EQ(engine->getInterfaceType(type), -1);
        EXPECT_EQ(engine->getLastError(), "No active configuration exists.");
        EXPECT_EQ(type, 77);

        RecordCollector collector;
        ASSERT_EQ(engine->enable(0, collector.callback()), 0);
        activateWithPlaceholderImage(*engine, 0);
        // The number follows the interface of the target, not the option's name: serial is 0, can
        // is 2, and both JTAG and Probe's custom are 1.
        const std::pair<std::pair<const char*, const char*>, int32_t> table[] = {
            {{"Alpha", "serial"}, 0}, {{"Alpha", "can"}, 2}, {{"29H85xTU9,TU8-CPU1", "JTAG"}, 1}, {{"Probe", "custom"}, 1},
        };
        for (const auto& [name, expected] : table)
        {
            ASSERT_EQ(engine->setComInterface(name.first, name.second), 0) << engine->getLastError();
            EXPECT_EQ(engine->getInterfaceType(type), 0);
            EXPECT_EQ(type, expected) << name.first;
        }

        // Enables program first, so that the failed selection below has a port to lose.
        engine->setPort("/dev/ttyS0");
        EXPECT_TRUE(engine->isActionEnabled("program"));
        // A failed selection is not without effect. It drops the port, which disables program, but
        // keeps Probe with custom as the active configuration, so firmware_info stays enabled.
        EXPECT_EQ(engine->setComInterface("Alpha", "usb"), -1);
        EXPECT_THAT(engine->getLastError(), HasSubstr("Alpha_usb"));
        EXPECT_FALSE(engine->isActionEnabled("program")) << "the port was cleared";
        EXPECT_TRUE(engine->isActionEnabled("firmware_info")) << "the previous configuration stays";

        // After reset no configuration is active, so asking for the type fails as it did at the
        // start.
        engine->reset();
        EXPECT_EQ(engine->getInterfaceType(type), -1);
        engine->disable();
        std::vector<std::string> interfaces;
        for (const auto& record : collector.records())
        {
            // Selections also produce records about action states; these are left out so that the
            // order of interface changes can be compared alone.
            if (record.find("com_interface") != std::string::npos)
                interfaces.push_back(record);
        }
        // Five selections give four records. JTAG and Probe's custom are both jtag and share one,
        // while the failed choice of usb is still reported under the option that was asked for.
        EXPECT_THAT(interfaces, ElementsAre(R"([{"key":"com_interface","val":"serial"}])",
                                    R"([{"key":"com_interface","val":"can"}])", R"([{"key":"com_interface","val":"jtag"}])",
                                    R"([{"key":"com_interface","val":"usb"}])"));
    });
}

TEST(EngineConfigurations, DomainAddressRangeAndDefinedTargets)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        uint32_t start = 0;
        uint32_t length = 0;
        // Needs neither an active set nor a configuration: the chip and domain names are enough to
        // find the range.
        ASSERT_EQ(engine->getDomainAddressRange("F28", "cpu1", start, length), 0) << engine->getLastError();
        EXPECT_EQ(start, 0x80000u);
        EXPECT_EQ(length, 0x2000u);
        EXPECT_EQ(engine->getDomainAddressRange("F99", "cpu1", start, length), -1);
        EXPECT_EQ(engine->getLastError(), "No chip definition named F99.");

        // The target is added before a set is activated, and the listing then shows Delta_serial
        // under the name Delta like the others.
        ASSERT_EQ(engine->defineTargets("forms.add", {{"name", "Delta_serial"}}), 0) << engine->getLastError();
        Listing listing;
        activateWithPlaceholderImage(*engine, 0);
        ASSERT_EQ(engine->getConfigurations(listing), 0);
        EXPECT_EQ(listing.count("Delta"), 1u);
        // A function that does not exist in forms is an ordinary failure with -1, and the error
        // text carries its name.
        EXPECT_EQ(engine->defineTargets("forms.nothing", {}), -1);
        EXPECT_THAT(engine->getLastError(), HasSubstr("nothing"));

        std::vector<std::string> filters;
        engine->getFileFilters(filters);
        // The order matters as well as the contents: the raz filter comes first.
        EXPECT_THAT(filters, ElementsAre("*.raz", "*.hex", "*.out"));
    });
}

} // namespace
} // namespace engine
