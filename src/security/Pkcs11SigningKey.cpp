/*
 * Signs on a PKCS#11 token on Botan's behalf. Pkcs11SigningKey turns Botan's padding string into a
 * Scheme through schemeFor, asks the module whether the slot offers that mechanism, and hands out
 * a TokenSignature. That object gathers the message in memory, because the token is called once,
 * in sign(), with either the whole message or its SHA-512 hash. Key and signature operations share
 * one session. Failures leave as exceptions.
 */
#include "security/Pkcs11SigningKey.h"

#include <botan/hash.h>
#include <botan/pk_ops.h>

#include <regex>
#include <stdexcept>

namespace {

constexpr size_t kSha512Bytes = 64;

// With hashOnHost false the mechanism does the hashing, so it must get the message and not a
// digest; saltBytes counts only for PSS.
struct Scheme
{
    ck_mechanism_type_t mechanism = 0;
    bool hashOnHost = false;
    size_t saltBytes = 0;
};

Scheme schemeFor(const std::string& algorithm, const std::string& params, size_t keyBits)
{
    // At most nine digits keep std::stoul in range, since 999999999 fits 32 bits; a longer salt
    // number fails the match and ends in the last throw.
    static const std::regex pss(R"(EMSA4\(SHA-512(?:,MGF1,(\d{1,9}))?\))");
    std::smatch match;
    Scheme scheme;
    if (algorithm == "RSA" && params == "EMSA3(SHA-512)")
    {
        scheme.mechanism = CKM_SHA512_RSA_PKCS;
        return scheme;
    }
    if (algorithm == "RSA" && std::regex_match(params, match, pss))
    {
        scheme.mechanism = CKM_RSA_PKCS_PSS;
        scheme.hashOnHost = true;
        scheme.saltBytes = match[1].matched ? std::stoul(match[1].str()) : kSha512Bytes;
        // The encoded message has ceil((bits - 1) / 8) bytes and must hold hash, salt and two more bytes.
        const size_t encodedBytes = (keyBits + 6) / 8;
        // A 2048-bit key gives 256 encoded bytes and room for a 190-byte salt; a 1024-bit key
        // gives 128 and 62, so the default salt of 64 is refused. The comparison before the
        // subtraction keeps size_t from wrapping for short keys.
        const size_t largest = encodedBytes >= kSha512Bytes + 2 ? encodedBytes - kSha512Bytes - 2 : 0;
        if (scheme.saltBytes > largest)
            throw std::invalid_argument("a PSS salt of " + std::to_string(scheme.saltBytes) + " bytes does not fit a " +
                                        std::to_string(keyBits) + "-bit key with SHA-512 (at most " +
                                        std::to_string(largest) + ")");
        return scheme;
    }
    if (algorithm == "ECDSA" && params == "EMSA1(SHA-512)")
    {
        scheme.mechanism = CKM_ECDSA;
        scheme.hashOnHost = true;
        return scheme;
    }
    throw std::invalid_argument("the signature scheme " + params + " is not offered for " + algorithm +
                                " keys on a token");
}

class TokenSignature : public Botan::PK_Ops::Signature
{
public:
    TokenSignature(std::shared_ptr<Pkcs11Session> session, ck_object_handle_t key, Scheme scheme,
                   size_t signatureLength)
        : mSession(std::move(session)), mKey(key), mScheme(scheme), mSignatureLength(signatureLength)
    {
    }

    void update(const uint8_t message[], size_t length) override { mMessage.insert(mMessage.end(), message, message + length); }

    Botan::secure_vector<uint8_t> sign(Botan::RandomNumberGenerator&) override
    {
        std::vector<uint8_t> input;
        if (mScheme.hashOnHost)
        {
            const auto hash = Botan::HashFunction::create_or_throw("SHA-512");
            hash->update(mMessage);
            input = hash->final_stdvec();
        }
        else
        {
            // Swapping takes over a possibly large message without copying it.
            input.swap(mMessage);
        }
        // Emptied before the token is called, so a failed signature leaves nothing behind for the
        // next message.
        mMessage.clear();

        // Must live until the token has signed, as the mechanism holds only a pointer to it.
        ck_rsa_pkcs_pss_params pss{CKM_SHA512, CKG_MGF1_SHA512, mScheme.saltBytes};
        ck_mechanism mechanism{mScheme.mechanism, nullptr, 0};
        if (mScheme.mechanism == CKM_RSA_PKCS_PSS)
        {
            mechanism.parameter = &pss;
            mechanism.parameter_len = sizeof pss;
        }
        std::vector<uint8_t> signature;
        std::string error;
        if (!mSession->sign(mechanism, mKey, input.data(), input.size(), signature, error))
            throw std::runtime_error(error);
        if (signature.size() != mSignatureLength)
            throw std::runtime_error("the token gave a signature of " + std::to_string(signature.size()) +
                                     " bytes where " + std::to_string(mSignatureLength) + " were expected");
        return Botan::secure_vector<uint8_t>(signature.begin(), signature.end());
    }

    size_t signature_length() const override { return mSignatureLength; }

private:
    std::shared_ptr<Pkcs11Session> mSession;
    ck_object_handle_t mKey;
    Scheme mScheme;
    size_t mSignatureLength;
    std::vector<uint8_t> mMessage;
};

} // namespace

Pkcs11SigningKey::Pkcs11SigningKey(std::shared_ptr<Pkcs11Session> session, ck_object_handle_t privateKey,
                                   std::unique_ptr<Botan::Public_Key> publicKey)
    : mSession(std::move(session)), mPrivateKey(privateKey), mPublicKey(std::move(publicKey))
{
}

std::unique_ptr<Botan::PK_Ops::Signature> Pkcs11SigningKey::create_signature_op(Botan::RandomNumberGenerator&,
                                                                                const std::string& params,
                                                                                const std::string&) const
{
    const Scheme scheme = schemeFor(algo_name(), params, key_length());
    std::string error;
    // Asked here so that an unsupported mechanism fails before any message is gathered.
    if (!mSession->module().offersMechanism(mSession->slot(), scheme.mechanism, error))
        throw std::invalid_argument(error);
    // RSA has one message part: 2048 bits give 256 bytes. ECDSA has two: on P-256, 2 * 32 = 64
    // bytes for r and s.
    const size_t length = message_parts() > 1 ? message_parts() * message_part_size() : (key_length() + 7) / 8;
    return std::make_unique<TokenSignature>(mSession, mPrivateKey, scheme, length);
}
