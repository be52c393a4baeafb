// The chaining machinery and its two block transforms; XTEA checked against Botan's implementation.
#include "hex/HexSecurity.h"

#include "HexTestSupport.h"

#include <botan/block_cipher.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using hextest::toHex;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace block_cipher_cases {

namespace {

// These two are the modes the ciphers here accept; the refusal table passes 2 to get "Unsupported
// mode."
constexpr uint16_t kEncipher = 0;
constexpr uint16_t kDecipher = 1;

// The same sixteen bytes are written twice, here for Botan and below as JSON for the cipher under
// test. They must be changed together, or the comparisons with Botan fail.
const std::vector<uint8_t> kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
    0x0E, 0x0F};
const char kKeyJson[] = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";

boost::shared_ptr<HexSecurity> cipherNamed(const char* name)
{
    boost::shared_ptr<HexSecurity> cipher;
    EXPECT_TRUE(HexSecurity::getInstance(name, cipher));
    return cipher;
}

std::string lastErrorOf(HexSecurity& cipher)
{
    // The buffer starts as "x", so if getLastError wrote nothing the result would be a text that
    // matches none of the expected messages.
    char buffer[256] = "x";
    cipher.getLastError(buffer, sizeof buffer);
    return buffer;
}

// Carries the result of finalize back instead of checking it, because some tests expect it to
// fail. `updated` holds the bytes that came out before finalize, which shows what the cipher held
// back.
struct CipherRun
{
    int finalized = 0;
    uint32_t updated = 0;
    std::string output;
};

// Feeds the data in pieces and gathers the output in one buffer. The default of 3 does not divide
// the block size of 8, so pieces cross block borders and the cipher has to keep partial blocks
// between calls. Empty data leads straight to finalize without an update.
CipherRun transform(HexSecurity& cipher, const std::string& data, size_t piece = 3)
{
    CipherRun run;
    std::vector<uint8_t> out(data.size() + 16);
    uint32_t total = 0;
    for (size_t at = 0; at < data.size(); at += piece)
    {
        // The last piece takes what is left: 8 bytes in pieces of 3 go in as 3, 3 and 2.
        const auto length = static_cast<uint32_t>(std::min(piece, data.size() - at));
        uint32_t produced = 0;
        EXPECT_EQ(1, cipher.update(reinterpret_cast<const uint8_t*>(data.data() + at), length,
                         static_cast<uint32_t>(out.size() - total), out.data() + total, &produced));
        total += produced;
    }
    run.updated = total;
    // A finalize that fails must set the count to 0. If it left the 99, the output would be longer
    // than `updated`, which FinalizeFailures compares.
    uint32_t produced = 99;
    run.finalized = cipher.finalize(static_cast<uint32_t>(out.size() - total), out.data() + total, &produced);
    total += produced;
    run.output.assign(reinterpret_cast<const char*>(out.data()), total);
    return run;
}

// `extra` is pasted in behind the key, so it has to begin with a comma to keep the JSON valid.
std::string xteaSpec(const std::string& extra = "")
{
    return std::string(R"({"key":)") + kKeyJson + extra + "}";
}

// Botan's XTEA over whole blocks (ECB), or CBC built from its block function.
std::string botanXtea(const std::string& plain, const std::vector<uint8_t>* iv = nullptr)
{
    auto xtea = Botan::BlockCipher::create_or_throw("XTEA");
    xtea->set_key(kKey.data(), kKey.size());
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    // With an IV the chain starts from it and then holds the previous ciphertext block; without
    // one it is kept up to date but not used. The data must be a multiple of 8 bytes, so a caller
    // testing padding appends it first.
    std::vector<uint8_t> chain = iv != nullptr ? *iv : std::vector<uint8_t>(8, 0);
    for (size_t at = 0; at < bytes.size(); at += 8)
    {
        // The XOR has to come before the encryption, and the chain is taken after it, because CBC
        // mixes each plain block with the ciphertext of the one before.
        if (iv != nullptr)
            for (size_t i = 0; i < 8; ++i)
                bytes[at + i] ^= chain[i];
        xtea->encrypt(bytes.data() + at);
        chain.assign(bytes.begin() + at, bytes.begin() + at + 8);
    }
    return std::string(bytes.begin(), bytes.end());
}

// Repeatable test bytes, starting 11, 48, 85. The odd factor 37 makes the pattern run 256 bytes
// before it repeats, so exchanged blocks are noticed.
std::string sample(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 37 + 11);
    return bytes;
}

} // namespace

TEST(XteaCipherTest, ThirtyTwoCyclesAreBotansXtea)
{
    const std::string plain = sample(64);
    // The two specifications must behave alike, which pins the defaults: 32 cycles and no padding.
    // Without an IV, each block is enciphered on its own, as Botan's function does without its
    // second argument.
    for (const std::string& extra : {std::string(), std::string(R"(,"iterations":32,"padding":false)")})
    {
        SCOPED_TRACE(extra);
        const auto cipher = cipherNamed("HEXSEC_xtea");
        uint16_t blockSize = 0;
        ASSERT_EQ(1, cipher->init(kEncipher, xteaSpec(extra).c_str(), &blockSize)) << lastErrorOf(*cipher);
        EXPECT_EQ(8, blockSize);
        const CipherRun enciphered = transform(*cipher, plain, 5);
        ASSERT_EQ(1, enciphered.finalized);
        EXPECT_EQ(toHex(botanXtea(plain)), toHex(enciphered.output));

        // The object is initialised again for the other direction, and the pieces of 7 differ from
        // the 5 used before, so the result cannot depend on where the input was cut.
        ASSERT_EQ(1, cipher->init(kDecipher, xteaSpec(extra).c_str(), &blockSize));
        EXPECT_EQ(plain, transform(*cipher, enciphered.output, 7).output);
    }
}

TEST(XteaCipherTest, ChainingAndPaddingAgreeWithBotan)
{
    // These are the bytes the numbers in the specification must come down to: 416 is 0x1A0 and
    // leaves 0xA0, and -1 leaves 0xFF.
    const std::vector<uint8_t> iv = {0xA0, 0x01, 0xFF, 0x10, 0x22, 0x33, 0x44, 0x55};
    // The low eight bits of each IV element count.
    const std::string spec = xteaSpec(R"(,"padding":true,"iv":[416,1,-1,16,34,51,68,85])");
    const std::string plain = sample(16);
    const auto cipher = cipherNamed("HEXSEC_xtea");
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, spec.c_str(), &blockSize)) << lastErrorOf(*cipher);
    const CipherRun enciphered = transform(*cipher, plain);
    ASSERT_EQ(1, enciphered.finalized);
    ASSERT_EQ(24u, enciphered.output.size());
    // The 16 bytes end on a block border, so padding adds a full block of eight 0x08 bytes and the
    // output is 24. Botan's side adds no padding itself and gets those bytes by hand.
    EXPECT_EQ(toHex(botanXtea(plain + std::string(8, '\x08'), &iv)), toHex(enciphered.output));
    EXPECT_EQ(8u, enciphered.updated) << "with padding the last complete block is held back";

    ASSERT_EQ(1, cipher->init(kDecipher, spec.c_str(), &blockSize));
    // One byte per update is the smallest piece, so each block has to be put together across eight
    // calls.
    const CipherRun deciphered = transform(*cipher, enciphered.output, 1);
    ASSERT_EQ(1, deciphered.finalized);
    EXPECT_EQ(plain, deciphered.output);
}

TEST(XteaCipherTest, CycleCounts)
{
    const std::string plain = sample(8);
    const auto cipher = cipherNamed("HEXSEC_xtea");
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, xteaSpec(R"(,"iterations":255)").c_str(), &blockSize));
    const std::string enciphered = transform(*cipher, plain).output;
    // Differing from the 32-cycle result proves that the count is really used; the round trip
    // alone would also succeed if it were ignored. 255 is the highest count accepted, as 256 is
    // refused below.
    EXPECT_NE(botanXtea(plain), enciphered);
    ASSERT_EQ(1, cipher->init(kDecipher, xteaSpec(R"(,"iterations":255)").c_str(), &blockSize));
    EXPECT_EQ(plain, transform(*cipher, enciphered).output);

    // A failed init keeps nothing of the refused count: the next init without one runs 32 cycles.
    ASSERT_EQ(0, cipher->init(kEncipher, xteaSpec(R"(,"iterations":256)").c_str(), &blockSize));
    ASSERT_EQ(1, cipher->init(kEncipher, xteaSpec().c_str(), &blockSize));
    EXPECT_EQ(botanXtea(plain), transform(*cipher, plain).output);
}

struct InitFailure
{
    const char* name;
    std::string specification;
    uint16_t mode;
    const char* error;
};

TEST(BlockCipherTest, RefusedSpecificationsNameTheirFault)
{
    // Wrong type and wrong value get different texts: "32" and 1.5 are an invalid option, while 0,
    // 256 and -1 are integers outside 1 to 255. Loopback serves for the IV and mode cases because
    // it needs no key, so no key fault can come first.
    const std::vector<InitFailure> cases = {
        {"HEXSEC_xtea", "", kEncipher, "Parsing of specifications failed."},
        {"HEXSEC_xtea", xteaSpec() + " {}", kEncipher, "Parsing of specifications failed."},
        {"HEXSEC_loopback", "{", kEncipher, "Parsing of specifications failed."},
        {"HEXSEC_xtea", "{}", kEncipher, "Key not specified."},
        {"HEXSEC_xtea", R"({"key":"0123456789abcdef"})", kEncipher, "Invalid format of key."},
        {"HEXSEC_xtea", R"({"key":[1,2,3]})", kEncipher, "Invalid length of key."},
        {"HEXSEC_xtea", R"({"key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})", kEncipher, "Invalid length of key."},
        {"HEXSEC_xtea", R"({"key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,"f"]})", kEncipher, "Invalid format of key."},
        {"HEXSEC_xtea", xteaSpec(R"(,"iterations":"32")"), kEncipher, "Invalid 'iterations' option."},
        {"HEXSEC_xtea", xteaSpec(R"(,"iterations":1.5)"), kEncipher, "Invalid 'iterations' option."},
        {"HEXSEC_xtea", xteaSpec(R"(,"iterations":0)"), kEncipher, "Invalid value for 'iterations' option."},
        {"HEXSEC_xtea", xteaSpec(R"(,"iterations":256)"), kEncipher, "Invalid value for 'iterations' option."},
        {"HEXSEC_xtea", xteaSpec(R"(,"iterations":-1)"), kEncipher, "Invalid value for 'iterations' option."},
        {"HEXSEC_xtea", xteaSpec(R"(,"padding":"yes")"), kEncipher, "Invalid or missing padding option."},
        {"HEXSEC_loopback", R"({"iv":"00000000"})", kEncipher, "Invalid format of iv."},
        {"HEXSEC_loopback", R"({"iv":[1,2,3,4,5,6,7]})", kEncipher, "Invalid length of iv."},
        {"HEXSEC_loopback", R"({"padding":true})", 2, "Unsupported mode."},
    };
    for (const InitFailure& c : cases)
    {
        SCOPED_TRACE(c.specification);
        const auto cipher = cipherNamed(c.name);
        // A mark that is not a block size; a refused init must leave it as it was.
        uint16_t blockSize = 77;
        EXPECT_EQ(0, cipher->init(c.mode, c.specification.c_str(), &blockSize));
        EXPECT_EQ(c.error, lastErrorOf(*cipher));
        EXPECT_EQ(77, blockSize);
    }
}

TEST(BlockCipherTest, FinalizeFailures)
{
    const auto cipher = cipherNamed("HEXSEC_xtea");
    uint16_t blockSize = 0;
    // Deciphering with padding needs exactly one block left for finalize.
    for (size_t size : {12u, 0u, 4u})
    {
        SCOPED_TRACE(size);
        ASSERT_EQ(1, cipher->init(kDecipher, xteaSpec(R"(,"padding":true)").c_str(), &blockSize));
        const CipherRun run = transform(*cipher, sample(size));
        EXPECT_EQ(0, run.finalized);
        EXPECT_EQ(run.updated, run.output.size()) << "a failed finalize hands out nothing";
        EXPECT_EQ("Software bug", lastErrorOf(*cipher));
    }

    ASSERT_EQ(1, cipher->init(kEncipher, xteaSpec().c_str(), &blockSize));
    // The first 8 of the 12 bytes form a block and come out of update at once. The 4 left over are
    // noticed in finalize, so a caller may already hold output when the failure is reported.
    const CipherRun twelve = transform(*cipher, sample(12), 12);
    EXPECT_EQ(8u, twelve.updated);
    EXPECT_EQ(0, twelve.finalized);
    EXPECT_EQ("Data not exact multiple of block size (and no padding enabled).", lastErrorOf(*cipher));

    const auto loopback = cipherNamed("HEXSEC_loopback");
    ASSERT_EQ(1, loopback->init(kDecipher, R"({"padding":true})", &blockSize));
    // Loopback does not change the block, so the last byte written here is the padding count
    // finalize reads. 9 is more than a block of 8 can hold and must be refused.
    EXPECT_EQ(0, transform(*loopback, std::string(7, 'a') + '\x09').finalized);
    EXPECT_EQ("Invalid padding", lastErrorOf(*loopback));
}

TEST(LoopbackCipherTest, CopiesBlocksAndPads)
{
    const auto cipher = cipherNamed("HEXSEC_loopback");
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, "{}", &blockSize));
    EXPECT_EQ(8, blockSize);
    EXPECT_EQ(sample(24), transform(*cipher, sample(24)).output);

    ASSERT_EQ(1, cipher->init(kEncipher, R"({"padding":true})", &blockSize));
    // Five bytes lack three to a block, so three bytes of value 3 are added. Empty input below
    // gets a whole block of eights, which lets deciphering find a count in the last byte.
    EXPECT_EQ("abcde\x03\x03\x03", transform(*cipher, "abcde").output);
    ASSERT_EQ(1, cipher->init(kEncipher, R"({"padding":true})", &blockSize));
    EXPECT_EQ(std::string(8, '\x08'), transform(*cipher, "").output);

    // A last block ending in 0x00 is handed out whole.
    ASSERT_EQ(1, cipher->init(kDecipher, R"({"padding":true})", &blockSize));
    // The length is passed because the literal contains a zero byte, at which the plain
    // constructor would stop after seven. A count of 0 removes nothing and is accepted, unlike the
    // 9 in FinalizeFailures.
    const CipherRun zero = transform(*cipher, std::string("1234567\0", 8));
    EXPECT_EQ(1, zero.finalized);
    EXPECT_EQ(std::string("1234567\0", 8), zero.output);
    ASSERT_EQ(1, cipher->init(kDecipher, R"({"padding":true})", &blockSize));
    EXPECT_EQ("12345678abc", transform(*cipher, std::string("12345678abc") + std::string(5, '\x05')).output);
}

TEST(LoopbackCipherTest, ChainsWithAnIv)
{
    const std::string iv = "\x01\x02\x03\x04\x05\x06\x07\x08";
    const std::string spec = R"({"iv":[1,2,3,4,5,6,7,8]})";
    const std::string plain = sample(24);
    std::string expected = plain;
    // With a transform that only copies, CBC comes down to a running XOR. Working from left to
    // right in place matters, since expected[i - 8] must already be output: byte 0 is 11 ^ 1 = 10,
    // and byte 8 is 51 ^ 10 = 57.
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<char>(expected[i] ^ (i < 8 ? iv[i] : expected[i - 8]));

    const auto cipher = cipherNamed("HEXSEC_loopback");
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, spec.c_str(), &blockSize));
    const CipherRun enciphered = transform(*cipher, plain, 5);
    EXPECT_EQ(toHex(expected), toHex(enciphered.output));
    ASSERT_EQ(1, cipher->init(kDecipher, spec.c_str(), &blockSize));
    EXPECT_EQ(plain, transform(*cipher, enciphered.output, 11).output);
}

TEST(LoopbackCipherTest, OutputWaitsUntilThereIsRoom)
{
    const auto cipher = cipherNamed("HEXSEC_loopback");
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, R"({"padding":true})", &blockSize));
    const std::string plain = sample(20);
    uint32_t produced = 99;
    // No room and a null output are accepted here: the 20 bytes are taken in and wait. The AES
    // cipher behaves differently and refuses an update that offers no room.
    ASSERT_EQ(1, cipher->update(reinterpret_cast<const uint8_t*>(plain.data()), 20, 0, nullptr, &produced));
    EXPECT_EQ(0u, produced);
    std::vector<uint8_t> out(64);
    // An update without input just fetches waiting output. The 3 bytes show that output can be cut
    // anywhere, not just at block borders.
    ASSERT_EQ(1, cipher->update(nullptr, 0, 3, out.data(), &produced));
    EXPECT_EQ(3u, produced);
    uint32_t rest = 0;
    ASSERT_EQ(1, cipher->finalize(static_cast<uint32_t>(out.size() - 3), out.data() + 3, &rest));
    // 20 bytes plus 4 of padding make 24, and 3 are already out, so 21 remain.
    EXPECT_EQ(21u, rest);
    EXPECT_EQ(plain + std::string(4, '\x04'), std::string(out.begin(), out.begin() + 24));
    ASSERT_EQ(1, cipher->finalize(static_cast<uint32_t>(out.size()), out.data(), &rest));
    EXPECT_EQ(0u, rest) << "a second finalize does not pad again";
}

}  // namespace block_cipher_cases
