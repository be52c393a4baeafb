// Signing on SoftHSM2 tokens made by softhsm2-util: RSA and EC keys, slot forms, refusals, RSA-PSS, the
// life cycle of a shared provider, and providers that fail to load.
#include "CertificateFixtures.h"
#include "SoftHsmToken.h"
#include "security/Pkcs11SigningKey.h"
#include "security/Pkcs11Token.h"
#include "security/TiCertificateGenerator.h"
#include "security/TiCertificateParser.h"

#include <gtest/gtest.h>

#include <botan/auto_rng.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>

#include <dlfcn.h>

#include <cstdio>

using namespace sectest;
using G = TiCertificateGenerator;

namespace {

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string sha256Hex(const std::string& bytes)
{
    const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return Botan::hex_encode(hash->final());
}

// Verifies a self-signed certificate with openssl; the result is openssl's answer.
bool opensslVerifies(const Bytes& der)
{
    // A self-signed certificate is its own issuer, so the same PEM file is passed both as the
    // trusted CA and as the certificate to check.
    const std::string path = certificatePath(der);
    runChecked("openssl x509 -inform DER -in '" + path + "' -out '" + path + ".pem'");
    int status = 0;
    const std::string output =
        hextest::runCommand("openssl verify -CAfile '" + path + ".pem' '" + path + ".pem' 2>&1", &status);
    return status == 0 && output.find(": OK") != std::string::npos;
}

bool providerLoaded(const std::string& path)
{
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does
    // not load it. A handle obtained this way counts as a reference, and without the dlclose below
    // the check itself would keep the provider loaded.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

class TokenKeys : public testing::TestWithParam<KeyKind>
{
};

// Signs a certificate with a key on the token, then checks it with openssl and with the parser.
// The fingerprint must agree with two independent sources: the public key read from the token and
// the one openssl derives from the key file that was imported.
TEST_P(TokenKeys, SignCertificatesOpensslVerifies)
{
    SoftHsmToken token;
    token.importKey(keyPath(GetParam(), "token"), "01");
    G generator;
    ASSERT_TRUE(generator.setSigningSpec(token.spec("01"))) << generator.getLastError();
    EXPECT_TRUE(generator.usingPkcs11);
    ASSERT_TRUE(generator.generateCertificate()) << generator.getLastError();
    const Bytes der = generator.getCertificateDER();
    EXPECT_TRUE(opensslVerifies(der));
    TiCertificateParser parser(der);
    ASSERT_TRUE(parser.parse());
    EXPECT_TRUE(parser.verifySignature());
    EXPECT_EQ(sha256Hex(token.publicKeyDer("01")), parser.getPublicKeyFingerprint());
    // keyPath returns the file made for the import above, not a new key. The first 64 characters
    // are the SHA-256 digits; the rest of the sha256sum line is dropped.
    EXPECT_EQ(upper(runChecked("openssl pkey -in '" + keyPath(GetParam(), "token") +
                               "' -pubout -outform DER | sha256sum")
                        .substr(0, 64)),
              parser.getPublicKeyFingerprint());
    EXPECT_EQ(GetParam() == KeyKind::Rsa ? "RSA/EMSA3(SHA-512)" : "ECDSA/EMSA1(SHA-512)", parser.getSigningAlgorithm());
}

INSTANTIATE_TEST_SUITE_P(Keys, TokenKeys, testing::Values(KeyKind::Rsa, KeyKind::Ec),
                         [](const testing::TestParamInfo<KeyKind>& info) {
                             // Gives the instances names ending in Rsa and Ec instead of the
                             // default indexes 0 and 1.
                             return info.param == KeyKind::Rsa ? "Rsa" : "Ec";
                         });

TEST(TokenSpec, SlotAsHexTextAndKeyChoice)
{
    SoftHsmToken token;
    token.importKey(keyPath(KeyKind::Ec, "token"), "0A0B");
    char hexSlot[32];
    // The quotes are part of the text, so the slot arrives as a string with spaces around it and a
    // 0x prefix; slot 31 would read " 0x1F ".
    std::snprintf(hexSlot, sizeof hexSlot, "\" 0x%X \"", token.slot());
    G generator;
    // The id differs from the imported 0A0B in case and spacing, yet must select the same key.
    ASSERT_TRUE(generator.setSigningSpec(token.spec("0a 0b", SoftHsmToken::kPin, hexSlot))) << generator.getLastError();
    ASSERT_TRUE(generator.generateCertificate()) << generator.getLastError();
    EXPECT_TRUE(opensslVerifies(generator.getCertificateDER()));
}

TEST(TokenSpec, RefusalsNameTheCause)
{
    SoftHsmToken token;
    // This key goes in without its public half, as the first refusal below expects. An EC private
    // key object does not carry the public point, whereas an RSA one can supply its modulus and
    // public exponent.
    token.importKey(keyPath(KeyKind::Ec, "token"), "01", false);
    token.importKey(keyPath(KeyKind::Rsa, "token"), "03");
    G generator;
    EXPECT_FALSE(generator.setSigningSpec(token.spec("01")));
    EXPECT_EQ("Unable to read the signing key: no public key on the token with id 01, which an elliptic-curve key "
              "needs.",
              generator.getLastError());
    EXPECT_FALSE(generator.setSigningSpec(token.spec("02")));
    EXPECT_EQ("Unable to read the signing key: no private key on the token with id 02.", generator.getLastError());
    EXPECT_FALSE(generator.setSigningSpec(token.spec("0x")));
    // Tests that the message starts with this text; the remainder is left open, unlike in the
    // other refusals.
    EXPECT_EQ(0u, generator.getLastError().rfind("Unable to read the signing key: ", 0)) << generator.getLastError();
    EXPECT_FALSE(generator.setSigningSpec(token.spec("03", "97531")));
    EXPECT_EQ("Unable to open the token: C_Login failed: CKR_PIN_INCORRECT.", generator.getLastError());
    // The PIN must not leak into the message, even when the PIN is what was refused.
    EXPECT_EQ(std::string::npos, generator.getLastError().find("97531"));
    EXPECT_FALSE(generator.setSigningSpec(token.spec("03", "1234", "4242")));
    // The PIN plays no part here: the slot is looked up before any login, so the message names the
    // slot.
    EXPECT_EQ("Unable to open the token: C_GetSlotInfo failed: CKR_SLOT_ID_INVALID.", generator.getLastError());
    // Without a PIN the session is not logged in, so private keys stay hidden.
    EXPECT_FALSE(generator.setSigningSpec(token.spec("03", "")));
    EXPECT_EQ("Unable to read the signing key: no private key on the token with id 03.", generator.getLastError());
    // After a whole row of refusals, some of them coming after the provider was opened, no
    // half-open token may remain.
    EXPECT_FALSE(generator.usingPkcs11);
    EXPECT_FALSE(generator.pkcs11Token);
    // A failed token path leaves the dummy key signing.
    EXPECT_TRUE(generator.generateCertificate());
}

TEST(TokenSpec, InlineKeyBesidePkcs11NeverLoadsTheProvider)
{
    const std::string pem = hextest::readFile(keyPath(KeyKind::Ec, "inline-beside"));
    std::string body;
    // Strips the PEM down to its base64 body on a single line, because a JSON string cannot hold
    // raw line breaks. Lines starting with five dashes are the armour and are left out. If the
    // last line has no newline, end is npos; substr then stops at the end of the text and the loop
    // finishes.
    for (size_t start = 0; start < pem.size();)
    {
        const size_t end = pem.find('\n', start);
        const std::string line = pem.substr(start, end - start);
        start = end == std::string::npos ? pem.size() : end + 1;
        if (line.rfind("-----", 0) != 0)
            body += line;
    }
    G generator;
    // The provider path does not exist, so an attempt to load it would fail. Success here shows
    // that the inline key wins and the pkcs11 part is left alone.
    ASSERT_TRUE(generator.setSigningSpec(R"({"key":")" + body +
                                         R"(","pkcs11":{"provider":"/nonexistent/libmissing.so","slot":1,"pin":"1","id":"01"}})"))
        << generator.getLastError();
    EXPECT_FALSE(generator.usingPkcs11);
    EXPECT_FALSE(generator.pkcs11Token);
    ASSERT_TRUE(generator.generateCertificate());
    // The algorithm can be read only after parse has run, hence the lambda called on the spot.
    EXPECT_EQ("ECDSA/EMSA1(SHA-512)", [&] {
        TiCertificateParser parser(generator.getCertificateDER());
        parser.parse();
        return parser.getSigningAlgorithm();
    }());
}

TEST(TokenLifeCycle, ReopensAfterCloseAndSharesTheProvider)
{
    SoftHsmToken token;
    token.importKey(keyPath(KeyKind::Ec, "token"), "01");
    token.importKey(keyPath(KeyKind::Rsa, "token"), "02");
    {
        G generator;
        ASSERT_TRUE(generator.setSigningSpec(token.spec("01")));
        // As the only user of the provider, the generator finalises it here, so the next
        // setSigningSpec has to initialise it afresh.
        generator.cleanupPkcs11();
        EXPECT_FALSE(providerInitialised(SoftHsmToken::kProvider));
        ASSERT_TRUE(generator.setSigningSpec(token.spec("01"))) << generator.getLastError();
        ASSERT_TRUE(generator.generateCertificate()) << generator.getLastError();
        EXPECT_TRUE(providerInitialised(SoftHsmToken::kProvider));
    }
    // Leaving the scope must release the provider just as the explicit cleanup did.
    EXPECT_FALSE(providerInitialised(SoftHsmToken::kProvider));

    // Held by pointer so that it can be destroyed in mid-test while second and lookup still use
    // the provider.
    auto first = std::make_unique<G>();
    G second;
    ASSERT_TRUE(first->setSigningSpec(token.spec("01"))) << first->getLastError();
    ASSERT_TRUE(second.setSigningSpec(token.spec("02"))) << second.getLastError();
    // A key looked up by other code on the same provider.
    Pkcs11Token lookup;
    std::string error;
    ASSERT_TRUE(lookup.open(SoftHsmToken::kProvider, token.slot(), Botan::secure_vector<uint8_t>{'1', '2', '3', '4'},
                            error))
        << error;
    ASSERT_TRUE(lookup.addKey("02", error)) << error;

    ASSERT_TRUE(first->generateCertificate());
    // In Cryptoki the login state belongs to the whole application and not to one session, and
    // C_Finalize ends every session. A careless destructor would therefore break the two remaining
    // users, which the signatures below would reveal.
    first.reset(); // neither logs out nor finalises the others
    ASSERT_TRUE(second.generateCertificate()) << second.getLastError();
    EXPECT_TRUE(opensslVerifies(second.getCertificateDER()));
    {
        Botan::AutoSeeded_RNG rng;
        Botan::PK_Signer signer(*lookup.keys.front(), rng, "EMSA3(SHA-512)");
        // A signature by a 2048-bit RSA key is 256 bytes long.
        EXPECT_EQ(256u, signer.sign_message(std::vector<uint8_t>{1, 2, 3}, rng).size());
    }
    second.cleanupPkcs11();
    // The lookup is still open, so the provider stays initialised; only closing this last user
    // finalises it.
    EXPECT_TRUE(providerInitialised(SoftHsmToken::kProvider));
    lookup.close();
    EXPECT_FALSE(providerInitialised(SoftHsmToken::kProvider));
}

TEST(TokenLifeCycle, ProviderInitialisedByOtherCodeIsNeverFinalised)
{
    SoftHsmToken token;
    token.importKey(keyPath(KeyKind::Ec, "token"), "01");
    void* handle = ::dlopen(SoftHsmToken::kProvider, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle);
    ck_function_list* api = nullptr;
    // C_GetFunctionList is the provider's entry point: it fills in the table through which the
    // other Cryptoki functions are called.
    reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(::dlsym(handle, "C_GetFunctionList"))(&api);
    ck_c_initialize_args args{};
    args.flags = CKF_OS_LOCKING_OK;
    // Initialising before the generator exists means that the generator meets a provider already
    // in use and must not count it as its own to shut down.
    ASSERT_EQ(CKR_OK, api->C_Initialize(&args));
    {
        G generator;
        ASSERT_TRUE(generator.setSigningSpec(token.spec("01"))) << generator.getLastError();
        ASSERT_TRUE(generator.generateCertificate()) << generator.getLastError();
    }
    // Had the generator finalised the provider, this call would return
    // CKR_CRYPTOKI_NOT_INITIALIZED instead of CKR_OK.
    EXPECT_EQ(CKR_OK, api->C_Finalize(nullptr)); // still initialised: ours to finalise
    ::dlclose(handle);
}

TEST(TokenPss, LargestSaltVerifiesWithOpensslAndOneMoreIsRefused)
{
    SoftHsmToken token;
    const std::string keyFile = keyPath(KeyKind::Rsa, "token");
    token.importKey(keyFile, "01");
    Pkcs11Token lookup;
    std::string error;
    ASSERT_TRUE(lookup.open(SoftHsmToken::kProvider, token.slot(), Botan::secure_vector<uint8_t>{'1', '2', '3', '4'},
                            error))
        << error;
    ASSERT_TRUE(lookup.addKey("01", error)) << error;
    Botan::Private_Key& key = *lookup.keys.front();

    Botan::AutoSeeded_RNG rng;
    const std::vector<uint8_t> message = {'t', 'o', 'r', 'v', 'e', 'x'};
    // EMSA4 is Botan's name for PSS. The encoded message has 256 bytes for a 2048-bit key; the
    // SHA-512 hash takes 64 and two more are fixed, which leaves 256 - 64 - 2 = 190 for the salt.
    Botan::PK_Signer signer(key, rng, "EMSA4(SHA-512,MGF1,190)");
    const std::vector<uint8_t> signature = signer.sign_message(message, rng);

    hextest::TemporaryDirectory directory;
    // openssl pkeyutl verifies against a digest and not the message, so the hash is computed here.
    const auto digest = Botan::HashFunction::create_or_throw("SHA-512")->process(message);
    hextest::writeFile(directory / "digest", std::string(digest.begin(), digest.end()));
    hextest::writeFile(directory / "signature", std::string(signature.begin(), signature.end()));
    runChecked("openssl pkey -in '" + keyFile + "' -pubout -out '" + (directory / "public.pem").string() + "'");
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey '" + (directory / "public.pem").string() +
                               "' -in '" + (directory / "digest").string() + "' -sigfile '" +
                               (directory / "signature").string() +
                               "' -pkeyopt digest:sha512 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_mgf1_md:sha512"
                               " -pkeyopt rsa_pss_saltlen:";
    EXPECT_NE(std::string::npos, runChecked(verify + "190").find("Signature Verified Successfully"));
    int status = 0;
    // The same signature must fail with a stated salt of 189. This shows that openssl really
    // compares the length, and so that the token used 190.
    hextest::runCommand(verify + "189 2>&1", &status);
    EXPECT_NE(0, status);

    try
    {
        // Constructing and signing both sit inside the try, so the refusal may come from either
        // step; its text is what counts.
        Botan::PK_Signer tooLong(key, rng, "EMSA4(SHA-512,MGF1,191)");
        tooLong.sign_message(message, rng);
        ADD_FAILURE() << "salt 191 signed on the token";
    }
    catch (const std::exception& e)
    {
        EXPECT_EQ(std::string("a PSS salt of 191 bytes does not fit a 2048-bit key with SHA-512 (at most 190)"),
                  e.what());
    }
    // A key held in software refuses 191 as well, so the limit comes from PSS itself and not from
    // the token. Only the exception is checked here, as its wording is Botan's.
    const Botan::RSA_PrivateKey software(rng, 2048);
    EXPECT_THROW(Botan::PK_Signer(software, rng, "EMSA4(SHA-512,MGF1,191)").sign_message(message, rng),
                 std::exception);

    try
    {
        // Nothing is signed here: an unsupported scheme must be refused as soon as the signer is
        // constructed.
        Botan::PK_Signer sha256(key, rng, "EMSA3(SHA-256)");
        ADD_FAILURE() << "an unsupported scheme was accepted";
    }
    catch (const std::exception& e)
    {
        EXPECT_EQ(std::string("the signature scheme EMSA3(SHA-256) is not offered for RSA keys on a token"), e.what());
    }
}

// Asks the module about a slot's mechanisms without opening a session or logging in.
TEST(TokenLayer, MechanismsTheTokenLacksAreRefusedByName)
{
    SoftHsmToken token;
    std::string error;
    const auto module = Pkcs11Module::acquire(SoftHsmToken::kProvider, error);
    ASSERT_TRUE(module) << error;
    EXPECT_TRUE(module->offersMechanism(token.slot(), CKM_SHA512_RSA_PKCS, error)) << error;
    EXPECT_TRUE(module->offersMechanism(token.slot(), CKM_RSA_PKCS_PSS, error)) << error;
    EXPECT_TRUE(module->offersMechanism(token.slot(), CKM_ECDSA, error)) << error;
    // CKM_VENDOR_DEFINED is 0x80000000, the start of the range set aside for vendors, so the value
    // is 0x80000077 and appears in that form in the message.
    EXPECT_FALSE(module->offersMechanism(token.slot(), CKM_VENDOR_DEFINED | 0x77, error));
    EXPECT_EQ("the token does not offer mechanism 0x80000077", error);
}

// One provider that cannot be used, with the complete message expected for it.
struct BadProvider
{
    const char* label;
    std::string path;
    std::string error;
};

TEST(BadProviders, AreReportedAndUnloaded)
{
    SoftHsmToken token;
    // The cases fail at successive stages: loading the library, finding C_GetFunctionList, and
    // C_Initialize. In the first two the end of the message is the dynamic loader's own wording,
    // so it depends on the platform.
    const std::vector<BadProvider> cases = {
        {"missing file", "/nonexistent/libmissing.so",
         "Unable to open the token: /nonexistent/libmissing.so: cannot open shared object file: No such file or "
         "directory."},
        {"no function list", TVX_TEST_NO_FUNCTION_LIST_PROVIDER,
         std::string("Unable to open the token: ") + TVX_TEST_NO_FUNCTION_LIST_PROVIDER +
             ": undefined symbol: C_GetFunctionList."},
        {"failing initialise", TVX_TEST_FAILING_PROVIDER,
         "Unable to open the token: C_Initialize failed: CKR_DEVICE_ERROR."},
    };
    for (const auto& c : cases)
    {
        G generator;
        const std::string spec =
            R"({"pkcs11":{"provider":")" + c.path + R"(","slot":0,"pin":"2468","id":"01"}})";
        EXPECT_FALSE(generator.setSigningSpec(spec)) << c.label;
        EXPECT_EQ(c.error, generator.getLastError()) << c.label;
        EXPECT_EQ(std::string::npos, generator.getLastError().find("2468"));
        // In the later cases the library was loaded before the failure, so this checks that it was
        // also released.
        EXPECT_FALSE(providerLoaded(c.path)) << c.label;
        EXPECT_FALSE(generator.pkcs11Token);
    }
}

} // namespace
