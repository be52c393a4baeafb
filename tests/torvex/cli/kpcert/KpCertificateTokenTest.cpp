// Certificates signed by Manufacturer keys on a SoftHSM2 token, and the text of a token that refuses.
#include "../../../security/SoftHsmToken.h"
#include "KpCertTestSupport.h"
#include "security/Pkcs11Token.h"
#include "security/TiCertificateParser.h"
#include "torvex/cli/kpcert/KpCertificateBuilder.h"

#include <gtest/gtest.h>

using namespace kptest;
using Oids = TiCertificateParser::TiOids;

namespace {

// The PIN in the container type that Pkcs11Token::open is given, which Botan wipes when it is
// freed.
Botan::secure_vector<uint8_t> pin()
{
    const std::string text = sectest::SoftHsmToken::kPin;
    return Botan::secure_vector<uint8_t>(text.begin(), text.end());
}

class KpTokenKeys : public testing::TestWithParam<KeyPairCase>
{
};

TEST_P(KpTokenKeys, DualCertificateSignedOnTheToken)
{
    const KeyPairCase& c = GetParam();
    // Declared before the token and the builder, so it is destroyed after both and the slot
    // outlives the session that uses it.
    sectest::SoftHsmToken softHsm;
    softHsm.importKey(keyPath(c.secondary), "01");
    softHsm.importKey(keyPath(c.backup), "02");
    Pkcs11Token token;
    std::string error;
    ASSERT_TRUE(token.open(sectest::SoftHsmToken::kProvider, softHsm.slot(), pin(), error)) << error;
    // The order of these calls decides the places in token.keys: "01" becomes keys[0], the
    // Secondary key, and "02" keys[1], the Backup key.
    ASSERT_TRUE(token.addKey("01", error)) << error;
    ASSERT_TRUE(token.addKey("02", error)) << error;

    cli::KpCertificateBuilder builder;
    // The builder gets plain pointers while the token keeps ownership, so the token has to live
    // until build() is done.
    ASSERT_TRUE(builder.setTokenSigningKeys(token.keys[0].get(), token.keys[1].get()));
    // Fills in the remaining fields without touching the signing keys; true goes with a Backup
    // key, as false does with its absence in the test below.
    fillFields(builder, true, c.scheme);
    ASSERT_TRUE(builder.setPayloadKey(payloadKey()));
    ASSERT_TRUE(builder.build()) << builder.getMessage();
    const KpPayload payload = splitPayload(builder.getCertificate());
    ASSERT_FALSE(payload.secondary.empty());
    EXPECT_TRUE(opensslVerifies(payload.secondary));
    EXPECT_TRUE(opensslVerifies(payload.primary));

    const SecretBytes key = payloadKey();
    const Bytes keyBytes(key.begin(), key.end());
    // The token signs the payload key as well as the certificates. openssl checks the result with
    // the key file that was imported, so nothing here relies on the token's own verification.
    EXPECT_TRUE(opensslVerifiesSignature(
        c.secondary, keyBytes,
        payloadKeySignature(extensionValue(payload.primary, Oids::ENC_SMPK_SIGNED_AES), c.secondary),
        signsWithPss(c.secondary, c.scheme)));
    EXPECT_TRUE(opensslVerifiesSignature(
        c.backup, keyBytes, payloadKeySignature(extensionValue(payload.primary, Oids::ENC_BMPK_SIGNED_AES), c.backup),
        signsWithPss(c.backup, c.scheme)));

    TiCertificateParser parser(payload.primary);
    ASSERT_TRUE(parser.parse());
    const Bytes smpkh = aesDecrypt(key, parser.aesEncSmpkh->iv, parser.aesEncSmpkh->encryptedData);
    // The hash in the certificate matches the public key from the file, so the public half
    // obtained through the token encodes to the very same bytes.
    EXPECT_EQ(hex(sha("SHA-512", publicKeyDer(c.secondary))), hex(Bytes(smpkh.begin(), smpkh.begin() + 64)));
}

// One RSA pair runs under both schemes, since only RSA signs differently under them; the curve
// pairs cover four curves.
INSTANTIATE_TEST_SUITE_P(Keys, KpTokenKeys,
                         testing::Values(KeyPairCase{"rsa-4096", "rsa-2048", 0}, KeyPairCase{"rsa-4096", "rsa-2048", 1},
                                         KeyPairCase{"p-256", "p-384", 0}, KeyPairCase{"p-521", "brainpoolP512r1", 1}),
                         [](const testing::TestParamInfo<KeyPairCase>& info) { return caseName(info.param); });

// A key that asks for its PIN before every signature (the system logs in once per session) refuses.
TEST(KpTokenKeys, KeyThatRefusesToSignNamesTheCall)
{
    sectest::SoftHsmToken softHsm;
    // Makes the key on the token itself, because --always-auth is set when the key is generated.
    // Such a key wants a fresh login for each signature, which the one at opening does not cover.
    run(std::string("pkcs11-tool --module ") + sectest::SoftHsmToken::kProvider + " --slot " +
        std::to_string(softHsm.slot()) + " --login --pin " + sectest::SoftHsmToken::kPin +
        " --keypairgen --key-type rsa:2048 --id 09 --label pin-per-signature --always-auth");
    Pkcs11Token token;
    std::string error;
    ASSERT_TRUE(token.open(sectest::SoftHsmToken::kProvider, softHsm.slot(), pin(), error)) << error;
    // Finding the key and reading its public half still work; only signing is refused.
    ASSERT_TRUE(token.addKey("09", error)) << error;

    cli::KpCertificateBuilder builder;
    ASSERT_TRUE(builder.setTokenSigningKeys(token.keys[0].get(), nullptr));
    fillFields(builder, false);
    EXPECT_FALSE(builder.build());
    // The message names the step, the PKCS#11 call and its return code. Every signature by this
    // key would fail, so naming the payload key also shows that it is signed before the
    // certificate.
    EXPECT_EQ("Unable to sign the payload key: PKCS11 C_Sign failed: CKR_USER_NOT_LOGGED_IN.", builder.getMessage());
    EXPECT_TRUE(builder.getCertificate().empty());
}

} // namespace
