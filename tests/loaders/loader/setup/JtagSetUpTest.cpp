/*
 * These tests run JTAG jobs through LoaderEngine::prepareJob with a Lua target script embedded in
 * the chip note. The script logs the parameters it is given and can refuse a password either when
 * it is set or on connect, which lets the tests tell the stages of a failure apart. Successful
 * set-ups are checked from both ends: the adapter reached through the EmuSerial module must be the
 * one the loaders hold. Settings made through EmuAdapterFactory outlast a single engine, so the
 * fixture resets them around every test.
 */
#include "SetUpFixture.h"

#include "emu/EmuAdapterFactory.h"
#include "utils/Base64.h"

#include <gtest/gtest.h>

using namespace setup_test;

namespace {

// Keeps the parameters it receives in order; refuses the password "nope" and, on connect, the
// password "wrong".
const char* const kScript = R"(
    local seen, password = "", ""
    return {
        setParameter = function(_, name, value)
            seen = seen .. name .. "=" .. value .. ";"
            if name == "debug-password" then password = value end
            if value == "nope" then return "rejected " .. value end
        end,
        onConnect = function()
            if password == "wrong" then return "access refused for " .. password end
        end,
        getInfo = function(_, key) if key == "seen" then return seen end end,
    }
)";

std::string chipNote(bool withScript)
{
    // The script goes in as Base64 so that its quotes and line breaks cannot end the JSON string.
    // The leading comma belongs to the optional part, which keeps the note valid when there is no
    // script.
    const std::string script = withScript ? R"(,"script":")" + encodeBase64(kScript) + "\"" : "";
    return R"({"chip":{"architecture":{"type":"F29H85x","data_width_bytes":1},"debug_cores":[0,1])" + script + "}}";
}

boost::shared_ptr<ProgData> jtagJob(bool withScript, const std::string& password = "")
{
    // An empty password leaves the member out altogether; it does not write an empty string.
    const std::string global = password.empty() ? "" : R"(,"debug_password":")" + password + "\"";
    return jobOf("jtag", {"EmuC29Loader", "EmuC29Loader"}, global, chipNote(withScript));
}

int probeCount(const char* operation)
{
    using Function = int (*)(const char*);
    // A result of -1 means that the symbol was not found.
    const auto function = reinterpret_cast<Function>(standInSymbol("TiEmu", "testCount"));
    return function ? function(operation) : -1;
}

// The state is written only if the symbol is found, so callers start it at a value they do not
// expect.
EmuAdapter* emuSerialAdapter(int& state)
{
    using Function = EmuAdapter* (*)(int*);
    const auto function = reinterpret_cast<Function>(standInSymbol("EmuSerial", "testTakeEmuSerialAdapter"));
    return function ? function(&state) : nullptr;
}

class JtagSetUp : public ::testing::Test
{
protected:
    // A refusal set by one test would otherwise hit the connects of the next. The reset before the
    // test also covers leftovers from elsewhere, and if it fails, GoogleTest skips the test body.
    void SetUp() override { ASSERT_TRUE(EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "defaults", "")); }
    void TearDown() override { EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "defaults", ""); }
};

} // namespace

TEST_F(JtagSetUp, ScriptGetsCoresThenPasswordAndEveryReceiverTheSameLiveAdapter)
{
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jtagJob(true, "s3cret"), "L4100", 0, "")) << engine.errorText;
    ASSERT_EQ(engine.loaders.size(), 2u);

    int state = -1;
    EmuAdapter* reached = emuSerialAdapter(state);
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(state, EmuPort::StateHalted);
    for (const auto& loader : engine.loaders)
    {
        // Comparing addresses shows that both loaders and the serial side share one adapter, not
        // equal copies of it.
        EXPECT_EQ(loaderEmu("EmuC29Loader", loader.get()), reached);
        const auto calls = loaderCalls("EmuC29Loader", loader.get());
        // The size has to be asserted first, since end() - 3 on a shorter list would be out of
        // range. The last three calls fix the order: emulator handle, packet adapter, log levels.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                  (std::vector<std::string>{"param emu_adapter_ptr", "adapter", "log 0,0,0"}));
    }
    std::string value;
    ASSERT_TRUE(reached->getInfo("channel", value));
    EXPECT_EQ(value, R"(xds:{"adapter":"L4100","target":"F29H85x","c29_cores":[0,1]})");
    // The script itself answers "seen" with every name=value pair in order of arrival, so this
    // also proves that the cores were set before the password.
    ASSERT_TRUE(reached->getInfo("seen", value));
    EXPECT_EQ(value, "debug-cores=0,1;debug-password=s3cret;");
}

TEST_F(JtagSetUp, CustomChannelWithoutScriptConnectsThePlainAdapter)
{
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jtagJob(false), "CUSTOM:anything", 0, "")) << engine.errorText;
    int state = -1;
    EmuAdapter* reached = emuSerialAdapter(state);
    ASSERT_NE(reached, nullptr);
    EXPECT_FALSE(reached->hasScript());
    std::string channel;
    ASSERT_TRUE(reached->getInfo("channel", channel));
    // A channel with the custom prefix arrives unchanged, without the "xds:" JSON that a plain
    // probe name is wrapped in.
    EXPECT_EQ(channel, "CUSTOM:anything");
}

TEST_F(JtagSetUp, PasswordWithoutScriptTouchesNoProbe)
{
    // The count is read beforehand and compared afterwards, because earlier tests in the same
    // process may already have created probes.
    const int created = probeCount("create");
    LoaderEngine engine;
    EXPECT_FALSE(engine.prepareJob(jtagJob(false, "s3cret"), "L4100", 0, ""));
    EXPECT_EQ(engine.errorText, "The target configuration names a C29 debug password, but its chip definition carries "
                                "no target script to present it.");
    EXPECT_EQ(engine.errorClass, 0);
    EXPECT_EQ(probeCount("create"), created);
}

TEST_F(JtagSetUp, ConnectFailuresAndTheirClasses)
{
    {
        SCOPED_TRACE("the script refuses the access");
        LoaderEngine engine;
        // The script accepts "wrong" as a parameter and refuses it only in onConnect, hence class
        // 2. The script's message contains the password, and the reported text must show *** in
        // its place.
        EXPECT_FALSE(engine.prepareJob(jtagJob(true, "wrong"), "L4100", 0, ""));
        EXPECT_EQ(engine.errorText, "onConnect failed: access refused for ***.");
        EXPECT_EQ(engine.errorClass, 2);
    }
    {
        SCOPED_TRACE("the script refuses the password");
        LoaderEngine engine;
        // "nope" is refused while the parameters are being set, before any connect, so the class
        // is 0 and the text names the failed step.
        EXPECT_FALSE(engine.prepareJob(jtagJob(true, "nope"), "L4100", 0, ""));
        EXPECT_EQ(engine.errorText, "Unable to set the C29 debug password. setParameter failed: rejected ***.");
        EXPECT_EQ(engine.errorClass, 0);
    }
    // The refusal stays in force for both rounds of the loop. The jobs carry no password, so the
    // script has no objection and the error is the probe's own, the same with and without a
    // script.
    ASSERT_TRUE(EmuAdapterFactory::setParameter(EmuAdapterFactory::TiEmu, "refuse", "connect"));
    for (bool withScript : {true, false})
    {
        SCOPED_TRACE(withScript ? "the probe refuses, with a script" : "the probe refuses");
        LoaderEngine engine;
        EXPECT_FALSE(engine.prepareJob(jtagJob(withScript), "L4100", 0, ""));
        EXPECT_EQ(engine.errorText, "refused connect");
        EXPECT_EQ(engine.errorClass, 1);
    }
}

TEST_F(JtagSetUp, MalformedChipAndScriptFailures)
{
    // The table constructor is left open, so the script decodes from Base64 but cannot be loaded
    // as Lua.
    const std::string badScript = R"({"chip":{"architecture":{"type":"F29H85x","data_width_bytes":1},"script":")" +
                                  encodeBase64("return {") + "\"}}";
    const std::string noArchitecture = R"({"chip":{"type":"x"}})";
    const struct
    {
        std::string chip;
        std::string errorStart;
    } cases[] = {
        {noArchitecture, "Unable to decode chip definition. Architecture undefined."},
        {badScript, "Unable to load emu scrip. "},
    };
    // The stand-in loader takes any chip object; the chip definition is what fails here.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.chip);
        LoaderEngine engine;
        EXPECT_FALSE(engine.prepareJob(jobOf("jtag", {"EmuC29Loader"}, "", c.chip), "L4100", 0, ""));
        // Only the start is compared, because the script error continues with further text; the
        // full message is printed on a mismatch.
        EXPECT_EQ(engine.errorText.substr(0, c.errorStart.size()), c.errorStart) << engine.errorText;
        EXPECT_EQ(engine.errorClass, 0);
    }
}
