// The token-capable AES cipher against a SoftHSM2 token: AES keys that stay on the token, chosen by id or
// by label and id, and AES keys wrapped for the token's RSA key. Every ciphertext is checked against
// openssl and against the same cipher keyed in memory.
#include "CertificateFixtures.h"
#include "SoftHsmToken.h"
#include "hex/HexSecurity.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <memory>

using namespace sectest;

namespace {

// Both values go to init() as its mode argument, so they have to agree with the numbering that
// HexSecurity uses.
constexpr uint16_t kEncipher = 0;
constexpr uint16_t kDecipher = 1;
const std::string kKeyHex = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
// SoftHSM2 refuses AES keys that begin with a zero byte (CKR_MECHANISM_INVALID), so neither does.
const std::string kOtherKeyHex = "F0E1D2C3B4A5968778695A4B3C2D1E0F0F1E2D3C4B5A69788796A5B4C3D2E1F0";
// Kept as plain hex text because the same string is pasted into the openssl command line and into
// the "iv" member. It gives 16 bytes, one AES block.
const std::string kIvHex = "0F0E0D0C0B0A09080706050403020100";

// The conversion to std::string reads up to the first zero byte, so getLastError() has to end its
// text within the size it is given.
std::string lastErrorOf(HexSecurity& cipher)
{
    char buffer[256];
    cipher.getLastError(buffer, sizeof buffer);
    return buffer;
}

// Writes the bytes as a JSON array of decimal numbers; 60 3D becomes [96,61]. Without the cast to
// uint8_t, a byte such as F0 would come out negative where char is signed. Empty input gives [].
std::string byteArray(const std::string& bytes)
{
    std::string array = "[";
    for (size_t i = 0; i < bytes.size(); ++i)
        array += (i ? "," : "") + std::to_string(static_cast<uint8_t>(bytes[i]));
    return array + "]";
}

// The reference result, made apart from the cipher under test. The data travels through files, so
// binary bytes need no shell quoting. Without padding, its length must be a multiple of 16.
std::string openssl(const std::string& direction, const std::string& keyHex, bool padding, const std::string& data)
{
    hextest::TemporaryDirectory directory;
    hextest::writeFile(directory / "in", data);
    runChecked("openssl enc " + direction + " -aes-256-cbc" + (padding ? "" : " -nopad") + " -K " + keyHex + " -iv " +
               kIvHex + " -in '" + (directory / "in").string() + "' -out '" + (directory / "out").string() + "'");
    return hextest::readFile(directory / "out");
}

// A token with two AES-256 keys of one label, "aes", under ids 04 and 07, a key "solo" under id 09 and an
// RSA key under id 0B.
class TokenCipherTest : public testing::Test
{
protected:
    TokenCipherTest()
    {
        const auto first = token.directory() / "first.key";
        const auto second = token.directory() / "second.key";
        hextest::writeFile(first, hextest::fromHex(kKeyHex));
        hextest::writeFile(second, hextest::fromHex(kOtherKeyHex));
        // The first key is stored twice, under 04 and 09, so a lookup by the label "solo" must
        // give the same ciphertext as one by id 04. Ids 04 and 07 share a label but hold different
        // keys, so picking the wrong one shows in the output.
        token.importRawAesKey(first.string(), "04", "aes");
        token.importRawAesKey(second.string(), "07", "aes");
        token.importRawAesKey(first.string(), "09", "solo");
        token.importKey(keyPath(KeyKind::Rsa, "wrapping"), "0B");
    }

    // Returns the "pkcs11" member without outer braces, for the caller to place in an object.
    // `slot` is pasted as it stands, so a caller can pass a bare number or a quoted text; when
    // empty, the number of the fixture's token is used.
    std::string tokenMember(const std::string& keyMembers, const std::string& pin = SoftHsmToken::kPin,
        const std::string& slot = "") const
    {
        return std::string(R"("pkcs11":{"provider":")") + SoftHsmToken::kProvider + R"(","pin":")" + pin +
               R"(","slot":)" + (slot.empty() ? std::to_string(token.slot()) : slot) + "," + keyMembers + "}";
    }

    // `extra` follows the padding value directly, so it has to begin with a comma, as in
    // ,"keylen":16.
    std::string spec(const std::string& keyMembers, bool padding = true, const std::string& extra = "") const
    {
        return "{" + tokenMember(keyMembers) + R"(,"iv":")" + kIvHex + R"(","padding":)" +
               (padding ? "true" : "false") + extra + "}";
    }

    // The AES key, RSA-wrapped with openssl for the token's key (PKCS #1 v1.5).
    std::string wrapped(const std::string& keyHex) const
    {
        // PKCS #1 v1.5 encryption mixes in random bytes, so two calls with one key give different
        // arrays. Compare what the unwrapped key produces, not the wrapped bytes.
        const auto publicKey = token.directory() / "wrapping.pub";
        const auto plainKey = token.directory() / "plain.key";
        const auto wrappedKey = token.directory() / "wrapped.bin";
        hextest::writeFile(plainKey, hextest::fromHex(keyHex));
        runChecked("openssl pkey -in '" + keyPath(KeyKind::Rsa, "wrapping") + "' -pubout -out '" + publicKey.string() + "'");
        runChecked("openssl pkeyutl -encrypt -pubin -inkey '" + publicKey.string() +
                   "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + plainKey.string() + "' -out '" + wrappedKey.string() + "'");
        return byteArray(hextest::readFile(wrappedKey));
    }

    // Initialises a fresh cipher; the result and its text.
    std::pair<int, std::string> initOnly(uint16_t mode, const std::string& specification)
    {
        // The former cipher is let go before the next is created. The new one stays in the member
        // after the return, so that a test can go on with update() and finalize() or read its
        // error; the tests that do so reset it themselves.
        cipher.reset();
        HexSecurity::getInstance("HEXSEC_aes_pkcs11", cipher);
        uint16_t blockSize = 0;
        const int result = cipher->init(mode, specification.c_str(), &blockSize);
        return {result, result == 1 ? std::string() : lastErrorOf(*cipher)};
    }

    // The data through the cipher in pieces of `piece` bytes.
    std::string run(uint16_t mode, const std::string& specification, const std::string& data, size_t piece = 1000)
    {
        // Failures here are EXPECT checks because the ASSERT macros return without a value and
        // cannot be used in a function that returns a string.
        const auto [result, error] = initOnly(mode, specification);
        EXPECT_EQ(1, result) << error;
        std::string out;
        // Every call writes from the start of the buffer and its output is then appended to `out`,
        // so the buffer has to hold the output of one call, not the sum. The 32 spare bytes leave
        // room for held-back data and a padding block.
        std::vector<uint8_t> buffer(data.size() + 32);
        for (size_t at = 0; at < data.size(); at += piece)
        {
            // The last piece may be shorter: 64 bytes in pieces of 24 go in as 24, 24 and 16. The
            // output of a call need not be as long as its input, so `produced` decides how much is
            // appended.
            const auto length = static_cast<uint32_t>(std::min(piece, data.size() - at));
            uint32_t produced = 0;
            EXPECT_EQ(1, cipher->update(reinterpret_cast<const uint8_t*>(data.data() + at), length,
                             static_cast<uint32_t>(buffer.size()), buffer.data(), &produced))
                << lastErrorOf(*cipher);
            out.append(reinterpret_cast<const char*>(buffer.data()), produced);
        }
        // The end of the output can come from here: enciphering 64 bytes with padding gives 80 in
        // all, the last 16 being the padding block.
        uint32_t produced = 0;
        EXPECT_EQ(1, cipher->finalize(static_cast<uint32_t>(buffer.size()), buffer.data(), &produced))
            << lastErrorOf(*cipher);
        out.append(reinterpret_cast<const char*>(buffer.data()), produced);
        cipher.reset();
        return out;
    }

    // There is no "pkcs11" member here, and the key itself stands in the specification. run()
    // still creates the same implementation, so this covers its in-memory path.
    std::string softwareSpec(const std::string& keyHex, bool padding) const
    {
        return R"({"key":)" + byteArray(hextest::fromHex(keyHex)) + R"(,"iv":")" + kIvHex + R"(","padding":)" +
               (padding ? "true" : "false") + "}";
    }

    // Declared first so that the cipher, which holds the provider, goes before the token's directory.
    SoftHsmToken token;
    boost::shared_ptr<HexSecurity> cipher;
};

// The length must stay a multiple of 16, because the tests also encipher this text without
// padding.
const std::string kPlain = "Sixty-four bytes of payload that pass through the token: 4 block";

} // namespace

TEST_F(TokenCipherTest, TokenKeyMatchesOpensslAndTheSoftwareCipherBothWays)
{
    ASSERT_EQ(64u, kPlain.size());
    for (const bool padding : {true, false})
    {
        SCOPED_TRACE(padding);
        // By id alone, and by a label that only one key carries.
        const std::string byId = spec(R"("id":"04")", padding);
        const std::string byLabel = spec(R"("label":"solo")", padding);
        // Pieces of 24 bytes do not end on block boundaries: after the first, one block is
        // complete and 8 bytes must be carried into the next call.
        const std::string enciphered = run(kEncipher, byId, kPlain, 24);
        EXPECT_EQ(hextest::toHex(openssl("-e", kKeyHex, padding, kPlain)), hextest::toHex(enciphered));
        EXPECT_EQ(hextest::toHex(run(kEncipher, softwareSpec(kKeyHex, padding), kPlain)), hextest::toHex(enciphered));
        EXPECT_EQ(hextest::toHex(enciphered), hextest::toHex(run(kEncipher, byLabel, kPlain)));
        EXPECT_EQ(kPlain, run(kDecipher, byId, enciphered, 20));
        EXPECT_EQ(kPlain, run(kDecipher, byId, enciphered));
        if (padding)
        {
            // 65 bytes cannot be enciphered without padding, hence the condition. openssl pads
            // them to 80, which are read back as eleven pieces of 7 bytes and one of 3.
            const std::string odd = kPlain + "!";
            EXPECT_EQ(odd, run(kDecipher, byLabel, openssl("-e", kKeyHex, true, odd), 7));
        }
    }
}

TEST_F(TokenCipherTest, LabelAndIdMustBothMatch)
{
    // Both keys carry the label "aes": the id tells them apart, with the label or without it.
    for (const std::string members : {R"("label":"aes","id":"07")", R"("id":"07")"})
        EXPECT_EQ(hextest::toHex(openssl("-e", kOtherKeyHex, true, kPlain)),
            hextest::toHex(run(kEncipher, spec(members), kPlain)));
    EXPECT_EQ(hextest::toHex(openssl("-e", kKeyHex, true, kPlain)),
        hextest::toHex(run(kEncipher, spec(R"("label":"aes","id":"04")"), kPlain)));

    // In the first case the label and the id each fit a key, but not the same one. Id 0B belongs
    // to the RSA key, so the search for an AES key must pass over it. With "wrapped-key" present
    // the search is for an RSA private key instead, and its failure is reported although the
    // one-byte wrapped key is itself too short.
    const struct
    {
        std::string members;
        std::string error;
    } cases[] = {
        {R"("label":"solo","id":"04")", "No AES key found with label: solo and id"},
        {R"("id":"0B")", "No AES key found with id"},
        {R"("label":"nope")", "No AES key found with label: nope"},
        {R"("wrapped-key":[1],"label":"nope")", "No RSA private key found with label: nope"},
        {R"("wrapped-key":[1],"id":"04")", "No RSA private key found with id"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.members);
        const auto [result, error] = initOnly(kEncipher, spec(c.members));
        EXPECT_EQ(0, result);
        EXPECT_EQ(c.error, error);
    }
    cipher.reset();
}

TEST_F(TokenCipherTest, RequiredKeyLengthIsCheckedAgainstTheTokensKey)
{
    // The bindings are not const because std::tie writes the later results into the same two
    // names. "keylen" counts bytes, so 16 must be refused for the 32-byte key.
    auto [result, error] = initOnly(kEncipher, spec(R"("id":"04")", false, R"(,"keylen":16,"require-keylen":true)"));
    EXPECT_EQ(0, result);
    EXPECT_EQ("The token's AES key is 32 bytes long, not the 16 bytes 'keylen' requires.", error);
    std::tie(result, error) = initOnly(kEncipher, spec(R"("id":"04")", false, R"(,"keylen":32,"require-keylen":true)"));
    EXPECT_EQ(1, result) << error;
    // Without an IV nothing starts on the token.
    std::tie(result, error) = initOnly(kEncipher, "{" + tokenMember(R"("id":"04")") + "}");
    EXPECT_EQ(0, result);
    EXPECT_EQ("IV is required", error);
    cipher.reset();
}

TEST_F(TokenCipherTest, EmptyUpdateDoesNotReachTheToken)
{
    ASSERT_EQ(1, initOnly(kEncipher, spec(R"("id":"04")", false)).first);
    // A null input would end the token's operation with CKR_ARGUMENTS_BAD if it were passed on.
    uint8_t out[96];
    // Starts at a value other than zero, so the check for 0 shows that update() really sets it.
    uint32_t produced = 7;
    EXPECT_EQ(1, cipher->update(nullptr, 0, sizeof out, out, &produced)) << lastErrorOf(*cipher);
    EXPECT_EQ(0u, produced);
    // Continues the operation that the empty update was part of; a correct result shows that the
    // operation survived it.
    ASSERT_EQ(1, cipher->update(reinterpret_cast<const uint8_t*>(kPlain.data()), 64, sizeof out, out, &produced))
        << lastErrorOf(*cipher);
    uint32_t last = 0;
    // The final bytes go behind those already produced, so both the pointer and the remaining room
    // move on by `produced`.
    ASSERT_EQ(1, cipher->finalize(sizeof out - produced, out + produced, &last)) << lastErrorOf(*cipher);
    EXPECT_EQ(hextest::toHex(openssl("-e", kKeyHex, false, kPlain)),
        hextest::toHex(std::string(reinterpret_cast<const char*>(out), produced + last)));

    // An output buffer too small for what the token has ready.
    ASSERT_EQ(1, initOnly(kEncipher, spec(R"("id":"04")", false)).first);
    // Four blocks go in with room for one.
    EXPECT_EQ(0, cipher->update(reinterpret_cast<const uint8_t*>(kPlain.data()), 64, 16, out, &produced));
    EXPECT_EQ("Output buffer too small.", lastErrorOf(*cipher));
    cipher.reset();
}

TEST_F(TokenCipherTest, WrappedKeyUnwrapsOnTheTokenAndRunsInMemory)
{
    for (const bool padding : {true, false})
    {
        SCOPED_TRACE(padding);
        // With a wrapped key, the id names the RSA key that unwraps it, not an AES key. The array
        // is made anew in each pass, so its bytes differ while the expected ciphertext depends on
        // the AES key alone.
        const std::string members = R"("id":"0B","wrapped-key":)" + wrapped(kOtherKeyHex);
        const std::string enciphered = run(kEncipher, spec(members, padding), kPlain);
        EXPECT_EQ(hextest::toHex(openssl("-e", kOtherKeyHex, padding, kPlain)), hextest::toHex(enciphered));
        EXPECT_EQ(kPlain, run(kDecipher, spec(members, padding), enciphered, 16));
    }
    const std::string wrappedKey = wrapped(kKeyHex);
    // The first four cases fail on the form or size of the array. The last carries a properly
    // wrapped key: its length is known after unwrapping, so the 'keylen' check has to come then.
    const struct
    {
        std::string members;
        std::string extra;
        std::string error;
    } cases[] = {
        {R"("id":"0B","wrapped-key":"AAEC")", "", "Invalid format of 'wrapped-key'."},
        {R"("id":"0B","wrapped-key":[])", "", "Invalid length of 'wrapped-key'."},
        {R"("id":"0B","wrapped-key":[1,"2"])", "", "Wrapped-key array must contain integers."},
        {R"("id":"0B","wrapped-key":[1,2,3,4,5])", "", "Wrapped key size (5 bytes) does not match RSA key size (256 bytes)"},
        {R"("id":"0B","wrapped-key":)" + wrappedKey, R"(,"keylen":16,"require-keylen":true)",
            "The unwrapped key is 32 bytes long, not the 16 bytes 'keylen' requires."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.members);
        const auto [result, error] = initOnly(kEncipher, spec(c.members, true, c.extra));
        EXPECT_EQ(0, result);
        EXPECT_EQ(c.error, error);
    }
    // A wrapped key the RSA key did not wrap.
    const auto [result, error] = initOnly(kEncipher, spec(R"("id":"0B","wrapped-key":)" + byteArray(std::string(256, '\x5A'))));
    EXPECT_EQ(0, result);
    // The 256 bytes have the size the RSA key needs, so the size check passes and the unwrapping
    // itself fails. Comparing rfind(..., 0) with 0 tests the beginning of the text and leaves the
    // rest open.
    EXPECT_EQ(0u, error.rfind("Failed to unwrap key: ", 0)) << error;
    cipher.reset();
}

TEST_F(TokenCipherTest, SlotTextsPinsAndMissingTokens)
{
    // The slot as decimal, hexadecimal and octal text.
    const std::string slot = std::to_string(token.slot());
    // The added quotes make the slot a JSON string, where the other tests pass a number. A slot 10
    // would be tried as "10", "0xa" and "012".
    for (const std::string& text : {"\"" + slot + "\"", "\"0x" + (boost::format("%x") % token.slot()).str() + "\"",
             "\"0" + (boost::format("%o") % token.slot()).str() + "\""})
    {
        SCOPED_TRACE(text);
        // No "padding" member is given, yet the result is compared with padded openssl output, so
        // this also fixes padding as the default.
        const std::string specification = "{" + tokenMember(R"("id":"04")", SoftHsmToken::kPin, text) +
                                          R"(,"iv":")" + kIvHex + "\"}";
        EXPECT_EQ(hextest::toHex(openssl("-e", kKeyHex, true, kPlain)),
            hextest::toHex(run(kEncipher, specification, kPlain)));
    }

    const std::string badPin = "{" + tokenMember(R"("id":"04")", "98765") + R"(,"iv":")" + kIvHex + "\"}";
    auto [result, error] = initOnly(kEncipher, badPin);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0u, error.rfind("Login failed: ", 0)) << error;
    EXPECT_NE(error.find("CKR_PIN_INCORRECT"), std::string::npos) << error;
    // The message must give the reason for the failed login without repeating the PIN.
    EXPECT_EQ(error.find("98765"), std::string::npos) << error;

    // Without a PIN there is no login, and the key is not visible.
    std::tie(result, error) = initOnly(kEncipher, "{" + tokenMember(R"("id":"04")", "") + R"(,"iv":")" + kIvHex + "\"}");
    EXPECT_EQ(0, result);
    EXPECT_EQ("No AES key found with id", error);

    std::tie(result, error) =
        initOnly(kEncipher, "{" + tokenMember(R"("id":"04")", SoftHsmToken::kPin, "424242") + R"(,"iv":")" + kIvHex + "\"}");
    EXPECT_EQ(0, result);
    EXPECT_NE(error.find("CKR_SLOT_ID_INVALID"), std::string::npos) << error;
    // The PIN is the right one here, and an error about the slot must not reveal it either.
    EXPECT_EQ(error.find(SoftHsmToken::kPin), std::string::npos) << error;
    cipher.reset();
}
