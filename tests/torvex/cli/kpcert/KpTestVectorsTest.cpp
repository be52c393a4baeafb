// The test-vectors file of reproducible key-provisioning certificates.
#include "../../../hex/HexTestSupport.h"
#include "torvex/cli/kpcert/KpTestVectors.h"

#include <gtest/gtest.h>

using cli::KpTestVectors;

namespace {

// Goes through std::string because toHex takes text; the bytes are copied one for one, zeros
// included.
std::string hexOf(const std::vector<uint8_t>& bytes)
{
    return hextest::toHex(std::string(bytes.begin(), bytes.end()));
}

// The directory object stays in scope until the read has returned. The path is not handed back, so
// tests whose expected error contains it write their own file instead.
bool readText(const std::string& text, KpTestVectors& record, std::string& error)
{
    hextest::TemporaryDirectory directory;
    const auto path = directory / "vectors.json";
    hextest::writeFile(path, text);
    return cli::readTestVectors(path.string(), record, error);
}

TEST(KpTestVectors, WholeFile)
{
    KpTestVectors record;
    std::string error;
    // Unknown members such as "other" and "more" are skipped, and "unused" shows that field names
    // are not checked against a list. The times are kept as plain text, so "anything" is accepted.
    // The name smek appears twice on purpose: its second entry carries only an iv.
    ASSERT_TRUE(readText(R"({
        "primary": {"serial": "0x0102", "not_before": "240101000000Z", "not_after": "anything"},
        "secondary": {"serial": "80  00"},
        "other": [1, 2, {"x": null}],
        "fields": {
            "smek": {"iv": "000102030405060708090a0b0c0d0e0f", "rs": "11"},
            "bmek": {},
            "ext-otp": {"rs": "22"},
            "smek": {"iv": "ff"},
            "unused": {"iv": "33", "more": 4}
        }
    })",
                         record, error))
        << error;
    EXPECT_EQ("0102", hexOf(record.primary.serial));
    EXPECT_EQ("240101000000Z", record.primary.notBefore);
    EXPECT_EQ("anything", record.primary.notAfter);
    EXPECT_EQ("8000", hexOf(record.secondary.serial));
    // The secondary object gives only a serial, so its times keep their empty initial value.
    EXPECT_TRUE(record.secondary.notBefore.empty());
    // A later entry of a name replaces an earlier one; an empty object stores nothing.
    ASSERT_EQ(2u, record.ivs.size());
    EXPECT_EQ("FF", hexOf(record.ivs.at("smek")));
    EXPECT_EQ("33", hexOf(record.ivs.at("unused")));
    // Replacement works for each value separately: the second smek entry changes the iv from 16
    // bytes to FF, but the rs of 11 from the first entry remains.
    ASSERT_EQ(2u, record.randomStrings.size());
    EXPECT_EQ("11", hexOf(record.randomStrings.at("smek")));
    EXPECT_EQ("22", hexOf(record.randomStrings.at("ext-otp")));
}

TEST(KpTestVectors, EmptyObjectFixesNothing)
{
    KpTestVectors record;
    std::string error;
    // Blanks and a line end around the object are allowed, and each section is optional.
    ASSERT_TRUE(readText(" {} \n", record, error)) << error;
    EXPECT_TRUE(record.primary.serial.empty() && record.secondary.notAfter.empty() && record.ivs.empty() &&
                record.randomStrings.empty());
}

TEST(KpTestVectors, Refusals)
{
    // The first five rows fail as JSON or at the top level, and all give the same message with the
    // path; the later rows name the offending member instead. An empty serial is an error and not
    // the same as leaving it out. In the last row a good iv does not save the entry from its bad
    // rs.
    const struct
    {
        const char* text;
        const char* error; // "%p" stands for the path
    } cases[] = {
        {"[1, 2]", "%p is not a JSON object"},
        {"", "%p is not a JSON object"},
        {"{\"primary\": {}} // note", "%p is not a JSON object"},
        {"{\"primary\": {},}", "%p is not a JSON object"},
        {"{\"a\": NaN}", "%p is not a JSON object"},
        {"{\"primary\": 5}", "'primary' is not an object"},
        {"{\"secondary\": \"x\"}", "'secondary' is not an object"},
        {"{\"primary\": {\"serial\": 12}}", "'serial' is not a hexadecimal string."},
        {"{\"primary\": {\"serial\": \"\"}}", "'serial' is not a hexadecimal string."},
        {"{\"primary\": {\"serial\": \"0X01\"}}", "'serial' is not a hexadecimal string."},
        {"{\"primary\": {\"not_before\": 1}}", "'not_before' is not a string."},
        {"{\"secondary\": {\"not_after\": null}}", "'not_after' is not a string."},
        {"{\"fields\": []}", "'fields' is not an object"},
        {"{\"fields\": {\"bmek\": 7}}", "field 'bmek' is not an object"},
        {"{\"fields\": {\"smek\": {\"iv\": \"0g\"}}}", "'iv' is not a hexadecimal string."},
        {"{\"fields\": {\"smek\": {\"iv\": \"00\", \"rs\": true}}}", "'rs' is not a hexadecimal string."},
    };
    for (const auto& c : cases)
    {
        KpTestVectors record;
        std::string error;
        hextest::TemporaryDirectory directory;
        const auto path = directory / "v.json";
        hextest::writeFile(path, c.text);
        EXPECT_FALSE(cli::readTestVectors(path.string(), record, error)) << c.text;
        std::string expected = c.error;
        // rfind with position 0 matches only at the very start, so this asks whether the text
        // begins with the marker. The two marker characters are then exchanged for the path, which
        // is known only at run time.
        if (expected.rfind("%p", 0) == 0)
            expected = path.string() + expected.substr(2);
        EXPECT_EQ(expected, error) << c.text;
    }
}

TEST(KpTestVectors, OneIvByteIsStoredForTheBuilderToRefuse)
{
    KpTestVectors record;
    std::string error;
    // The reader checks the notation but not the length: one byte is stored here just as the 16
    // bytes are in WholeFile.
    ASSERT_TRUE(readText(R"({"fields": {"smek": {"iv": "00"}}})", record, error)) << error;
    EXPECT_EQ("00", hexOf(record.ivs.at("smek")));
    EXPECT_TRUE(record.randomStrings.empty());
}

TEST(KpTestVectors, MissingFileAndNesting)
{
    KpTestVectors record;
    std::string error;
    EXPECT_FALSE(cli::readTestVectors("/nonexistent/vectors.json", record, error));
    EXPECT_EQ("cannot read /nonexistent/vectors.json", error);

    hextest::TemporaryDirectory directory;
    // A directory exists but has no text to read, and it is reported in the same words as a
    // missing file.
    EXPECT_FALSE(cli::readTestVectors(directory.path().string(), record, error));
    EXPECT_EQ("cannot read " + directory.path().string(), error);

    // The file is strict JSON nested at most 32 levels deep.
    const auto nested = [](int depth)
    { return "{\"other\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + ", \"x\": {}}"; };
    // The outer object counts as the first level, so nested(32) has 31 arrays inside it. The "x"
    // object after them sits on level 2 and passes only if closing an array lowers the count
    // again.
    EXPECT_TRUE(readText(nested(32), record, error)) << error;
    EXPECT_FALSE(readText(nested(33), record, error));
    // Deep unclosed input must come back as an ordinary refusal; a parser recursing without a
    // limit could exhaust the stack here.
    EXPECT_FALSE(readText(std::string(100000, '['), record, error));
}

} // namespace
