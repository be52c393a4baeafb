// Driver initialisation: the settings checks, the record handed to GTI_INIT_EX and the driver's refusals.
#include "GtiWrapperFixture.h"

using GtiDriverInit = GtiWrapperFixture;

namespace {

// Checks how initDriver reads its JSON settings and what then reaches the driver. The driver
// library in the tree records the calls it receives, and the tests read that record back by entry
// name, so a count of zero shows that the settings were refused before the driver was reached.
// Where a test wants the driver itself to refuse, it writes a control text to the tree before
// loading. Tests that expect exactly one call in several rounds build a tree for each round; the
// refusal tests share the tree of the fixture.
std::vector<std::string> strings(const rapidjson::Value& array)
{
    std::vector<std::string> values;
    for (const auto& value : array.GetArray())
        values.emplace_back(value.GetString());
    return values;
}

} // namespace

TEST_F(GtiDriverInit, TheDriverReceivesTheCoreTheBoardFileAndTheRecord)
{
    auto wrapper = loaded();
    // The text also holds params.other and driver, which do not appear in the checks of the
    // record; initialisation must succeed with them present.
    const std::string settings =
        R"({"params":{"properties":[{"name":"HSM SEC-AP port","value":"2"},{"name":"HSM SEC-AP version","value":"1"}],)"
        R"("core":"xds2xx/sec_ap_hsm","apSelectNumber":3,"other":[1]},"driver":"tixds560sec_ap"})";
    ASSERT_TRUE(wrapper->initDriver(boardFile, settings, true)) << wrapper->lastError();
    EXPECT_TRUE(wrapper->isReady());

    const auto calls = tree.calls("GTI_INIT_EX");
    // This must end the test on failure, because calls[0] would read past the end of an empty
    // list.
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_TRUE(call["zeros"].GetBool());
    EXPECT_STREQ(call["coreName"].GetString(), "xds2xx/sec_ap_hsm");
    EXPECT_EQ(call["apSelectNumber"].GetInt(), 3);
    EXPECT_EQ(call["boardFile"].GetString(), boardFile);
    EXPECT_STREQ(call["boardText"].GetString(), "<?xml version=\"1.0\"?>\n<configurations/>\n");
    EXPECT_TRUE(call["handleSlot"].GetBool());
    EXPECT_EQ(call["kind"].GetInt(), 11);
    EXPECT_EQ(call["length"].GetInt(), 128);
    EXPECT_EQ(call["recordBoard"].GetString(), boardFile);
    EXPECT_STREQ(call["dummy"].GetString(), "DUMMY");
    EXPECT_EQ(call["propertyCount"].GetInt(), 2);
    // Names and values travel as two arrays in the order of the settings, so equal positions
    // belong together: "HSM SEC-AP port" goes with "2".
    EXPECT_EQ(strings(call["propertyNames"]), (std::vector<std::string>{"HSM SEC-AP port", "HSM SEC-AP version"}));
    EXPECT_EQ(strings(call["propertyValues"]), (std::vector<std::string>{"2", "1"}));
    EXPECT_TRUE(call["reservedZero"].GetBool());
}

TEST_F(GtiDriverInit, SettingsWithoutPropertiesPassNoArraysAndSelectNumberZero)
{
    // The second text gives properties as a single object instead of an array. That counts as
    // having no properties and is not refused, unlike an array with a bad element.
    for (const char* settings :
         {kSettings, R"({"params":{"core":"xds2xx/c28xx_cpu1","properties":{"name":"a","value":"b"}}})"})
    {
        // The record and the libraries belong to the tree, so a new one for each round keeps the
        // count below at one.
        GtiStandInTree own;
        own.addSupportLibrary();
        own.addDriver("libtixds560c28x.so");
        GtiWrapper wrapper(own.uscifDir(), own.driversDir(), "");
        ASSERT_TRUE(wrapper.loadDriver(kDriver));
        // An empty board file name is accepted and handed on as it is.
        ASSERT_TRUE(wrapper.initDriver("", settings, false)) << settings << ": " << wrapper.lastError();
        const auto calls = own.calls("GTI_INIT_EX");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["apSelectNumber"].GetInt(), 0);
        EXPECT_EQ(calls[0]["propertyCount"].GetInt(), 0);
        EXPECT_FALSE(calls[0]["propertyArrays"].GetBool());
        EXPECT_STREQ(calls[0]["boardFile"].GetString(), "");
        EXPECT_STREQ(calls[0]["recordBoard"].GetString(), "");
    }
}

TEST_F(GtiDriverInit, SelectNumbersAreSigned64BitIntegersCutTo32Bits)
{
    // The low 32 bits are kept: 4294967299 is 2^32 + 3 and gives 3, 2147483648 is 2^31 and becomes
    // the smallest int, and the largest 64-bit value has all its low bits set and gives -1. The
    // smallest int is written as a subtraction because the literal 2147483648 is wider than int.
    const std::pair<const char*, int> cases[] = {
        {"3", 3},   {"-1", -1}, {"4294967299", 3}, {"2147483648", -2147483647 - 1}, {"-9223372036854775808", 0},
        {"9223372036854775807", -1},
    };
    for (const auto& [number, expected] : cases)
    {
        GtiStandInTree own;
        own.addSupportLibrary();
        own.addDriver("libtixds560c28x.so");
        GtiWrapper wrapper(own.uscifDir(), own.driversDir(), "");
        ASSERT_TRUE(wrapper.loadDriver(kDriver));
        const std::string settings = std::string(R"({"params":{"core":"c","apSelectNumber":)") + number + "}}";
        ASSERT_TRUE(wrapper.initDriver("b", settings, false)) << number << ": " << wrapper.lastError();
        EXPECT_EQ(own.calls("GTI_INIT_EX").at(0)["apSelectNumber"].GetInt(), expected) << number;
    }
}

TEST_F(GtiDriverInit, BadSettingsAreRefusedBeforeTheDriverIsCalled)
{
    const char* const kObject = "The driver settings must be a JSON object.";
    // A params that is missing, null or of another type gets this same message, and core is
    // treated alike with its own.
    const char* const kParams = "The driver settings lack a 'params' object.";
    const char* const kCore = "Field 'params.core' must be a string.";
    // The number must be written as an integer, so 3.0 and 1e2 are refused although they are
    // whole. A null is refused too and does not count as absent. The last two cases lie one step
    // outside the signed 64-bit range at either end.
    const char* const kInteger = "Field 'params.apSelectNumber' must be an integer.";
    // A single bad element refuses the whole list, even after a good one, and a numeric value is
    // not converted to a string.
    const char* const kProperty = "Each property must be an object with 'name' and 'value' string fields.";
    const std::pair<std::string, std::string> cases[] = {
        {"[]", kObject},
        {"\"text\"", kObject},
        {"12", kObject},
        {"-1.5e3", kObject},
        {"null", kObject},
        {"true", kObject},
        {"{}", kParams},
        {R"({"params":null})", kParams},
        {R"({"params":[{"core":"c"}]})", kParams},
        {R"({"params":"core"})", kParams},
        {R"({"params":{}})", kCore},
        {R"({"params":{"core":7}})", kCore},
        {R"({"params":{"core":["c"]}})", kCore},
        {R"({"params":{"core":"c","apSelectNumber":3.0}})", kInteger},
        {R"({"params":{"core":"c","apSelectNumber":1e2}})", kInteger},
        {R"({"params":{"core":"c","apSelectNumber":"3"}})", kInteger},
        {R"({"params":{"core":"c","apSelectNumber":null}})", kInteger},
        {R"({"params":{"core":"c","apSelectNumber":9223372036854775808}})", kInteger},
        {R"({"params":{"core":"c","apSelectNumber":-9223372036854775809}})", kInteger},
        {R"({"params":{"core":"c","properties":[{"name":"HSM SEC-AP port","value":2}]}})", kProperty},
        {R"({"params":{"core":"c","properties":[{"name":"a"}]}})", kProperty},
        {R"({"params":{"core":"c","properties":[{"value":"a"}]}})", kProperty},
        {R"({"params":{"core":"c","properties":[{"name":"a","value":"b"},"c"]}})", kProperty},
        {R"({"params":{"core":"c","properties":[null]}})", kProperty},
        {R"({"params":{"core":"c","properties":[[]]}})", kProperty},
    };
    // One wrapper serves all the cases, so a refusal must leave it able to judge the next text and
    // replace the error.
    auto wrapper = loaded();
    for (const auto& [settings, expected] : cases)
    {
        EXPECT_FALSE(wrapper->initDriver(boardFile, settings, true)) << settings;
        EXPECT_EQ(wrapper->lastError(), expected) << settings;
    }
    EXPECT_EQ(tree.count("GTI_INIT_EX"), 0u);
}

TEST_F(GtiDriverInit, TextThatIsNotJsonNamesTheParsersReason)
{
    auto wrapper = loaded();
    // Offsets count from 0: the second text is 10 characters long, so its missing value is
    // reported at 10, and the x of the third stands at 3. The 1200 brackets exceed the 1000 levels
    // and get a text without an offset.
    const std::pair<std::string, std::string> cases[] = {
        {"", "The driver settings are not valid JSON: The document is empty at offset 0."},
        {"{\"params\":", "The driver settings are not valid JSON: Invalid value at offset 10."},
        {"{} x", "The driver settings are not valid JSON: The document root must not be followed by other values "
                 "at offset 3."},
        {std::string(1200, '['), "The driver settings are not valid JSON: the text nests deeper than 1000 levels "
                                 "or holds a number out of range."},
    };
    for (const auto& [settings, expected] : cases)
    {
        EXPECT_FALSE(wrapper->initDriver(boardFile, settings, true));
        EXPECT_EQ(wrapper->lastError(), expected);
    }
    EXPECT_EQ(tree.count("GTI_INIT_EX"), 0u);
}

TEST_F(GtiDriverInit, ARefusalGivesTheDriversMessageAndNoInstance)
{
    // The failure is a JSON object that is pasted into the control text; expected and code are
    // what the wrapper must then report.
    struct Case
    {
        const char* failure;
        std::string expected;
        int code;
    };
    // The long message is what the caller sees, and a text built from the code takes its place
    // when both texts are empty. Code -1040 alone does not start a firmware update: with the short
    // texts Other and update the message is passed on like that of any other error.
    const Case cases[] = {
        {R"({"code": -1135, "short": "Cable", "message": "The cable is broken."})", "The cable is broken.", -1135},
        {R"({"code": -7, "short": "", "message": ""})", "The emulation driver reported error -7 without a description.",
         -7},
        {R"({"code": -1040, "short": "Other", "message": "Wrong firmware."})", "Wrong firmware.", -1040},
        {R"({"code": -1040, "short": "update", "message": "Lower case."})", "Lower case.", -1040},
    };
    for (const auto& c : cases)
    {
        tree.control(std::string(R"({"fail": {"GTI_INIT_EX": )") + c.failure + "}}");
        auto wrapper = loaded();
        EXPECT_FALSE(wrapper->initDriver(boardFile, kSettings, true));
        EXPECT_EQ(wrapper->lastError(), c.expected);
        EXPECT_EQ(wrapper->lastDriverErrorCode(), c.code);
        EXPECT_FALSE(wrapper->isReady());
    }
    // The count covers all the cases, since they share one tree, and updating was permitted in
    // each.
    EXPECT_EQ(tree.count("GTI_SETERRRESPONSE"), 0u);
}
