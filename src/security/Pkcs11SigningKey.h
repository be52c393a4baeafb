#pragma once

#include "utils/Pkcs11Session.h"

#include <botan/pk_keys.h>

#include <memory>

// A private key that stays on a PKCS#11 token, RSA or EC: Botan asks it for the public half (read from the
// token) and for signature operations, which run on the token:
//   "EMSA3(SHA-512)"          CKM_SHA512_RSA_PKCS
//   "EMSA4(SHA-512,MGF1,n)"   CKM_RSA_PKCS_PSS with SHA-512, MGF1-SHA512 and a salt of n bytes
//   "EMSA1(SHA-512)"          SHA-512 on the host, then CKM_ECDSA (raw r and s, two message parts)
// The key keeps its session open for as long as it lives.
class Pkcs11SigningKey : public Botan::Private_Key
{
public:
    Pkcs11SigningKey(std::shared_ptr<Pkcs11Session> session, ck_object_handle_t privateKey,
                     std::unique_ptr<Botan::Public_Key> publicKey);

    std::string algo_name() const override { return mPublicKey->algo_name(); }
    size_t estimated_strength() const override { return mPublicKey->estimated_strength(); }
    size_t key_length() const override { return mPublicKey->key_length(); }
    bool check_key(Botan::RandomNumberGenerator& rng, bool strong) const override
    {
        return mPublicKey->check_key(rng, strong);
    }
    Botan::AlgorithmIdentifier algorithm_identifier() const override { return mPublicKey->algorithm_identifier(); }
    std::vector<uint8_t> public_key_bits() const override { return mPublicKey->public_key_bits(); }
    size_t message_parts() const override { return mPublicKey->message_parts(); }
    size_t message_part_size() const override { return mPublicKey->message_part_size(); }
    Botan::Signature_Format default_x509_signature_format() const override
    {
        return mPublicKey->default_x509_signature_format();
    }
    // The key never leaves the token.
    Botan::secure_vector<uint8_t> private_key_bits() const override { return {}; }

    std::unique_ptr<Botan::PK_Ops::Signature> create_signature_op(Botan::RandomNumberGenerator& rng,
                                                                  const std::string& params,
                                                                  const std::string& provider) const override;

    const Botan::Public_Key& publicKey() const { return *mPublicKey; }

private:
    std::shared_ptr<Pkcs11Session> mSession;
    ck_object_handle_t mPrivateKey;
    std::unique_ptr<Botan::Public_Key> mPublicKey;
};
