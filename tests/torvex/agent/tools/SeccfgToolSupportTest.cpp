// The security-configuration tools' shared pieces: strict Base64 image arguments, the overrides argument,
// the codec against coreutils base64, per-CPU validation and the byte diff of an image with a reference.
#include "hex/HexTestSupport.h"
#include "security/seccfg/SeccfgImageWriter.h"

#include "torvex/agent/tools/SeccfgToolSupport.h"

#include "image/JsonParse.h"
#include "security/seccfg/TiC29SecurityConfig.h"
#include "utils/Base64.h"

#include <gtest/gtest.h>

#include <random>

namespace agent_test {

namespace {

using agent::SeccfgImage;

// Base64 turns each started group of 3 bytes into 4 characters, so a 2048-byte image gives 683 * 4
// = 2732 characters, the length the tests below expect.
std::string encoded(const SeccfgImage& image)
{
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

// Name and text are copied into the document's own allocator, so the result may outlive both
// strings. The text goes in with its length, which keeps control bytes and bytes above 127 as they
// are.
rapidjson::Document argumentsWith(const std::string& name, const std::string& text)
{
    rapidjson::Document arguments(rapidjson::kObjectType);
    arguments.AddMember(rapidjson::Value(name.c_str(), arguments.GetAllocator()),
        rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), arguments.GetAllocator()),
        arguments.GetAllocator());
    return arguments;
}

// Uses EXPECT because the fatal ASSERT macros return without a value and cannot stand in a
// function that returns one. A text that does not parse fails the test but still yields a
// document.
rapidjson::Document parsed(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    EXPECT_FALSE(document.HasParseError()) << json;
    return document;
}

// A production CPU1 image that validates clean.
SeccfgImage validCpu1()
{
    return seccfgtest::mode3Image().fixCrc().bytes;
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
// platform and a failure can be repeated. Each byte is the low 8 bits of one draw.
SeccfgImage randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    SeccfgImage bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

// The outcome of one read, bundled so that a test can look at the flag, the bytes and the message
// together.
struct ImageRead
{
    bool ok = false;
    SeccfgImage image;
    std::string error;
};

// Reads the argument "cpu1" whatever block a test has in mind; the two flags, not the name, choose
// the rules. The defaults are the strictest pair: the argument must be there and must carry the
// marker.
ImageRead readImage(const rapidjson::Value& arguments, bool required = true, bool checkMarker = true)
{
    ImageRead read;
    read.image = {1, 2, 3}; // the reader clears what it is given
    read.ok = agent::getSeccfgImageArg(arguments, "cpu1", required, checkMarker, read.image, read.error);
    return read;
}

} // namespace

TEST(SeccfgImageArgument, AWholeImageDecodesEvenWrappedWithCrLfLines)
{
    const SeccfgImage image = validCpu1();
    const std::string text = encoded(image);
    // 2048 is 682 * 3 + 2, so the last group holds two bytes and the text ends in a single '=',
    // which the end of this test builds on.
    ASSERT_EQ(text.size(), 2732u);
    ImageRead read = readImage(argumentsWith("cpu1", text));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.image, image);

    // Lines of 76 characters make 35 full lines and one of 72. The last line gets its CR LF as
    // well, so blanks also follow the padding.
    std::string wrapped;
    for (size_t at = 0; at < text.size(); at += 76)
        wrapped += text.substr(at, 76) + "\r\n";
    read = readImage(argumentsWith("cpu1", " \t" + wrapped));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.image, image);

    // The first '=' ends the data: what follows it is not looked at.
    ASSERT_EQ(text.back(), '=');
    // The minus sign and the underscore here are refused when they stand before the padding, as
    // the next test shows; after it they do not count.
    read = readImage(argumentsWith("cpu1", text + "-_!not base64 at all\x01"));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.image, image);
}

TEST(SeccfgImageArgument, RefusalsSayWhatIsWrong)
{
    // 2049 is exactly 683 * 3, so one byte too many encodes to the same 2732 characters as a
    // proper image, only without padding. The length of the text cannot tell them apart; the
    // decoded size has to be checked.
    SeccfgImage longer = validCpu1();
    longer.push_back(0);
    const std::string longText = encoded(longer);
    ASSERT_EQ(longText.size(), 2732u);
    std::string urlSafe = encoded(validCpu1());
    // Minus sign and underscore belong to the URL-safe Base64 alphabet. Overwriting one character
    // keeps the length right, so the alphabet alone causes the refusal.
    urlSafe[10] = '-';
    std::string underscore = encoded(validCpu1());
    underscore[100] = '_';
    std::string control = encoded(validCpu1());
    // A vertical tab counts as white space for isspace, but the reader skips only blanks such as
    // space, tab, CR and LF.
    control[5] = '\x0b';
    std::string highByte = encoded(validCpu1());
    // Where char is signed this byte is a negative number, a case the reader has to refuse like
    // any other foreign character.
    highByte[7] = '\xc3';

    const std::string notBase64 = "argument 'cpu1' is not valid base64.";
    // Text with characters outside the alphabet gets the general message; text that decodes gets
    // its byte count. QUJD is one full group and gives 3 bytes. Blanks alone decode to 0 bytes and
    // report a size, whereas an empty string has a message of its own.
    const struct
    {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"2049 bytes", longText,
            "argument 'cpu1' decodes to 2049 bytes; a seccfg image is exactly 2048. Supply the whole block "
            "(generate_seccfg with include_images=true emits it), not a fragment."},
        {"a fragment", "QUJD",
            "argument 'cpu1' decodes to 3 bytes; a seccfg image is exactly 2048. Supply the whole block "
            "(generate_seccfg with include_images=true emits it), not a fragment."},
        {"only blanks", " \r\n", "argument 'cpu1' decodes to 0 bytes; a seccfg image is exactly 2048. Supply the "
                                 "whole block (generate_seccfg with include_images=true emits it), not a fragment."},
        {"minus sign", urlSafe, notBase64},
        {"underscore", underscore, notBase64},
        {"vertical tab", control, notBase64},
        {"byte above 127", highByte, notBase64},
        {"empty", "", "empty argument 'cpu1'."},
    };
    for (const auto& c : cases)
    {
        const ImageRead read = readImage(argumentsWith("cpu1", c.text));
        EXPECT_FALSE(read.ok) << c.what;
        EXPECT_EQ(read.error, c.error) << c.what;
        // The image held three bytes before the call, so an empty one shows that a refusal clears
        // it and leaves no partly decoded data to the caller.
        EXPECT_TRUE(read.image.empty()) << c.what;
    }

    rapidjson::Document none(rapidjson::kObjectType);
    ImageRead read = readImage(none);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "missing required base64 argument 'cpu1'.");
    // A value of the wrong type is reported just like an absent one.
    const rapidjson::Document number = parsed(R"({"cpu1": 5})");
    EXPECT_EQ(readImage(number).error, "missing required base64 argument 'cpu1'.");

    // An optional image may be absent or empty.
    for (const rapidjson::Value* arguments : {static_cast<const rapidjson::Value*>(&none),
             static_cast<const rapidjson::Value*>(&number)})
    {
        // Without the required flag even the number 5 passes as absent. The result is then success
        // with an empty image, so callers have to test for emptiness before they use the bytes.
        read = readImage(*arguments, false);
        EXPECT_TRUE(read.ok) << read.error;
        EXPECT_TRUE(read.image.empty());
    }
    read = readImage(argumentsWith("cpu1", ""), false);
    EXPECT_TRUE(read.ok);
    EXPECT_TRUE(read.image.empty());
}

// The block has the right size and valid Base64, so the marker alone decides. The reader takes its
// cue from the flag and not from the argument's name, which is why "cpu1" can play the part of
// CPU2's block here.
TEST(SeccfgImageArgument, TheMarkerIsTestedOnlyWhereAsked)
{
    const SeccfgImage unmarked(2048, 0xA5);
    ASSERT_FALSE(TiC29SecurityConfig::isSecurityConfigPresent(unmarked));
    ImageRead read = readImage(argumentsWith("cpu1", encoded(unmarked)), true, true);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "argument 'cpu1' carries no security-configuration marker; it is not a seccfg image.");
    EXPECT_TRUE(read.image.empty());
    // CPU2's block is taken without it.
    read = readImage(argumentsWith("cpu1", encoded(unmarked)), false, false);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.image, unmarked);
}

// A mode of 0 means that none was given, and the route falls back to hs-se. Since an explicit
// hs-se gives the same route, only routeGiven tells the two apart. A mode written as 2.0 or 2e0 is
// a floating-point number to the JSON reader and gets the type message; 18446744073709551615 is
// still an integer and gets the range message.
TEST(SeccfgOverrides, TheArgumentIsReadOrRefusedInOrder)
{
    const struct
    {
        const char* arguments;
        bool ok;
        int ssuMode;
        const char* route;
        bool routeGiven;
        const char* error;
    } cases[] = {
        {R"({})", true, 0, "hs-se", false, ""},
        {R"({"overrides":{}})", true, 0, "hs-se", false, ""},
        {R"({"overrides":{"ssu_mode":2,"route":"hs-fs"}})", true, 2, "hs-fs", true, ""},
        {R"({"overrides":{"route":"hs-se"}})", true, 0, "hs-se", true, ""},
        {R"({"overrides":{"ssu_mode":1}})", true, 1, "hs-se", false, ""},
        {R"({"overrides":[1]})", false, 0, "", false, "overrides must be an object, e.g. { \"ssu_mode\": 1 }."},
        {R"({"overrides":null})", false, 0, "", false, "overrides must be an object, e.g. { \"ssu_mode\": 1 }."},
        {R"({"overrides":{"ssu_mode":"2"}})", false, 0, "", false, "overrides.ssu_mode must be the integer 1, 2 or 3."},
        {R"({"overrides":{"ssu_mode":2.0}})", false, 0, "", false, "overrides.ssu_mode must be the integer 1, 2 or 3."},
        {R"({"overrides":{"ssu_mode":2e0}})", false, 0, "", false, "overrides.ssu_mode must be the integer 1, 2 or 3."},
        {R"({"overrides":{"ssu_mode":4}})", false, 0, "", false, "overrides.ssu_mode must be 1, 2 or 3."},
        {R"({"overrides":{"ssu_mode":0}})", false, 0, "", false, "overrides.ssu_mode must be 1, 2 or 3."},
        {R"({"overrides":{"ssu_mode":18446744073709551615}})", false, 0, "", false,
            "overrides.ssu_mode must be 1, 2 or 3."},
        {R"({"overrides":{"mode":1}})", false, 0, "", false,
            "overrides: unknown field 'mode'; only ssu_mode and route may be overridden."},
        {R"({"overrides":{"route":"HS-FS"}})", false, 0, "", false, "overrides.route must be \"hs-se\" or \"hs-fs\"."},
        {R"({"overrides":{"route":7}})", false, 0, "", false, "overrides.route must be \"hs-se\" or \"hs-fs\"."},
        // The foreign field is reported before a bad route, the route before a bad mode.
        {R"({"overrides":{"route":"x","ssu_mode":9,"z":1}})", false, 0, "", false,
            "overrides: unknown field 'z'; only ssu_mode and route may be overridden."},
        {R"({"overrides":{"ssu_mode":9,"route":"x"}})", false, 0, "", false,
            "overrides.route must be \"hs-se\" or \"hs-fs\"."},
    };
    for (const auto& c : cases)
    {
        const rapidjson::Document arguments = parsed(c.arguments);
        // Fresh for each row, so that the defaults seen in a row are the structure's own and not
        // left over from the row before.
        agent::SeccfgOverrides overrides;
        std::string error;
        EXPECT_EQ(agent::readOverrides(arguments, overrides, error), c.ok) << c.arguments;
        EXPECT_EQ(error, c.error) << c.arguments;
        // For refused rows the mode and route columns are mere fillers; what the structure holds
        // after a refusal is not part of the contract tested here.
        if (!c.ok)
            continue;
        EXPECT_EQ(overrides.ssuMode, c.ssuMode) << c.arguments;
        EXPECT_EQ(overrides.route, c.route) << c.arguments;
        EXPECT_EQ(overrides.routeGiven, c.routeGiven) << c.arguments;
    }
}

// Comparing the serialised text also pins the order of the members and every word of the
// descriptions. The closed schema matches readOverrides, which refuses any field other than these
// two.
TEST(SeccfgOverrides, TheSchemaIsClosedWithTheTwoFields)
{
    // Only lends its allocator; it has to outlive the schema, whose strings and members live
    // there.
    rapidjson::Document holder;
    const rapidjson::Value schema = agent::overridesSchema(holder.GetAllocator());
    EXPECT_EQ(toCompactJson(schema),
        R"({"type":"object","description":"Build-time overrides applied to the profile: { \"ssu_mode\": 1 } builds )"
        R"(the mode-1 rung of a ladder from the same file; { \"route\": \"hs-fs\" } reviews it for tvx-cli dared. )"
        R"(Recorded in the explain report's header.","properties":{"ssu_mode":{"type":"integer","description":)"
        R"("Build the profile as if its ssu_mode were this (1, 2 or 3), leaving the file unchanged."},"route":)"
        R"({"type":"string","enum":["hs-se","hs-fs"],"description":"The programming route: \"hs-se\" (tvx-cli )"
        R"(dared-cp, the default) or \"hs-fs\" (tvx-cli dared). An update owner the profile leaves unset defaults )"
        R"(to CPU-HSM/LINK2 on hs-se and CPU1/LINK1 on hs-fs, and the review applies that route's rules."}},)"
        R"("additionalProperties":false})");
}

// Sizes 0 to 5 cover each remainder of a division by 3, hence no, two and one padding characters,
// and 2048 is the size of a real image.
TEST(SeccfgBase64, TheCodecEncodesAsCoreutilsBase64)
{
    hextest::TemporaryDirectory directory;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{2048}})
    {
        const SeccfgImage bytes = randomBytes(size, static_cast<unsigned>(size) + 1);
        const auto file = directory.path() / "bytes";
        hextest::writeFile(file, std::string(bytes.begin(), bytes.end()));
        int status = -1;
        // The option -w0 turns off the wrapping at 76 columns, so the output compares directly
        // with the codec's single line. The quotes keep the path one word for the shell.
        const std::string reference = hextest::runCommand("base64 -w0 '" + file.string() + "'", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(encoded(bytes), reference) << size << " bytes";
    }
    EXPECT_EQ(encoded(validCpu1()).size(), 2732u);
}

// Empty images stand for CPUs that were not supplied: they appear neither in the status text nor
// under cpus, and all_valid covers just the ones given.
TEST(SeccfgValidation, OneValidCpu1Image)
{
    rapidjson::Document result(rapidjson::kObjectType);
    const SeccfgImage cpu1 = validCpu1();
    const std::string status = agent::validateSeccfgImages(cpu1, {}, {}, false, result, result.GetAllocator());
    EXPECT_EQ(status, "CPU1 valid");
    // Collected into a list because the order of the members is checked too, not only their
    // presence.
    std::vector<std::string> members;
    for (const auto& member : result.GetObject())
        members.emplace_back(member.name.GetString());
    EXPECT_EQ(members, (std::vector<std::string>{"ssu_mode", "ssu_mode_raw", "cpus", "all_valid"}));
    EXPECT_EQ(result["ssu_mode"].GetInt(), 3);
    EXPECT_EQ(result["ssu_mode_raw"].GetUint(), TiC29SecurityConfig::SSUMODE_3);
    EXPECT_TRUE(result["all_valid"].GetBool());
    ASSERT_EQ(result["cpus"].MemberCount(), 1u);
    const rapidjson::Value& summary = result["cpus"]["CPU1"];
    EXPECT_TRUE(summary["loaded"].GetBool());
    EXPECT_TRUE(summary["valid"].GetBool());
    EXPECT_EQ(summary["errors"].Size(), 0u);
    // The expected summary comes from the configuration class loaded with the same bytes, so a
    // change of its wording needs no change here.
    TiC29SecurityConfig config = seccfgtest::loaded(TI_CERT_SECCFG_CPU1, cpu1);
    EXPECT_EQ(summary["summary"].GetString(), config.getSecuritySummary());
}

// The damaged image is passed in third place with the second left empty. Labels follow the place
// and not the number of images, so it stays CPU3.
TEST(SeccfgValidation, AnInvalidSecondCpuMakesTheWholeInvalid)
{
    rapidjson::Document result(rapidjson::kObjectType);
    SeccfgImage broken = validCpu1();
    // Flips all eight bits of the byte, so it differs from the old value whatever that was.
    broken[TiC29SecurityConfig::SECCFG_STATUS_1] ^= 0xFF;
    const std::string status =
        agent::validateSeccfgImages(validCpu1(), {}, broken, false, result, result.GetAllocator());
    EXPECT_EQ(status, "CPU1 valid, CPU3 INVALID");
    EXPECT_FALSE(result["all_valid"].GetBool());
    EXPECT_FALSE(result["cpus"].HasMember("CPU2"));
    const rapidjson::Value& cpu3 = result["cpus"]["CPU3"];
    EXPECT_TRUE(cpu3["loaded"].GetBool());
    EXPECT_FALSE(cpu3["valid"].GetBool());
    // Asserted before the element is read; exactly one error also means that the bad status brings
    // no further reports with it.
    ASSERT_EQ(cpu3["errors"].Size(), 1u);
    EXPECT_EQ(std::string(cpu3["errors"][0].GetString()), "SECCFG-ERROR: CPU3 seccfg status is invalid");
}

// The count covers every differing byte, while the list stops after 128 entries and truncated says
// that more exist.
TEST(SeccfgDiff, CountsAndListsTheFirst128Differences)
{
    rapidjson::Document holder;
    auto& allocator = holder.GetAllocator();
    const SeccfgImage image = randomBytes(2048, 7);

    EXPECT_EQ(toCompactJson(agent::diffSeccfgImages(image, image, allocator)),
        R"({"identical":true,"byte_diff_count":0,"truncated":false,"diffs":[]})");

    SeccfgImage inverted = image;
    // A byte never equals its complement, so all 2048 positions differ. The cast is needed because
    // ~ works on the promoted int.
    for (uint8_t& byte : inverted)
        byte = static_cast<uint8_t>(~byte);
    rapidjson::Value all = agent::diffSeccfgImages(image, inverted, allocator);
    EXPECT_FALSE(all["identical"].GetBool());
    EXPECT_EQ(all["byte_diff_count"].GetUint(), 2048u);
    EXPECT_TRUE(all["truncated"].GetBool());
    ASSERT_EQ(all["diffs"].Size(), 128u);
    EXPECT_EQ(std::string(all["diffs"][0]["offset"].GetString()), "0x000");
    EXPECT_EQ(all["diffs"][0]["got"].GetUint(), image[0]);
    EXPECT_EQ(all["diffs"][0]["expected"].GetUint(), inverted[0]);
    // The list runs in ascending order from offset 0, so its 128th entry is 127, written 0x07f.
    EXPECT_EQ(std::string(all["diffs"][127]["offset"].GetString()), "0x07f");

    // Exactly 128 differences list them all, not truncated; offsets keep three digits.
    SeccfgImage some = image;
    // 1920 to 2047 are 128 offsets, 0x780 to 0x7ff, exactly the cap. Truncated must stay false
    // here, which a comparison with >= instead of > would get wrong.
    for (size_t offset = 1920; offset < 2048; ++offset)
        some[offset] ^= 1;
    rapidjson::Value exact = agent::diffSeccfgImages(some, image, allocator);
    EXPECT_EQ(exact["byte_diff_count"].GetUint(), 128u);
    EXPECT_FALSE(exact["truncated"].GetBool());
    ASSERT_EQ(exact["diffs"].Size(), 128u);
    EXPECT_EQ(std::string(exact["diffs"][0]["offset"].GetString()), "0x780");
    EXPECT_EQ(std::string(exact["diffs"][127]["offset"].GetString()), "0x7ff");

    // Two single changes fix the whole text of a short result: got is taken from the first image,
    // expected from the second, and the offset 10 is padded to 0x00a.
    SeccfgImage two = image;
    two[0x0a] ^= 0x10;
    two[0x7ff] ^= 0x01;
    EXPECT_EQ(toCompactJson(agent::diffSeccfgImages(two, image, allocator)),
        R"({"identical":false,"byte_diff_count":2,"truncated":false,"diffs":[{"offset":"0x00a","got":)" +
            std::to_string(two[0x0a]) + R"(,"expected":)" + std::to_string(image[0x0a]) +
            R"(},{"offset":"0x7ff","got":)" + std::to_string(two[0x7ff]) + R"(,"expected":)" +
            std::to_string(image[0x7ff]) + "}]}");

    // With unequal sizes no bytes are compared. The result has a different shape, without
    // identical or diffs, so a reader has to look for size_mismatch first.
    EXPECT_EQ(toCompactJson(agent::diffSeccfgImages(SeccfgImage(2047), image, allocator)),
        R"({"size_mismatch":true,"size":2047,"ref_size":2048})");
}

} // namespace agent_test
