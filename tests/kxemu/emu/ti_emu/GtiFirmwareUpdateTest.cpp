// The probe firmware update that a driver may ask for during initialisation, and where its status goes.
#include "GtiWrapperFixture.h"

#include "image/LogSinkForwarding.h"

#include <utility>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Plays through initialisation when the driver answers -1040 to ask for new probe firmware. If the
// caller permits it and the driver has the entry point, the wrapper sends the response once,
// reports two statuses and initialises again; otherwise the caller gets the firmware text as the
// error. The status callback and its context belong to the GtiWrapper class and not to one
// wrapper, so each test has them in place before it initialises.
const std::string kStarting = "Updating debug probe firmware. This takes about a minute; do not disconnect the probe.";
const std::string kCompleted = "Debug probe firmware update completed. Reconnecting...";
const std::string kNotSupported = "Emulator firmware version not supported. Please see the Torvex user manual for "
                                  "how to update the emulator firmware.";

using Statuses = std::vector<std::pair<std::string, int>>;

// The context must point to a Statuses list that lives as long as the registration. The text is
// copied, so the pointer is not needed after the call.
void recordStatus(const char* text, int level, void* context)
{
    static_cast<Statuses*>(context)->emplace_back(text, level);
}

} // namespace

class GtiFirmwareUpdate : public GtiWrapperFixture
{
protected:
    void SetUp() override
    {
        GtiWrapperFixture::SetUp();
        // Registered anew for each test, because the fixture and its list are created afresh while
        // the static registration would still point to the previous list.
        GtiWrapper::setStatusCallback(&recordStatus, &statuses);
    }

    Statuses statuses;
};

TEST_F(GtiFirmwareUpdate, AnUpdateAskedForRunsOnceBetweenTwoStatusesAndInitialisesAgain)
{
    tree.control(R"({"update_required": true})");
    auto wrapper = loaded();
    ASSERT_TRUE(wrapper->initDriver(boardFile, kSettings, true)) << wrapper->lastError();
    EXPECT_TRUE(wrapper->isReady());
    EXPECT_EQ(statuses, (Statuses{{kStarting, 1}, {kCompleted, 0}}));

    const auto inits = tree.calls("GTI_INIT_EX");
    const auto responses = tree.calls("GTI_SETERRRESPONSE");
    // The indexing below relies on these sizes, so a mismatch has to end the test here.
    ASSERT_EQ(inits.size(), 2u);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(inits[0]["answer"].GetInt(), -1040);
    EXPECT_EQ(inits[1]["answer"].GetInt(), 0);
    // The response goes to the instance that the refused initialisation left, with 0 and -1040.
    EXPECT_EQ(responses[0]["core"].GetInt(), 1);
    EXPECT_EQ(responses[0]["zero"].GetInt(), 0);
    EXPECT_EQ(responses[0]["code"].GetInt(), -1040);
    // The retry passes the same core and board file.
    EXPECT_STREQ(inits[1]["coreName"].GetString(), "xds2xx/c28xx_cpu1");
    EXPECT_EQ(inits[1]["boardFile"].GetString(), boardFile);

    // The wrapper works on the new instance.
    ASSERT_TRUE(wrapper->connect(false)) << wrapper->lastError();
    // Core 1 is the one the refused initialisation left, so the connect must arrive at core 2.
    EXPECT_EQ(tree.calls("GTI_CONNECT").at(0)["core"].GetInt(), 2);
}

TEST_F(GtiFirmwareUpdate, ASecondRequestAfterTheUpdateGivesTheFirmwareTextAndNoSecondUpdate)
{
    tree.control(R"({"update_required": true, "update_sticks": true})");
    auto wrapper = loaded();
    EXPECT_FALSE(wrapper->initDriver(boardFile, kSettings, true));
    EXPECT_EQ(wrapper->lastError(), kNotSupported);
    EXPECT_EQ(wrapper->lastDriverErrorCode(), -1040);
    EXPECT_FALSE(wrapper->isReady());
    // The completed status speaks of the update and not of the initialisation: both statuses
    // arrive although initDriver fails.
    EXPECT_EQ(statuses, (Statuses{{kStarting, 1}, {kCompleted, 0}}));
    EXPECT_EQ(tree.count("GTI_INIT_EX"), 2u);
    EXPECT_EQ(tree.count("GTI_SETERRRESPONSE"), 1u);
}

TEST_F(GtiFirmwareUpdate, WithoutPermissionOrEntryPointTheProbeIsNotUpdated)
{
    // Each pair lacks one condition: the first has the full driver but no permission, the second
    // has permission but a driver without the response entry. Either way there is one
    // initialisation and no response.
    for (const auto& [variant, autoUpdate] : {std::pair{"full", false}, std::pair{"minimal", true}})
    {
        // A tree of its own: the dynamic loader keeps the object of a path once loaded.
        GtiStandInTree own;
        own.addSupportLibrary();
        own.addDriver("libtixds560c28x.so", variant);
        own.control(R"({"update_required": true})");
        GtiWrapper wrapper(own.uscifDir(), own.driversDir(), "");
        ASSERT_TRUE(wrapper.loadDriver(kDriver)) << wrapper.lastError();
        EXPECT_FALSE(wrapper.initDriver(boardFile, kSettings, autoUpdate)) << variant;
        EXPECT_EQ(wrapper.lastError(), kNotSupported);
        EXPECT_FALSE(wrapper.isReady());
        EXPECT_EQ(own.count("GTI_INIT_EX"), 1u);
        EXPECT_EQ(own.count("GTI_SETERRRESPONSE"), 0u);
    }
    EXPECT_EQ(statuses, Statuses{});
}

TEST_F(GtiFirmwareUpdate, WithoutACallbackTheStatusGoesToTheLogAndStandardError)
{
    GtiWrapper::setStatusCallback(nullptr, nullptr);
    std::vector<std::string> records;
    installLogSink([&records](LoggingProvider::SeverityLevel, std::string text, std::string) {
        records.push_back(std::move(text));
    });
    tree.control(R"({"update_required": true})");
    auto wrapper = loaded();
    // Capture starts after loading and ends before the checks, so it holds only what initDriver
    // prints, and failure messages still reach the real streams.
    CaptureStdout();
    CaptureStderr();
    const bool initialised = wrapper->initDriver(boardFile, kSettings, true);
    const std::string error = GetCapturedStderr();
    const std::string output = GetCapturedStdout();
    // The sink above refers to the local records, so it is replaced before that list goes out of
    // scope.
    installLogSink(LogSink());
    EXPECT_TRUE(initialised) << wrapper->lastError();
    EXPECT_EQ(output, "");
    EXPECT_EQ(error, kStarting + "\n" + kCompleted + "\n");
    // The log gets the same texts as standard error, but without the line ends.
    EXPECT_EQ(records, (std::vector<std::string>{kStarting, kCompleted}));
}

TEST_F(GtiFirmwareUpdate, RegisteringAgainReplacesTheCallbackAndItsContext)
{
    Statuses other;
    GtiWrapper::setStatusCallback(&recordStatus, &other);
    // No wrapper or driver is needed to report a status, and the level 7 passes through unchanged.
    GtiWrapper::reportStatus("one", 7);
    EXPECT_EQ(other, (Statuses{{"one", 7}}));
    EXPECT_EQ(statuses, Statuses{});
}
