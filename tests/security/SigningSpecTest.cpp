// Reading signing specifications: member types, slot forms, and the texts of refusal.
#include "security/TiCertificateGenerator.h"
#include "utils/Pkcs11Utils.h"

#include <gtest/gtest.h>

namespace {

// The error is the whole expected text, so a changed wording in the generator, or in a library
// message it passes on, fails the case.
struct SpecCase
{
    const char* spec;
    const char* error;
};

class SpecRefusals : public testing::TestWithParam<SpecCase>
{
};

// One static generator serves each case in turn, so a refusal has to replace the error text left
// by the previous one and must not leave PKCS#11 use switched on or a token held.
TEST_P(SpecRefusals, NameTheReason)
{
    static TiCertificateGenerator generator;
    EXPECT_FALSE(generator.setSigningSpec(GetParam().spec));
    EXPECT_EQ(GetParam().error, generator.getLastError()) << GetParam().spec;
    EXPECT_FALSE(generator.usingPkcs11);
    EXPECT_FALSE(generator.pkcs11Token);
}

const std::string kPrefix = "Failed to deserialize signing spec: ";

// The first text ends in two full stops, the JSON parser's own and the one the wrapper adds.
// "stoul" is the standard library's exception text, the same for "zz", which has no hex digit, and
// for the 17-digit value, which overflows 64 bits. The last four entries each lack one of pin,
// slot, provider and id, in that order; they parse, so their refusal has no "Failed to
// deserialize" prefix.
INSTANTIATE_TEST_SUITE_P(
    Specs, SpecRefusals,
    testing::Values(
        SpecCase{"{", "Failed to deserialize signing spec: Failed to parse JSON: Missing a name for object member.."},
        SpecCase{"[1]", "Failed to deserialize signing spec: JSON root must be an object."},
        SpecCase{R"({"pkcs11":1})", "Failed to deserialize signing spec: 'pkcs11' must be an object."},
        SpecCase{R"({"pkcs11":{"provider":1}})", "Failed to deserialize signing spec: 'provider' must be a string."},
        SpecCase{R"({"pkcs11":{"pin":1234}})", "Failed to deserialize signing spec: 'pin' must be a string."},
        SpecCase{R"({"pkcs11":{"id":1}})", "Failed to deserialize signing spec: 'id' must be a string."},
        SpecCase{R"({"pkcs11":{"tag":1}})", "Failed to deserialize signing spec: 'tag' must be a string."},
        SpecCase{R"({"pkcs11":{"slot":true}})",
                 "Failed to deserialize signing spec: 'slot' must be a number or hex string."},
        SpecCase{R"({"pkcs11":{"slot":1.5}})",
                 "Failed to deserialize signing spec: 'slot' must be a number or hex string."},
        SpecCase{R"({"pkcs11":{"slot":"zz"}})",
                 "Failed to deserialize signing spec: Invalid hex string for 'slot' field: stoul."},
        SpecCase{R"({"pkcs11":{"slot":"0x1FFFFFFFFFFFFFFFF"}})",
                 "Failed to deserialize signing spec: Invalid hex string for 'slot' field: stoul."},
        SpecCase{R"({"key":5})", "Failed to deserialize signing spec: 'key' must be a string."},
        SpecCase{R"({"wrapped-key":5})", "Failed to deserialize signing spec: 'wrapped-key' must be a string."},
        SpecCase{R"({})", "No valid signing key configuration provided."},
        SpecCase{R"({"pkcs11":{"provider":"/x.so","slot":1,"id":"01"}})",
                 "No valid signing key configuration provided."},
        SpecCase{R"({"pkcs11":{"provider":"/x.so","pin":"1","id":"01"}})",
                 "No valid signing key configuration provided."},
        SpecCase{R"({"pkcs11":{"slot":1,"pin":"1","id":"01"}})", "No valid signing key configuration provided."},
        SpecCase{R"({"pkcs11":{"provider":"/x.so","slot":1,"pin":"1"}})",
                 "No valid signing key configuration provided."}));

// Texts are read as base 16 with or without a prefix, so "1f" gives 31, and reading stops at the
// first character that doesn't fit: "12zz" gives 0x12, and "0x" gives the 0 before the x. JSON
// numbers keep their low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, and -1 becomes 0xFFFFFFFF.
TEST(SlotForms, NumbersAndHexadecimalTexts)
{
    struct Case
    {
        const char* slotJson;
        uint32_t slot;
    };
    const Case cases[] = {
        {"1", 1},          {"\"1\"", 1},          {"\" 0x1 \"", 1},    {"\"0X01\"", 1}, {"\"0x\"", 0},
        {"\"1f\"", 0x1F},  {"4294967297", 1},     {"-1", 0xFFFFFFFF}, {"\"12zz\"", 0x12},
        {"\"0x5A05C2E1\"", 0x5A05C2E1},
    };
    for (const auto& c : cases)
    {
        SigningKeyConfig config;
        std::string reason;
        ASSERT_TRUE(deserializeConfig(std::string(R"({"pkcs11":{"slot":)") + c.slotJson + "}}", config, reason))
            << c.slotJson << ": " << reason;
        EXPECT_EQ(c.slot, *config.slot) << c.slotJson;
    }
}

// Parsing alone doesn't demand a complete key: this pkcs11 object has no slot and is still
// accepted, and the absent members stay unset. An empty pin counts as given, and the id stays
// text.
TEST(SlotForms, MembersAreReadAsGiven)
{
    SigningKeyConfig config;
    std::string reason;
    ASSERT_TRUE(deserializeConfig(
        R"({"pkcs11":{"provider":"/p.so","pin":"","id":"0A","tag":"t"},"wrapped-key":"w"})", config, reason));
    EXPECT_EQ("/p.so", *config.provider);
    EXPECT_TRUE(config.pin->empty());
    EXPECT_EQ("0A", *config.id);
    EXPECT_EQ("w", *config.wrappedKey);
    EXPECT_FALSE(config.slot);
    EXPECT_FALSE(config.key);
}

} // namespace
