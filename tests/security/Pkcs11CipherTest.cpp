// Multi-part AES on a SoftHSM2 token: what the token enciphers in parts equals openssl's one-shot result
// for the same key and IV, deciphers back in parts, and refusals name the Cryptoki call and code.
#include "SoftHsmToken.h"
#include "utils/Pkcs11Session.h"

#include <gtest/gtest.h>

#include <botan/hex.h>

using namespace sectest;
using Cipher = Pkcs11Session::Cipher;

namespace {

const std::string kKeyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kIvHex = "000102030405060708090a0b0c0d0e0f";

// Imports one AES key into a fresh token, logs in and finds the key's handle. Members are
// destroyed in reverse order, so the session goes before the module, and both go before the token.
struct TokenAes
{
    SoftHsmToken token;
    std::shared_ptr<Pkcs11Module> module;
    std::unique_ptr<Pkcs11Session> session;
    ck_object_handle_t key = 0;
    std::vector<uint8_t> iv = Botan::hex_decode(kIvHex);

    TokenAes()
    {
        const auto keyPath = token.directory() / "aes.key";
        const auto keyBytes = Botan::hex_decode(kKeyHex);
        hextest::writeFile(keyPath, std::string(keyBytes.begin(), keyBytes.end()));
        token.importAesKey(keyPath.string(), "05");
        std::string error;
        module = Pkcs11Module::acquire(SoftHsmToken::kProvider, error);
        if (!module)
            throw std::runtime_error(error);
        session = std::make_unique<Pkcs11Session>(module, token.slot());
        const std::string pinText = SoftHsmToken::kPin;
        const Botan::secure_vector<uint8_t> pin(pinText.begin(), pinText.end());
        ck_object_class_t keyClass = CKO_SECRET_KEY;
        ck_key_type_t keyType = CKK_AES;
        std::vector<ck_attribute> pattern = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                             {CKA_KEY_TYPE, &keyType, sizeof keyType}};
        std::vector<ck_object_handle_t> handles;
        // The order matters: a session must be open before the login, and private objects are
        // visible to a search only after it. Exactly one match is required, so that key cannot
        // stand for some other AES key.
        if (!session->open(true, error) || !session->login(pin, error) ||
            !session->findObjects(pattern, handles, error) || handles.size() != 1)
            throw std::runtime_error("token set-up failed: " + error);
        key = handles.front();
    }

    ck_mechanism mechanism(ck_mechanism_type_t type)
    {
        // The mechanism holds a bare pointer into iv, which is why iv is a member: it must outlive
        // the cipherInit call that reads it.
        return ck_mechanism{type, iv.data(), static_cast<unsigned long>(iv.size())};
    }

    // Runs the whole input through the token in parts of the given sizes, asking each length first.
    std::vector<uint8_t> run(Cipher direction, ck_mechanism_type_t type, const std::vector<uint8_t>& input,
                             const std::vector<size_t>& parts)
    {
        std::string error;
        if (!session->cipherInit(direction, mechanism(type), key, error))
            throw std::runtime_error(error);
        std::vector<uint8_t> output;
        size_t offset = 0;
        for (const size_t part : parts)
        {
            size_t length = 0;
            // With a null output this only reports the length needed, so the same part is passed
            // again below and offset moves on after the second call.
            if (!session->cipherUpdate(direction, input.data() + offset, part, nullptr, length, error))
                throw std::runtime_error(error);
            // Never a null buffer: to Cryptoki that is a length query, which consumes no input.
            std::vector<uint8_t> piece(std::max<size_t>(length, 1));
            // Going in, length is the capacity from the query; coming out, it is the number of
            // bytes written. Only that many are kept, so the spare byte of an empty piece never
            // reaches the output.
            if (!session->cipherUpdate(direction, input.data() + offset, part, piece.data(), length, error))
                throw std::runtime_error(error);
            output.insert(output.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length));
            offset += part;
        }
        size_t length = 0;
        // Asking for the length leaves the operation active. The second call delivers the
        // remaining bytes and ends it, so the next cipherInit can start.
        if (!session->cipherFinal(direction, nullptr, length, error))
            throw std::runtime_error(error);
        std::vector<uint8_t> last(std::max<size_t>(length, 1));
        if (!session->cipherFinal(direction, last.data(), length, error))
            throw std::runtime_error(error);
        output.insert(output.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(length));
        return output;
    }
};

std::vector<uint8_t> sample(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

std::vector<uint8_t> opensslEncrypt(const hextest::TemporaryDirectory& directory, const std::vector<uint8_t>& plain,
                                    bool padding)
{
    const auto in = directory / "plain.bin";
    const auto out = directory / "cipher.bin";
    hextest::writeFile(in, std::string(plain.begin(), plain.end()));
    // openssl pads by default, so -nopad is needed to match the unpadded mechanism; it then
    // accepts whole blocks of 16 bytes only.
    runChecked("openssl enc -aes-256-cbc -K " + kKeyHex + " -iv " + kIvHex + (padding ? "" : " -nopad") + " -in '" +
               in.string() + "' -out '" + out.string() + "'");
    const std::string bytes = hextest::readFile(out);
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(TokenCipher, PartsMatchOpensslAndDecipherBack)
{
    TokenAes aes;
    struct Case
    {
        const char* label;
        ck_mechanism_type_t mechanism;
        bool padding;
        size_t size;
        std::vector<size_t> parts;
    };
    // Padding always adds 1 to 16 bytes: 1000 bytes become 1008, 64 become 80 and an empty message
    // becomes 16, while the unpadded 96 stay 96. The parts of a case must add up to its size, as
    // run reads exactly those bytes.
    const std::vector<Case> cases = {
        {"padded, odd parts", CKM_AES_CBC_PAD, true, 1000, {7, 300, 0, 693}},
        {"padded, whole blocks gain a block", CKM_AES_CBC_PAD, true, 64, {64}},
        {"padded, empty message", CKM_AES_CBC_PAD, true, 0, {}},
        {"unpadded, block parts", CKM_AES_CBC, false, 96, {16, 48, 32}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        const auto plain = sample(c.size);
        const auto enciphered = aes.run(Cipher::Encrypt, c.mechanism, plain, c.parts);
        EXPECT_EQ(opensslEncrypt(aes.token.directory(), plain, c.padding), enciphered);
        // Deciphering in other parts than enciphering: the token holds back the last block for the padding.
        std::vector<size_t> parts;
        // Parts of 33 bytes straddle the 16-byte blocks: 80 bytes are split into 33, 33 and 14.
        // Taking the smaller of left and 33 keeps the unsigned count from wrapping below zero.
        for (size_t left = enciphered.size(); left > 0; left -= std::min<size_t>(left, 33))
            parts.push_back(std::min<size_t>(left, 33));
        EXPECT_EQ(plain, aes.run(Cipher::Decrypt, c.mechanism, enciphered, parts));
    }
}

TEST(TokenCipher, RefusalsNameTheCallAndTheCode)
{
    TokenAes aes;
    std::string error;
    const auto plain = sample(20);

    // Unpadded CBC cannot finish a partial block.
    ASSERT_TRUE(aes.session->cipherInit(Cipher::Encrypt, aes.mechanism(CKM_AES_CBC), aes.key, error)) << error;
    std::vector<uint8_t> out(64);
    size_t length = out.size();
    ASSERT_TRUE(aes.session->cipherUpdate(Cipher::Encrypt, plain.data(), plain.size(), out.data(), length, error));
    // Of the 20 bytes one whole block comes out; the other 4 wait in the token and make the final
    // call fail.
    EXPECT_EQ(16u, length);
    // The update overwrote length with 16, so the full capacity has to be set again before each
    // further call.
    length = out.size();
    EXPECT_FALSE(aes.session->cipherFinal(Cipher::Encrypt, out.data(), length, error));
    EXPECT_NE(std::string::npos, error.find("C_EncryptFinal")) << error;
    EXPECT_NE(std::string::npos, error.find("CKR_DATA_LEN_RANGE")) << error;

    // A too-small buffer is reported and leaves the operation usable.
    ASSERT_TRUE(aes.session->cipherInit(Cipher::Encrypt, aes.mechanism(CKM_AES_CBC_PAD), aes.key, error)) << error;
    // The update has 16 bytes to deliver, so a capacity of 8 is refused before any input is taken.
    // The retry therefore passes the same 20 bytes again.
    length = 8;
    EXPECT_FALSE(aes.session->cipherUpdate(Cipher::Encrypt, plain.data(), plain.size(), out.data(), length, error));
    EXPECT_NE(std::string::npos, error.find("CKR_BUFFER_TOO_SMALL")) << error;
    length = out.size();
    EXPECT_TRUE(aes.session->cipherUpdate(Cipher::Encrypt, plain.data(), plain.size(), out.data(), length, error))
        << error;
    EXPECT_EQ(16u, length);
    length = out.size();
    ASSERT_TRUE(aes.session->cipherFinal(Cipher::Encrypt, out.data(), length, error)) << error;
    // The 4 bytes held back and 12 bytes of padding make up one last block.
    EXPECT_EQ(16u, length);

    // A mangled last block fails the padding check on deciphering.
    auto enciphered = aes.run(Cipher::Encrypt, CKM_AES_CBC_PAD, plain, {plain.size()});
    // Changing one byte of the last cipher block scrambles the whole block when deciphered,
    // padding included. Key, IV and input are fixed, so the outcome is the same on every run.
    enciphered.back() ^= 0x5a;
    try
    {
        aes.run(Cipher::Decrypt, CKM_AES_CBC_PAD, enciphered, {enciphered.size()});
        ADD_FAILURE() << "a mangled padding was accepted";
    }
    catch (const std::runtime_error& e)
    {
        // The prefix matches both C_DecryptUpdate and C_DecryptFinal, so the test does not depend
        // on which call reports the bad padding.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("C_Decrypt")) << e.what();
    }

    // A key handle the session does not hold.
    EXPECT_FALSE(aes.session->cipherInit(Cipher::Decrypt, aes.mechanism(CKM_AES_CBC_PAD), aes.key + 1000, error));
    EXPECT_NE(std::string::npos, error.find("C_DecryptInit")) << error;
}
