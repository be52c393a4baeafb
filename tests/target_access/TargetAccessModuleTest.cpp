/*
 * Loads three access modules as shared libraries and checks what they export, how they judge their
 * JSON parameters and how they answer a challenge. A Module holds the two functions looked up in a
 * library; create gives an instance, init feeds it the key, and getChallengeResponse gives the
 * answer. The Legacy and Default modules are compared with two reference XTEA computations, which
 * differ in their right shift; the Direct module returns the key itself. init reports errors on
 * standard output, so the tests capture that around the call.
 */
#include "comm/adapters/PluginTestSupport.h"
#include "support/DynamicSymbols.h"
#include "target_access/TargetAccess.h"

#include <cryptopp/tea.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using plugin_test::kPluginDir;
using plugin_test::pluginHandle;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Block = std::array<unsigned char, 8>;
using Key = std::array<unsigned char, 16>;

// The looked-up functions stay null when the library does not load or lacks the symbol; the
// expectation notes a failed load but does not stop the test.
struct Module
{
    explicit Module(const std::string& name) : file("libKx" + name + ".so")
    {
        void* handle = pluginHandle(file);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (!handle)
            return;
        create = reinterpret_cast<TargetAccessCreateFunction>(dlsym(handle, "create"));
        getVersion = reinterpret_cast<TargetAccessGetVersionFunction>(dlsym(handle, "getVersion"));
    }

    std::string file;
    TargetAccessCreateFunction create = nullptr;
    TargetAccessGetVersionFunction getVersion = nullptr;
};

// Instances are made inside a module and go back to it through destroy(), so unique_ptr must not
// use delete.
struct Destroy
{
    void operator()(TargetAccess* access) const { access->destroy(); }
};
using Instance = std::unique_ptr<TargetAccess, Destroy>;

// Loaded at first use and kept, so the address stays the same; the key test compares module
// addresses with &direct() to choose the expected line.
const Module& legacy()
{
    static const Module module("LegacyTargetAccess");
    return module;
}
const Module& standard()
{
    static const Module module("DefaultTargetAccess");
    return module;
}
const Module& direct()
{
    static const Module module("DirectTargetAccess");
    return module;
}

struct InitOutcome
{
    bool result;
    std::string output;
};

InitOutcome init(TargetAccess& access, const std::string& json)
{
    CaptureStdout();
    const bool result = access.init(json.c_str());
    return {result, GetCapturedStdout()};
}

// Values go in as raw JSON text, so a test can pass 1.5 or a quoted string; 7 and 8 give
// {"key":[7,8]}.
std::string keyJson(const std::vector<std::string>& values)
{
    std::string text = R"({"key":[)";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? "," : "") + values[i];
    return text + "]}";
}

std::string keyJson(const Key& key)
{
    std::vector<std::string> values;
    for (const unsigned char value : key)
        values.push_back(std::to_string(value));
    return keyJson(values);
}

// Sixteen values run 0, 17, 34 up to 15 * 17 = 255, so both ends of the byte range occur; the
// seventeenth is 272 % 256 = 16.
std::vector<std::string> counting(std::size_t count)
{
    std::vector<std::string> values;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(std::to_string(i * 17 % 256));
    return values;
}

std::vector<std::string> withValue(std::size_t count, const std::string& value)
{
    auto values = counting(count);
    // The odd value sits in the middle, at index 8 of 16 or 4 of 8, after good ones; a count of 0
    // has no such place.
    values[count / 2] = value;
    return values;
}

Instance initialised(const Module& module, const std::string& json)
{
    Instance access(module.create());
    EXPECT_TRUE(init(*access, json).result);
    return access;
}

bool respond(TargetAccess& access, const Block& challenge, Block& response)
{
    unsigned length = 0;
    return access.getChallengeResponse(challenge.data(), 8, 8, response.data(), &length) && length == 8;
}

// Decipher, complement, encipher with the published XTEA.
Block referenceXtea(const Key& key, const Block& challenge)
{
    CryptoPP::XTEA::Decryption decipher(key.data(), key.size());
    CryptoPP::XTEA::Encryption encipher(key.data(), key.size());
    Block middle{}, response{};
    decipher.ProcessBlock(challenge.data(), middle.data());
    // Without the complement the encipherment would undo the decipherment and return the challenge
    // itself.
    for (auto& byte : middle)
        byte = static_cast<unsigned char>(~byte);
    encipher.ProcessBlock(middle.data(), response.data());
    return response;
}

// The same computation with arithmetic right shifts of the signed word.
Block referenceArithmetic(const Key& key, const Block& challenge)
{
    auto word = [](const unsigned char* bytes) {
        // High byte first: 01 02 03 04 becomes 0x01020304, the order the output loop writes back.
        return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    };
    // For x = 0x80000000 the signed shift gives 0xFC000000 where a logical one gives 0x04000000;
    // words with a clear top bit give the same in both.
    auto mix = [](std::uint32_t x) { return ((x << 4) ^ std::uint32_t(std::int32_t(x) >> 5)) + x; };
    const std::uint32_t k[4] = {word(&key[0]), word(&key[4]), word(&key[8]), word(&key[12])};
    const std::uint32_t delta = 0x9E3779B9;
    // The product wraps to 0xC6EF3720, the sum at which the 32 rounds of encipherment end and so
    // the start for undoing them.
    std::uint32_t y = word(&challenge[0]), z = word(&challenge[4]), sum = delta * 32;
    for (int i = 0; i < 32; ++i)
    {
        // Each round undoes an enciphering round backwards: z first, with the key word chosen by
        // bits 11 and 12 of the sum, then y with the lowered sum and its two lowest bits.
        z -= mix(y) ^ (sum + k[(sum >> 11) & 3]);
        sum -= delta;
        y -= mix(z) ^ (sum + k[sum & 3]);
    }
    y = ~y;
    z = ~z;
    // The sum is back at 0 after 32 subtractions, which is where enciphering starts, so it needs
    // no reset.
    for (int i = 0; i < 32; ++i)
    {
        y += mix(z) ^ (sum + k[sum & 3]);
        sum += delta;
        z += mix(y) ^ (sum + k[(sum >> 11) & 3]);
    }
    Block out{};
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<unsigned char>(y >> (24 - 8 * i));
        out[4 + i] = static_cast<unsigned char>(z >> (24 - 8 * i));
    }
    return out;
}

} // namespace

TEST(TargetAccessModules, ExportExactlyCreateAndGetVersion)
{
    for (const Module* module : {&legacy(), &standard(), &direct()})
    {
        SCOPED_TRACE(module->file);
        // Comparing whole sets makes an extra exported symbol fail the test as well as a missing
        // one.
        EXPECT_EQ(definedDynamicSymbols(kPluginDir + "/" + module->file), (std::set<std::string>{"create", "getVersion"}));
        ASSERT_TRUE(module->create && module->getVersion);
        EXPECT_EQ(module->getVersion(), 0);
    }
    EXPECT_TRUE(Instance(legacy().create())->supportsChallenge());
    EXPECT_TRUE(Instance(standard().create())->supportsChallenge());
    EXPECT_FALSE(Instance(direct().create())->supportsChallenge());
}

TEST(TargetAccessModules, KeyParametersAreCheckedAlike)
{
    const struct
    {
        std::string json;
        const char* challengeLine; // Legacy and Default
        // An empty line stands for acceptance. The columns differ where the key has 8 values, a
        // size the Direct module takes and the other two refuse; with 256 among the 8, those two
        // name the size, not the value.
        const char* directLine;
    } cases[] = {
        {keyJson(counting(16)), "", ""},
        {keyJson(counting(8)), "Invalid key size.\n", ""},
        {keyJson(counting(15)), "Invalid key size.\n", "Invalid key size.\n"},
        {keyJson(counting(17)), "Invalid key size.\n", "Invalid key size.\n"},
        {keyJson(counting(0)), "Invalid key size.\n", "Invalid key size.\n"},
        {keyJson(withValue(16, "256")), "Invalid value for key.\n", "Invalid value for key.\n"},
        {keyJson(withValue(16, "-1")), "Invalid value for key.\n", "Invalid value for key.\n"},
        {keyJson(withValue(16, "1.5")), "Invalid value for key.\n", "Invalid value for key.\n"},
        {keyJson(withValue(16, "\"7\"")), "Invalid value for key.\n", "Invalid value for key.\n"},
        {keyJson(withValue(16, "4294967296")), "Invalid value for key.\n", "Invalid value for key.\n"},
        {keyJson(withValue(8, "256")), "Invalid key size.\n", "Invalid value for key.\n"},
        {R"({"key":"0102030405060708"})", "Invalid keys.\n", "Invalid keys.\n"},
        {R"({"key":{"0":1}})", "Invalid keys.\n", "Invalid keys.\n"},
        {"[" + keyJson(counting(16)) + "]", "JSON parse error.\n", "JSON parse error.\n"},
        {keyJson(counting(16)) + " x", "JSON parse error.\n", "JSON parse error.\n"},
        {"", "JSON parse error.\n", "JSON parse error.\n"},
        {R"({"keys":[1]})", "No key object.\n", "No key object.\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        for (const Module* module : {&legacy(), &standard(), &direct()})
        {
            SCOPED_TRACE(module->file);
            const std::string expected = module == &direct() ? c.directLine : c.challengeLine;
            Instance access(module->create());
            const auto outcome = init(*access, c.json);
            EXPECT_EQ(outcome.result, expected.empty());
            EXPECT_EQ(outcome.output, expected);
        }
    }
}

TEST(TargetAccessModules, DirectResponseIsTheKeyInItsGivenOrder)
{
    for (const std::size_t size : {8u, 16u})
    {
        SCOPED_TRACE(size);
        std::vector<std::string> values;
        std::vector<unsigned char> expected;
        for (std::size_t i = 0; i < size; ++i)
        {
            // Values fall from 255 by 13, down to 60 for 16 bytes, so a reversed key would not
            // match.
            expected.push_back(static_cast<unsigned char>(255 - i * 13));
            values.push_back(std::to_string(expected.back()));
        }
        const auto access = initialised(direct(), keyJson(values));
        std::vector<unsigned char> response(32, 0xAA);
        unsigned length = 0;
        // The Direct module needs no challenge: a null pointer with length 0 is accepted.
        ASSERT_TRUE(access->getChallengeResponse(nullptr, 0, 32, response.data(), &length));
        EXPECT_EQ(length, size);
        EXPECT_EQ(std::vector<unsigned char>(response.begin(), response.begin() + size), expected);
        EXPECT_EQ(response[size], 0xAA);
    }

    const auto access = initialised(direct(), keyJson(counting(16)));
    const unsigned char challenge[8] = {};
    // A capacity one below the 16-byte key is refused, and so is a challenge of nonzero length
    // even with room for the key.
    const struct
    {
        unsigned challengeLength;
        unsigned capacity;
    } refused[] = {{0, 15}, {8, 16}, {1, 64}};
    for (const auto& c : refused)
    {
        std::vector<unsigned char> response(64, 0xAA);
        unsigned length = 12345;
        EXPECT_FALSE(access->getChallengeResponse(challenge, c.challengeLength, c.capacity, response.data(), &length));
        EXPECT_EQ(length, 12345u);
        EXPECT_EQ(response, std::vector<unsigned char>(64, 0xAA));
    }
}

TEST(TargetAccessModules, ResponsesMatchTheReferenceXteaVariants)
{
    std::mt19937 random(39);
    int differing = 0;
    for (int round = 0; round < 1000; ++round)
    {
        Key key{};
        Block challenge{};
        for (auto& byte : key)
            byte = static_cast<unsigned char>(random());
        for (auto& byte : challenge)
            byte = static_cast<unsigned char>(random());
        const auto defaultAccess = initialised(standard(), keyJson(key));
        const auto legacyAccess = initialised(legacy(), keyJson(key));
        Block defaultResponse{}, legacyResponse{}, again{};
        ASSERT_TRUE(respond(*defaultAccess, challenge, defaultResponse));
        ASSERT_TRUE(respond(*legacyAccess, challenge, legacyResponse));
        ASSERT_EQ(defaultResponse, referenceXtea(key, challenge)) << round;
        ASSERT_EQ(legacyResponse, referenceArithmetic(key, challenge)) << round;
        // Asking the same instance again must give the same answer, so no state may carry over
        // between challenges.
        ASSERT_TRUE(respond(*defaultAccess, challenge, again));
        EXPECT_EQ(again, defaultResponse);
        differing += legacyResponse != defaultResponse;
    }
    // Random words have their top bit set half the time, where the two shifts part ways.
    EXPECT_GT(differing, 900);
}

TEST(TargetAccessModules, ChallengeLengthRulesLeaveTheBufferUntouched)
{
    const struct
    {
        unsigned challengeLength;
        unsigned capacity;
        bool accepted;
    } cases[] = {{7, 8, false}, {9, 8, false}, {8, 7, false}, {0, 8, false}, {8, 9, true}, {8, 8, true}};
    const std::array<unsigned char, 9> challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const Module* module : {&legacy(), &standard()})
    {
        const auto access = initialised(*module, keyJson(counting(16)));
        for (const auto& c : cases)
        {
            SCOPED_TRACE(module->file + " " + std::to_string(c.challengeLength) + "/" + std::to_string(c.capacity));
            std::array<unsigned char, 16> response;
            response.fill(0xAA);
            unsigned length = 12345;
            EXPECT_EQ(access->getChallengeResponse(challenge.data(), c.challengeLength, c.capacity, response.data(),
                                                   &length),
                      c.accepted);
            EXPECT_EQ(length, c.accepted ? 8u : 12345u);
            // After acceptance the 8 bytes past the response are checked, after a refusal all 16.
            for (std::size_t i = c.accepted ? 8 : 0; i < response.size(); ++i)
                EXPECT_EQ(response[i], 0xAA) << i;
        }
    }
}

TEST(TargetAccessModules, ArbitraryParameterTextPrintsOnlyFixedLines)
{
    const std::string valid = keyJson(counting(16));
    std::vector<std::string> inputs;
    // Cutting the valid text at every second length starts with the empty text and gives broken
    // JSON at many points.
    for (std::size_t length = 0; length < valid.size(); length += 2)
        inputs.push_back(valid.substr(0, length));
    std::mt19937 random(1101);
    for (int i = 0; i < 300; ++i)
    {
        std::string text = valid;
        // Up to two bytes change, to any value; a zero byte ends the text for init, which takes a
        // C string.
        for (int flips = 0; flips < 2; ++flips)
            text[random() % text.size()] = char(random() % 256);
        inputs.push_back(text);
    }
    // Deep nesting tries a parser's recursion: once never closed, once balanced as the value of
    // key.
    inputs.push_back(std::string(300000, '['));
    inputs.push_back(R"({"key":)" + std::string(2000, '[') + std::string(2000, ']') + "}");
    // Sixteen values, so the size fits all three modules and the number beyond double's range is
    // what matters.
    inputs.push_back(R"({"key":[1e400,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})");

    const std::set<std::string> fixed = {"JSON parse error.", "No key object.", "Invalid keys.", "Invalid key size.",
                                         "Invalid value for key."};
    for (const auto& input : inputs)
        for (const Module* module : {&legacy(), &standard(), &direct()})
        {
            Instance access(module->create());
            const auto outcome = init(*access, input);
            std::istringstream lines(outcome.output);
            std::string line;
            int count = 0;
            while (std::getline(lines, line))
            {
                ++count;
                EXPECT_EQ(fixed.count(line), 1u) << line;
            }
            // A changed text may still be a valid key, so either result is allowed, but a failure
            // prints one line and a success none.
            EXPECT_EQ(count, outcome.result ? 0 : 1);
        }
}
