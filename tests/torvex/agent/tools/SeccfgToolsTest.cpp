// The security-configuration tools through a server that is not started: their catalogue rows, the
// profile grammar's packaging fault, the peripheral names, generation with validation, images that
// verification takes unchanged, reference diffs, and the explain report of profiles and of images.
#include "../DocToolServer.h"

#include "image/JsonParse.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"
#include "torvex/agent/DocIndex.h"
#include "utils/Base64.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

namespace agent_test {

namespace {

// The order counts: the catalogue test compares row i of the block with name i, and its checks on
// single tools use the same indexes.
const char* const kSeccfgTools[] = {"seccfg_schema", "seccfg_peripherals", "generate_seccfg", "verify_seccfg",
    "explain_seccfg"};

// Profiles are found through a directory fixed at build time, so the tests do not depend on the
// working directory.
std::string profilePath(const char* name)
{
    return std::string(TVX_TEST_DATA_DIR) + "/dared_cp/" + name;
}

// A JSON text literal of `text`.
std::string quoted(const std::string& text)
{
    // StringRef only points at the text, which is enough because the value is serialised before
    // the function returns. The result brings its own quotes and has line feeds and quotes
    // escaped, so a Lua script or a path can be pasted into an argument object as it is.
    rapidjson::Value value(rapidjson::StringRef(text.data(), text.size()));
    return toCompactJson(value);
}

// Takes the stored length instead of stopping at a zero byte. The member must exist and be a
// string; RapidJSON asserts otherwise, so tests check doubtful members first.
std::string member(const rapidjson::Value& object, const char* name)
{
    return std::string(object[name].GetString(), object[name].GetStringLength());
}

// Each test gets its own server over an empty corpus directory and talks to it in process. The
// directory is declared first because the server is built from its path, and so it is also removed
// last.
class SeccfgTools : public ::testing::Test
{
protected:
    TemporaryDirectory corpus;
    DocToolServer test{corpus.path().string()};

    // Checks the form of every answer in one place. EXPECT lets the function still return the
    // answer, and the message names the call that went wrong.
    ToolAnswer call(const std::string& tool, const std::string& arguments)
    {
        ToolAnswer answer = test.call(tool, arguments);
        EXPECT_TRUE(answer.wellFormed) << tool << " " << arguments;
        return answer;
    }
    // generate_seccfg of a profile file with its images.
    ToolAnswer generatedWithImages(const char* profile)
    {
        return call("generate_seccfg", R"({"config_path":)" + quoted(profilePath(profile)) +
                                           R"(,"include_images":true})");
    }
};

// The Lua block under the reference's "Minimal skeleton" heading; empty when there is none.
std::string schemaSkeleton(const std::string& reference)
{
    // The line feeds on both sides make this match a whole heading line and not a mention within a
    // sentence.
    const size_t heading = reference.find("\n## Minimal skeleton\n");
    if (heading == std::string::npos)
        return "";
    const std::string open = "```lua\n";
    // Searching from the heading on skips Lua blocks of earlier sections.
    const size_t start = reference.find(open, heading);
    if (start == std::string::npos)
        return "";
    // The + 1 keeps the line feed in front of the closing fence. For a block that holds only "A",
    // the fence line takes 7 characters from 0, A is at 7 and the closing match at 8, so 8 - 0 - 7
    // + 1 = 2 characters are taken: A and its line feed.
    const size_t end = reference.find("\n```", start + open.size());
    return end == std::string::npos ? "" : reference.substr(start + open.size(), end - start - open.size() + 1);
}

} // namespace

// Ties the documentation to the code: the skeleton a reader copies from the reference must
// generate, validate and leave no reflash path blocked. A change to the profile grammar that
// forgets the document fails here.
TEST_F(SeccfgTools, TheReferenceSkeletonGeneratesWithoutFindings)
{
    const std::string reference = hextest::readFile(std::string(TVX_SOURCE_DIR) + "/docs/reference/seccfg-schema.md");
    ASSERT_EQ(reference.rfind("# ", 0), 0u);
    // The limitations lead.
    EXPECT_EQ(reference.find("\n## "), reference.find("\n## LIMITATIONS\n"));
    const std::string skeleton = schemaSkeleton(reference);
    // Also catches the empty string that schemaSkeleton returns when the heading or a fence is
    // missing.
    ASSERT_EQ(skeleton.rfind("return {\n", 0), 0u) << skeleton;

    const ToolAnswer generated = call("generate_seccfg", R"({"config":)" + quoted(skeleton) + "}");
    ASSERT_FALSE(generated.isError) << generated.text;
    ASSERT_TRUE(generated.structured["ok"].GetBool()) << generated.text;
    EXPECT_EQ(generated.structured["ssu_mode"].GetInt(), 3);
    EXPECT_TRUE(generated.structured["all_valid"].GetBool()) << generated.text;
    // Checked for each CPU, so that a failure names the CPU and shows its error list.
    for (const auto& cpu : generated.structured["cpus"].GetObject())
        EXPECT_EQ(toCompactJson(cpu.value["errors"]), "[]") << cpu.name.GetString();

    // The same script goes through the second tool, because the report has findings of its own,
    // such as the verdict on each reflash path.
    const ToolAnswer explained = call("explain_seccfg", R"({"config":)" + quoted(skeleton) + "}");
    ASSERT_FALSE(explained.isError) << explained.text;
    EXPECT_TRUE(explained.structured["valid"].GetBool());
    EXPECT_FALSE(explained.structured["generation_refused"].GetBool());
    EXPECT_EQ(toCompactJson(explained.structured["validation_errors"]), "[]");
    for (const auto& path : explained.structured["reflash_paths"].GetArray())
        EXPECT_NE(member(path, "verdict"), "BLOCKED") << member(path, "transport") << ": " << member(path, "reason");
}

// The five tools must stand side by side in the order of kSeccfgTools, followed at once by
// capabilities. Clients see this order, so a row added or moved in between fails here.
TEST_F(SeccfgTools, TheFiveRowsStandBeforeTheDocumentationTools)
{
    const std::string list = test.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    rapidjson::Document reply;
    reply.Parse(list.c_str());
    ASSERT_TRUE(reply.IsObject()) << list;
    const auto& tools = reply["result"]["tools"].GetArray();
    // The size stands for "not found": without a match the assertion below fails before a row is
    // read. It also guarantees that the row after the fifth exists.
    size_t first = tools.Size();
    for (size_t i = 0; i < tools.Size(); ++i)
        if (member(tools[i], "name") == "seccfg_schema")
            first = i;
    ASSERT_LT(first + 5, tools.Size());
    for (size_t i = 0; i < 5; ++i)
    {
        const rapidjson::Value& tool = tools[first + i];
        EXPECT_EQ(member(tool, "name"), kSeccfgTools[i]);
        EXPECT_EQ(toCompactJson(tool["annotations"]), R"({"readOnlyHint":true})") << kSeccfgTools[i];
        // Index 1 is seccfg_peripherals, the only one of the five to declare an output schema.
        EXPECT_EQ(tool.HasMember("outputSchema"), i == 1) << kSeccfgTools[i];
        EXPECT_FALSE(tool["inputSchema"]["additionalProperties"].GetBool());
    }
    EXPECT_EQ(member(tools[first + 5], "name"), "capabilities");
    EXPECT_EQ(toCompactJson(tools[first + 1]["outputSchema"]),
        R"({"type":"object","properties":{"peripherals":{"type":"array","items":{"type":"string","description":""}},)"
        R"("count":{"type":"integer","description":"Number of peripheral register-block names."}}})");
    // verify_seccfg cannot do without cpu1 and its schema says so. generate_seccfg needs either
    // config or config_path, which a plain required list cannot express, so its schema names none
    // and the tool checks at the call.
    EXPECT_EQ(toCompactJson(tools[first + 3]["inputSchema"]["required"]), R"(["cpu1"])");
    EXPECT_FALSE(tools[first + 2]["inputSchema"].HasMember("required"));
    EXPECT_EQ(toCompactJson(tools[first + 2]["inputSchema"]["properties"]["include_images"]["default"]), "false");
    // Only the start of the description is pinned; the rest may be reworded freely.
    EXPECT_EQ(member(tools[first + 4], "description").rfind("ROUTING: to explain the configuration built into an "
                                                            "existing .out/.bin/.raz, run 'tvx-cli dared-cp ",
                  0),
        0u);

    // Tools without parameters refuse unknown arguments too, instead of ignoring them.
    for (const char* tool : {"seccfg_schema", "seccfg_peripherals"})
    {
        const ToolAnswer answer = call(tool, R"({"x":1})");
        EXPECT_TRUE(answer.isError);
        EXPECT_EQ(answer.text, "Unknown argument 'x'; the tool's input schema lists the ones it takes.");
    }
}

TEST_F(SeccfgTools, WithoutThePackagedReferenceTheSchemaToolSaysSo)
{
    // Test programs have no tvx-agent-share beside them.
    ASSERT_FALSE(boost::filesystem::exists(agent::referenceDir() + "/seccfg-schema.md"));
    // A missing reference is an error with a text and no structured part, so a client cannot take
    // it for an empty schema.
    const ToolAnswer answer = call("seccfg_schema", "{}");
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, "seccfg schema reference not found (packaging issue).");
    EXPECT_TRUE(answer.structured.IsNull());
}

// The text is rebuilt from the structured list, which keeps both forms of the answer in step: a
// header with the count, then one indented name per line.
TEST_F(SeccfgTools, PeripheralsCountTheirListAndShowOneLineEach)
{
    const ToolAnswer answer = call("seccfg_peripherals", "{}");
    ASSERT_FALSE(answer.isError) << answer.text;
    const auto& names = answer.structured["peripherals"].GetArray();
    // Guards the checks below, which an empty list would pass without proving much.
    ASSERT_GT(names.Size(), 10u);
    EXPECT_EQ(answer.structured["count"].GetUint(), names.Size());
    std::string expected = std::to_string(names.Size()) + " peripheral register-block name(s) valid for periphs_rw:";
    std::vector<std::string> listed;
    for (const auto& name : names)
    {
        listed.emplace_back(name.GetString());
        expected += "\n  " + listed.back();
    }
    EXPECT_EQ(answer.text, expected);
    // Sorted by byte value, which keeps the output the same from run to run.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "ADCA_REGS"), listed.end());
}

// Follows the images from generation through verification: the tool's bytes must equal the
// generator's, and verify_seccfg must take the Base64 text just as generate_seccfg gave it, both
// as image and as reference.
TEST_F(SeccfgTools, GeneratedImagesAreTakenUnchangedByVerification)
{
    const ToolAnswer generated = generatedWithImages("lockout.lua");
    ASSERT_FALSE(generated.isError) << generated.text;
    const rapidjson::Value& result = generated.structured;
    ASSERT_TRUE(result["ok"].GetBool()) << generated.text;
    EXPECT_EQ(member(result, "route"), "hs-se");
    EXPECT_EQ(result["ssu_mode"].GetInt(), 3);
    EXPECT_TRUE(result["all_valid"].GetBool()) << generated.text;
    EXPECT_EQ(generated.text, "Generated seccfg (CPU1 valid, CPU2 valid, CPU3 valid).");

    // The same bytes as the generator's own on the default route.
    TiC29SeccfgGenerator generator;
    ASSERT_TRUE(generator.init());
    generator.setDefaultRoute("hs-se");
    ASSERT_TRUE(generator.generateFromFile(profilePath("lockout.lua"))) << generator.getLastError();
    std::string arguments = "{";
    for (const char* cpu : {"CPU1", "CPU2", "CPU3"})
    {
        const std::string text = member(result["images"], cpu);
        EXPECT_EQ(text.size(), 2732u) << cpu;
        std::vector<uint8_t> image;
        ASSERT_TRUE(generator.getSeccfg(cpu, image));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 2732 characters.
        EXPECT_TRUE(text == encodeBase64(std::string(image.begin(), image.end()))) << cpu;
        // Builds the argument name from the last character of the label: CPU1 becomes cpu1. It
        // starts from a std::string because adding a char to a plain literal would move a pointer.
        const std::string name = std::string(1, 'c') + "pu" + cpu[3];
        // Adds the pair "cpu1" and "ref_cpu1" with the same text. The length is 1 while only the
        // opening brace is there, so the first pair gets no comma in front.
        arguments += std::string(arguments.size() > 1 ? "," : "") + "\"" + name + "\":" + quoted(text) +
                     ",\"ref_" + name + "\":" + quoted(text);
    }
    arguments += "}";

    const ToolAnswer verified = call("verify_seccfg", arguments);
    ASSERT_FALSE(verified.isError) << verified.text;
    EXPECT_EQ(verified.text, "Verified seccfg (CPU1 valid, CPU2 valid, CPU3 valid).");
    // Both tools must report the same validation for the same bytes, down to the order of the
    // members.
    EXPECT_EQ(toCompactJson(verified.structured["cpus"]), toCompactJson(result["cpus"]));
    for (const char* cpu : {"CPU1", "CPU2", "CPU3"})
        EXPECT_EQ(toCompactJson(verified.structured["reference_diff"][cpu]),
            R"({"identical":true,"byte_diff_count":0,"truncated":false,"diffs":[]})")
            << cpu;
    // Without include_images the result carries none.
    const ToolAnswer small = call("generate_seccfg", R"({"config_path":)" + quoted(profilePath("lockout.lua")) + "}");
    EXPECT_FALSE(small.structured.HasMember("images"));
}

// The inline script is broken on purpose: a good answer shows that config was not even looked at
// once config_path is given. Errors in a profile come back as ok false with lua_error and not as
// tool errors, so the caller can read the message and mend the script.
TEST_F(SeccfgTools, ConfigPathWinsOverConfigAndLuaErrorsAreAnswersNotErrors)
{
    const ToolAnswer both = call("generate_seccfg",
        R"({"config":"return {","config_path":)" + quoted(profilePath("valid.lua")) + "}");
    EXPECT_FALSE(both.isError);
    EXPECT_TRUE(both.structured["ok"].GetBool()) << both.text;
    EXPECT_EQ(both.structured["ssu_mode"].GetInt(), 1);

    // Running the generator directly gives the expected message, so the test does not depend on
    // the wording of the Lua version in use.
    TiC29SeccfgGenerator generator;
    ASSERT_TRUE(generator.init());
    ASSERT_FALSE(generator.generateFromScript("return {"));
    const std::string message = generator.getLastError();
    ASSERT_FALSE(message.empty());
    for (const char* tool : {"generate_seccfg", "explain_seccfg"})
    {
        const ToolAnswer syntax = call(tool, R"({"config":"return {"})");
        EXPECT_FALSE(syntax.isError) << tool;
        EXPECT_EQ(toCompactJson(syntax.structured), R"({"ok":false,"lua_error":)" + quoted(message) + "}") << tool;
        EXPECT_EQ(syntax.text, "seccfg generation failed: " + message) << tool;
    }
    // A file that cannot be opened takes the same way as a syntax error, not that of a wrong
    // argument.
    const ToolAnswer missing = call("generate_seccfg", R"({"config_path":"/nonexistent/profile.lua"})");
    EXPECT_FALSE(missing.isError);
    EXPECT_FALSE(missing.structured["ok"].GetBool());
    EXPECT_TRUE(missing.structured.HasMember("lua_error"));
}

// Wrong arguments, unlike faulty profiles, are tool errors, and each text starts with the tool's
// name. Empty strings count as not given. Without a profile explain_seccfg turns to the cpu1
// image, so its message is the image reader's own, followed by a hint at the other two inputs.
TEST_F(SeccfgTools, ArgumentMistakesAreErrors)
{
    const struct
    {
        const char* tool;
        const char* arguments;
        const char* text;
    } cases[] = {
        {"generate_seccfg", "{}", "generate_seccfg requires 'config' (inline Lua) or 'config_path'."},
        {"generate_seccfg", R"({"config":"","config_path":""})",
            "generate_seccfg requires 'config' (inline Lua) or 'config_path'."},
        {"generate_seccfg", R"({"config":"return {}","overrides":{"ssu_mode":4}})",
            "generate_seccfg: overrides.ssu_mode must be 1, 2 or 3."},
        {"explain_seccfg", R"({"config":"return {}","overrides":{"mode":1}})",
            "explain_seccfg: overrides: unknown field 'mode'; only ssu_mode and route may be overridden."},
        {"explain_seccfg", "{}",
            "explain_seccfg: missing required base64 argument 'cpu1'. Provide 'config', 'config_path', or a base64 "
            "'cpu1' image."},
        {"explain_seccfg", R"({"cpu1":"AAAA"})",
            "explain_seccfg: argument 'cpu1' decodes to 3 bytes; a seccfg image is exactly 2048. Supply the whole "
            "block (generate_seccfg with include_images=true emits it), not a fragment. Provide 'config', "
            "'config_path', or a base64 'cpu1' image."},
        {"verify_seccfg", "{}", "verify_seccfg: missing required base64 argument 'cpu1'."},
        {"verify_seccfg", R"({"cpu1":"a-b_"})", "verify_seccfg: argument 'cpu1' is not valid base64."},
    };
    for (const auto& c : cases)
    {
        const ToolAnswer answer = call(c.tool, c.arguments);
        EXPECT_TRUE(answer.isError) << c.tool << " " << c.arguments;
        EXPECT_EQ(answer.text, c.text) << c.tool << " " << c.arguments;
    }
}

// Refusal is a third outcome beside success and a Lua error: the profile runs, but the generator
// will not hand out its images. explain_seccfg still reports on it, with ok true and
// generation_refused true, so callers have to check both members.
TEST_F(SeccfgTools, ARefusedProfileIsStillExplained)
{
    const std::string arguments = R"({"config_path":)" + quoted(profilePath("no-reflash.lua")) + "}";
    const ToolAnswer refused = call("generate_seccfg", arguments);
    EXPECT_FALSE(refused.isError);
    ASSERT_TRUE(refused.structured.IsObject()) << refused.text;
    EXPECT_FALSE(refused.structured["ok"].GetBool());
    EXPECT_TRUE(refused.structured["generation_refused"].GetBool());
    const std::string refusal = member(refused.structured, "generation_refusal");
    // Only the first sentence is pinned here; the full text is then compared between the two tools
    // and the answer's text.
    EXPECT_EQ(refusal.rfind("This profile leaves no way to reprogram the device.", 0), 0u) << refusal;
    EXPECT_EQ(refused.text, "seccfg generation refused: " + refusal);

    const ToolAnswer explained = call("explain_seccfg", arguments);
    EXPECT_FALSE(explained.isError) << explained.text;
    const rapidjson::Value& report = explained.structured;
    EXPECT_EQ(member(report, "report"), "tvx-seccfg-explain");
    EXPECT_TRUE(report["ok"].GetBool());
    EXPECT_TRUE(report["generation_refused"].GetBool());
    EXPECT_EQ(member(report, "generation_refusal"), refusal);
    // Holds the program's version string, so it has to be updated together with the version.
    EXPECT_EQ(member(report, "tool"), "tvx-agent 2.5.1-1");
    // The header names the route even though the call gave no overrides, so a report shows under
    // which rules it was made.
    EXPECT_EQ(member(report, "overrides"), "route = hs-se");
    ASSERT_TRUE(report["reflash_paths"].IsArray());
    for (const auto& path : report["reflash_paths"].GetArray())
        EXPECT_EQ(member(path, "verdict"), "BLOCKED");
    EXPECT_FALSE(explained.text.empty());
}

// The route only selects the rules of the review and can be applied to finished images. The mode
// is built into the bytes, so it can be overridden only where a profile is built anew.
TEST_F(SeccfgTools, ExplainingImagesTakesARouteButNoSsuMode)
{
    const ToolAnswer generated = generatedWithImages("lockout.lua");
    ASSERT_TRUE(generated.structured["ok"].GetBool()) << generated.text;
    const std::string cpu1 = quoted(member(generated.structured["images"], "CPU1"));
    const std::string cpu2 = quoted(member(generated.structured["images"], "CPU2"));

    // Mode 3 is the one lockout.lua is built with, so the override would change nothing. It is
    // refused all the same: its presence counts, not its value.
    const ToolAnswer mode = call("explain_seccfg", R"({"cpu1":)" + cpu1 + R"(,"overrides":{"ssu_mode":3}})");
    EXPECT_TRUE(mode.isError);
    EXPECT_EQ(mode.text, "explain_seccfg: overrides apply to a profile ('config'/'config_path'); a prebuilt cpu1 "
                         "image cannot be rebuilt at another ssu_mode.");

    const ToolAnswer route = call("explain_seccfg", R"({"cpu1":)" + cpu1 + R"(,"cpu2":)" + cpu2 +
                                                          R"(,"overrides":{"route":"hs-fs"}})");
    ASSERT_FALSE(route.isError) << route.text;
    EXPECT_EQ(member(route.structured, "overrides"), "route = hs-fs");
    // The flag is present for images as well, while the refusal text appears only with a refusal.
    EXPECT_FALSE(route.structured["generation_refused"].GetBool());
    EXPECT_FALSE(route.structured.HasMember("generation_refusal"));
    const auto& images = route.structured["images"];
    ASSERT_TRUE(images.IsObject()) << toCompactJson(images);
    EXPECT_TRUE(images.HasMember("CPU1"));
    EXPECT_TRUE(images.HasMember("CPU2"));

    // A profile's overrides show in the header.
    const ToolAnswer rung = call("explain_seccfg", R"({"config_path":)" + quoted(profilePath("lockout.lua")) +
                                                       R"(,"overrides":{"ssu_mode":1,"route":"hs-fs"}})");
    ASSERT_FALSE(rung.isError) << rung.text;
    // With both overrides given, the mode is named before the route.
    EXPECT_EQ(member(rung.structured, "overrides"), "ssu_mode = 1, route = hs-fs");
}

// A reference is only compared when its own image is there; alone it is neither an error nor an
// image to validate.
TEST_F(SeccfgTools, ReferencesWithoutTheirImageAddNothing)
{
    const ToolAnswer generated = generatedWithImages("lockout.lua");
    ASSERT_TRUE(generated.structured["ok"].GetBool()) << generated.text;
    const std::string cpu1Text = member(generated.structured["images"], "CPU1");
    const std::string cpu2 = quoted(member(generated.structured["images"], "CPU2"));

    const ToolAnswer onlyRef = call("verify_seccfg", R"({"cpu1":)" + quoted(cpu1Text) + R"(,"ref_cpu2":)" + cpu2 + "}");
    ASSERT_FALSE(onlyRef.isError) << onlyRef.text;
    // The member stays, as an empty object, when references were given but none could be compared.
    EXPECT_EQ(toCompactJson(onlyRef.structured["reference_diff"]), "{}");
    EXPECT_FALSE(onlyRef.structured["cpus"].HasMember("CPU2"));
    EXPECT_EQ(onlyRef.text, "Verified seccfg (CPU1 valid).");

    // A damaged CPU1 image fails validation and differs from its reference.
    std::string bytes;
    ASSERT_TRUE(decodeBase64(cpu1Text, bytes));
    // Flips a single bit behind the Base64 layer. The marker is still found, so the damage gets as
    // far as validation instead of being refused as an argument.
    bytes[0x10] = static_cast<char>(bytes[0x10] ^ 0x01);
    const ToolAnswer damaged = call("verify_seccfg", R"({"cpu1":)" + quoted(encodeBase64(bytes)) + R"(,"ref_cpu1":)" +
                                                         quoted(cpu1Text) + "}");
    // An invalid image is a proper answer of the verification and no tool error; callers have to
    // read all_valid or the closing words of the text.
    ASSERT_FALSE(damaged.isError) << damaged.text;
    EXPECT_FALSE(damaged.structured["all_valid"].GetBool());
    EXPECT_EQ(damaged.text, "Verified seccfg (CPU1 INVALID). Validation FAILED.");
    // Undoing the flip gives the expected value. The casts are needed because char may be signed,
    // and a byte above 127 would then print as a negative number.
    EXPECT_EQ(toCompactJson(damaged.structured["reference_diff"]["CPU1"]["diffs"]),
        R"([{"offset":"0x010","got":)" + std::to_string(static_cast<uint8_t>(bytes[0x10])) + R"(,"expected":)" +
            std::to_string(static_cast<uint8_t>(bytes[0x10] ^ 0x01)) + "}]");
}

TEST_F(SeccfgTools, OnlyCpu2AndItsReferenceGoWithoutTheMarker)
{
    const ToolAnswer generated = generatedWithImages("lockout.lua");
    ASSERT_TRUE(generated.structured["ok"].GetBool()) << generated.text;
    const std::string cpu1 = quoted(member(generated.structured["images"], "CPU1"));
    // 2048 zero bytes have the right size, so only the marker check can refuse them.
    const std::string unmarked = quoted(encodeBase64(std::string(2048, '\0')));

    const ToolAnswer cpu2 = call("verify_seccfg", R"({"cpu1":)" + cpu1 + R"(,"cpu2":)" + unmarked + R"(,"ref_cpu2":)" +
                                                      unmarked + "}");
    ASSERT_FALSE(cpu2.isError) << cpu2.text;
    // The block counts as loaded and is compared with its reference; the test makes no claim about
    // its validity.
    EXPECT_TRUE(cpu2.structured["cpus"]["CPU2"]["loaded"].GetBool());
    EXPECT_TRUE(cpu2.structured["reference_diff"]["CPU2"]["identical"].GetBool());
    for (const char* name : {"cpu1", "cpu3", "ref_cpu1", "ref_cpu3"})
    {
        // Every name except cpu1 needs a good cpu1 beside it, or the missing required image would
        // be reported instead of the marker.
        const std::string others = std::string(name) == "cpu1" ? "" : R"("cpu1":)" + cpu1 + ",";
        const ToolAnswer refused = call("verify_seccfg", "{" + others + "\"" + name + "\":" + unmarked + "}");
        EXPECT_TRUE(refused.isError) << name;
        EXPECT_EQ(refused.text, std::string("verify_seccfg: argument '") + name +
                                    "' carries no security-configuration marker; it is not a seccfg image.");
    }
    // explain_seccfg applies the same marker rule to cpu3 and adds its usual hint to the message.
    const ToolAnswer explained = call("explain_seccfg", R"({"cpu1":)" + cpu1 + R"(,"cpu3":)" + unmarked + "}");
    EXPECT_TRUE(explained.isError);
    EXPECT_EQ(explained.text, "explain_seccfg: argument 'cpu3' carries no security-configuration marker; it is not a "
                              "seccfg image. Provide 'config', 'config_path', or a base64 'cpu1' image.");
}

// The same bytes are valid under one route's rules and invalid under the other's, so a review has
// to use the route the images were generated for.
TEST_F(SeccfgTools, AnHsFsRouteIsReviewedOnThatRoute)
{
    // A seccfg owner that only the hs-fs review waives.
    const std::string profile = "return { flasher = { link = 'LINK1' }, update_owners = { seccfg = { cpu = 'CPU1', "
                                "link = 'LINK3' } }, system_links = { { name = 'LINK2', is_link2 = true, code_flash_kb "
                                "= 64 }, { name = 'LINK1', is_link1 = true } }, system_stacks = {}, modules = {}, "
                                "sandboxes = {}, flash_load_size_kb = 16 }";
    // The override is the only thing that names the route, as the profile itself does not; it has
    // to reach the validation as well as the generator for all three CPUs to come out valid.
    const ToolAnswer generated = call("generate_seccfg", R"({"config":)" + quoted(profile) +
                                                             R"(,"include_images":true,"overrides":{"route":"hs-fs"}})");
    ASSERT_TRUE(generated.structured.IsObject()) << generated.text;
    ASSERT_TRUE(generated.structured["ok"].GetBool()) << generated.text;
    EXPECT_EQ(member(generated.structured, "route"), "hs-fs");
    EXPECT_EQ(generated.text, "Generated seccfg (CPU1 valid, CPU2 valid, CPU3 valid).");

    // verify_seccfg takes no route: the same images under the hs-se rules.
    std::string arguments = "{";
    // cpu[3] is the digit of the label, so the loop builds the arguments cpu1, cpu2 and cpu3, with
    // a comma before each but the first.
    for (const char* cpu : {"CPU1", "CPU2", "CPU3"})
        arguments += std::string(arguments.size() > 1 ? "," : "") + "\"cpu" + cpu[3] + "\":" +
                     quoted(member(generated.structured["images"], cpu));
    const ToolAnswer verified = call("verify_seccfg", arguments + "}");
    // Only CPU1 fails, and the single error below concerns the seccfg update owner that the
    // profile sets to CPU1 with LINK3.
    EXPECT_EQ(verified.text, "Verified seccfg (CPU1 INVALID, CPU2 valid, CPU3 valid). Validation FAILED.");
    const rapidjson::Value& errors = verified.structured["cpus"]["CPU1"]["errors"];
    ASSERT_EQ(errors.Size(), 1u);
    // Compares only the start of the message up to the rule that was broken; the text after it may
    // change.
    EXPECT_EQ(std::string(errors[0].GetString()).rfind("SECCFG-ERROR: Seccfg update config = 0xc103 is not an update "
                                                       "owner this route programs as",
                  0),
        0u);
}

} // namespace agent_test
