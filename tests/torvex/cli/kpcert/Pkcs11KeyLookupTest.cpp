// The public-key lookup by fingerprint on SoftHSM2 tokens, against openssl's fingerprints of the same keys.
#include "../../../security/SoftHsmToken.h"
#include "security/Pkcs11Token.h"
#include "torvex/cli/kpcert/Pkcs11KeyLookup.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <regex>

namespace {

using sectest::SoftHsmToken;

const std::string kProvider = SoftHsmToken::kProvider;

// Logs in with the user PIN, which creating a private key on the token requires. Reading public
// keys needs no login, so tokenKeyFingerprint builds its own command.
std::string tokenTool(uint32_t slot, const std::string& arguments)
{
    return sectest::runChecked("pkcs11-tool --module " + kProvider + " --slot " + std::to_string(slot) +
                               " --login --pin " + SoftHsmToken::kPin + " " + arguments);
}

// `id` is hexadecimal text: "01" makes both halves of the pair carry the single byte 01 as their
// id, with the label key-01.
void generatePair(uint32_t slot, const std::string& keyType, const std::string& id)
{
    tokenTool(slot, "--keypairgen --key-type " + keyType + " --id " + id + " --label key-" + id);
}

// Lower-case hexadecimal of openssl's hash of the DER SubjectPublicKeyInfo that `keyArguments` reads.
std::string opensslHash(const std::string& keyArguments, const std::string& digest)
{
    std::string out =
        sectest::runChecked("openssl pkey " + keyArguments + " -outform DER | openssl dgst -" + digest + " -r");
    // With -r, openssl prints the hash, a blank and then the input name, so the text before the
    // first blank is the hash.
    return out.substr(0, out.find(' '));
}

// The fingerprint of a public key that pkcs11-tool reads from the token.
std::string tokenKeyFingerprint(const SoftHsmToken& token, uint32_t slot, const std::string& id,
                                const std::string& digest)
{
    // Slot and id are both in the name, because tests create keys with equal ids on two tokens and
    // the exports must not overwrite each other.
    const auto der = token.directory() / ("public-" + std::to_string(slot) + "-" + id + ".der");
    sectest::runChecked("pkcs11-tool --module " + kProvider + " --slot " + std::to_string(slot) +
                        " --read-object --type pubkey --id " + id + " -o '" + der.string() + "'");
    // The exported file holds only a public key, and -pubin keeps openssl from looking for a
    // private one.
    return opensslHash("-pubin -inform DER -in '" + der.string() + "'", digest);
}

// "AB:CD:..." or "AB-CD-..." from plain hexadecimal.
std::string grouped(const std::string& hex, char separator)
{
    // Takes two digits at a time and puts the separator before each pair but the first: "ab12"
    // with ':' gives "AB:12". The upper case also makes the lookup prove that it ignores case.
    std::string text;
    for (size_t i = 0; i < hex.size(); i += 2)
        text += (i == 0 ? "" : std::string(1, separator)) + boost::algorithm::to_upper_copy(hex.substr(i, 2));
    return text;
}

// A second token in the same store; its slot.
uint32_t addToken(const std::string& label)
{
    // SoftHSM moves a newly initialised token to another slot number, so the slot has to be read
    // from the tool's output. The output is kept in a named variable because the match refers to
    // its characters.
    const std::string output = sectest::runChecked("softhsm2-util --init-token --free --label " + label + " --pin " +
                                                   SoftHsmToken::kPin + " --so-pin 87654321");
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("reassigned to slot (\\d+)")))
        throw std::runtime_error("no slot in: " + output);
    return static_cast<uint32_t>(std::stoul(match[1].str()));
}

// The SubjectPublicKeyInfo of an EC P-384 public key on the token, which pkcs11-tool cannot export with this
// openssl: PyKCS11 reads its curve and point and the cryptography package encodes it.
std::string ecKeyFingerprint(const SoftHsmToken& token, uint32_t slot, const std::string& id, const std::string& digest)
{
    // The arguments are module, slot, id and output file. The first assertion checks that the
    // curve is P-384, which the encoding step takes for granted. The point arrives wrapped as a
    // DER octet string, tag 4 and one length byte, so `point[2:]` removes two bytes. One length
    // byte is enough, as an uncompressed P-384 point has 97 bytes, below the 128 where DER needs a
    // longer form.
    const std::string program = R"(
import PyKCS11, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(int(sys.argv[2]))
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, bytes.fromhex(sys.argv[3]))])[0]
params, point = [bytes(v) for v in session.getAttributeValue(key, [PyKCS11.CKA_EC_PARAMS, PyKCS11.CKA_EC_POINT])]
assert params == bytes.fromhex('06052b81040022'), params.hex()
assert point[0] == 4 and point[1] == len(point) - 2, point.hex()
public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(), point[2:])
open(sys.argv[4], 'wb').write(public.public_bytes(serialization.Encoding.DER,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo))
session.closeSession()
)";
    const auto script = token.directory() / "ec-spki.py";
    hextest::writeFile(script, program);
    const auto der = token.directory() / ("public-" + std::to_string(slot) + "-" + id + ".der");
    // The order here has to match sys.argv[1] to sys.argv[4] in the script.
    sectest::runChecked("/usr/bin/python3 '" + script.string() + "' " + kProvider + " " + std::to_string(slot) + " " +
                        id + " '" + der.string() + "'");
    return opensslHash("-pubin -inform DER -in '" + der.string() + "'", digest);
}

// Lets a test see whether a lookup left the provider initialised: false is expected after a lookup
// on its own, true while an open token still holds the provider.
bool providerInitialised()
{
    return sectest::providerInitialised(kProvider);
}

// The test token, opened and logged in as the signing code opens it.
void openToken(Pkcs11Token& opened, uint32_t slot)
{
    std::string error;
    const std::string pinText = SoftHsmToken::kPin;
    // A failed ASSERT returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their own test as well.
    ASSERT_TRUE(opened.open(kProvider, slot, Botan::secure_vector<uint8_t>(pinText.begin(), pinText.end()), error))
        << error;
}

// The start values are recognisable fillers. After a failed lookup they show which outputs were
// left alone, and after a successful one that each was really written.
struct Location
{
    bool found = false;
    std::string module = "unset";
    uint32_t slot = 12345;
    std::string id = "unset";
    std::string error = "unset";
};

Location lookup(const std::string& modules, const std::string& fingerprint)
{
    Location location;
    location.found = findPkcs11PublicKey(modules, fingerprint, location.module, location.slot, location.id,
                                         location.error);
    return location;
}

TEST(Pkcs11ModuleList, EntriesAreTrimmedAndEmptyOnesDropped)
{
    // Only blanks and tabs at the ends of an entry go; the one inside "/b c.so" stays. The second
    // check fixes that entries keep their given order, which decides the order of the search.
    EXPECT_EQ((std::vector<std::string>{"/a.so", "/b c.so"}), splitModuleList(" /a.so ; ;\t/b c.so ;"));
    EXPECT_EQ((std::vector<std::string>{"/b.so", "/a.so"}), splitModuleList("/b.so;/a.so"));
    EXPECT_TRUE(splitModuleList(" ;  ; ").empty());
    EXPECT_TRUE(splitModuleList("").empty());
}

TEST(Pkcs11KeyLookup, EmptyListAndBadLengthFailBeforeAnyModuleLoads)
{
    // The fingerprint has a valid length, so the empty list is the only possible reason for the
    // error.
    Location location = lookup(" ; ", std::string(64, 'a'));
    EXPECT_FALSE(location.found);
    EXPECT_EQ("No PKCS#11 modules provided in module list", location.error);

    // The module does not exist, so getting the length error instead of a load error shows that
    // the fingerprint is checked first.
    location = lookup("/nonexistent/provider.so", std::string(63, 'a'));
    EXPECT_FALSE(location.found);
    EXPECT_EQ("Invalid fingerprint length. Expected 40 hex chars (SHA-1) or 64 hex chars (SHA-256), got 63",
              location.error);
    EXPECT_EQ("unset", location.module);
    EXPECT_EQ(12345u, location.slot);
}

// Gives each test a token with an RSA pair under id 01 and an EC pair under id 02. GoogleTest
// builds a new fixture object for each test, so keys and tokens added by one test are not seen
// through another's `token`.
class Pkcs11KeyLookupOnTokens : public testing::Test
{
protected:
    // pkcs11-tool cannot export an EC public key with this openssl, so the EC pair is made by openssl and
    // imported.
    void SetUp() override
    {
        generatePair(token.slot(), "rsa:2048", "01");
        ecPem = (token.directory() / "p384.pem").string();
        sectest::runChecked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out '" + ecPem + "'");
        token.importKey(ecPem, "02");
    }

    // The EC key is hashed from the PEM file it was imported from, the RSA key from the token's
    // export. The file holds a private key, and -pubout makes openssl write its public part, the
    // structure the fingerprint covers.
    std::string fingerprint(const std::string& id, const std::string& digest)
    {
        return id == "02" ? opensslHash("-in '" + ecPem + "' -pubout", digest)
                          : tokenKeyFingerprint(token, token.slot(), id, digest);
    }

    SoftHsmToken token;
    std::string ecPem;
};

TEST_F(Pkcs11KeyLookupOnTokens, EachKeyIsFoundByItsSha256AndSha1InEveryNotation)
{
    for (const std::string id : {"01", "02"})
        for (const std::string digest : {"sha256", "sha1"})
        {
            const std::string hex = fingerprint(id, digest);
            // Plain lower-case digits, then upper-case pairs with colons and with hyphens, all of
            // which have to lead to the same key. With two keys and two hashes this makes twelve
            // lookups.
            for (const std::string& fingerprint : {hex, grouped(hex, ':'), grouped(hex, '-')})
            {
                SCOPED_TRACE(id + " " + fingerprint);
                const Location location = lookup(" " + kProvider + " ", fingerprint);
                ASSERT_TRUE(location.found) << location.error;
                EXPECT_EQ(kProvider, location.module);
                EXPECT_EQ(token.slot(), location.slot);
                EXPECT_EQ(id, location.id);
                // Success clears the error text instead of leaving the filler in place.
                EXPECT_EQ("", location.error);
            }
        }
    // No token is open in this test, so the lookups must have finalised the provider themselves.
    EXPECT_FALSE(providerInitialised());
}

TEST_F(Pkcs11KeyLookupOnTokens, KeysOnASecondTokenAndASecondModuleAreFound)
{
    const uint32_t second = addToken("second");
    // Id 03 exists only on the second token, so the search has to go on past the first token's
    // slot.
    generatePair(second, "rsa:2048", "03");
    // A copy of the provider under another path is a module of its own, listed second.
    const auto copy = token.directory() / "copy-of-provider.so";
    boost::filesystem::copy_file(kProvider, copy);
    const std::string hex = tokenKeyFingerprint(token, second, "03", "sha256");

    Location location = lookup(kProvider, hex);
    ASSERT_TRUE(location.found) << location.error;
    EXPECT_EQ(second, location.slot);
    EXPECT_EQ("03", location.id);

    // Both modules can reach the key, so the reported path shows that the first usable entry wins.
    // The empty entry in front is skipped.
    location = lookup(" ;" + copy.string() + " ; " + kProvider, hex);
    ASSERT_TRUE(location.found) << location.error;
    EXPECT_EQ(copy.string(), location.module);
    EXPECT_EQ(second, location.slot);
}

// Pairs generated on the token by pkcs11-tool, on a second token of the same provider: each key is found in
// its own slot, though the first token holds keys of the same ids.
TEST_F(Pkcs11KeyLookupOnTokens, GeneratedPairsOnASecondTokenAreFoundInTheirSlot)
{
    const uint32_t second = addToken("pairs");
    // The ids repeat those of the fixture's keys but the key material differs, so a match by id
    // alone would report the wrong slot.
    generatePair(second, "rsa:2048", "01");
    generatePair(second, "EC:secp384r1", "02");
    for (const std::string digest : {"sha256", "sha1"})
    {
        const std::string rsa = tokenKeyFingerprint(token, second, "01", digest);
        const std::string ec = ecKeyFingerprint(token, second, "02", digest);
        // Each hash is paired with the id expected for it. The RSA hash comes from pkcs11-tool's
        // export and the EC hash from the PyKCS11 script.
        for (const auto& [hex, id] : {std::pair{rsa, "01"}, std::pair{ec, "02"}})
        {
            SCOPED_TRACE(digest + " " + id);
            const Location location = lookup(kProvider, grouped(hex, ':'));
            ASSERT_TRUE(location.found) << location.error;
            EXPECT_EQ(second, location.slot);
            EXPECT_EQ(id, location.id);
        }
        // The first token's EC key must still be found although the second token has another key
        // with id 02.
        EXPECT_TRUE(lookup(kProvider, fingerprint("02", digest)).found);
    }
    EXPECT_FALSE(providerInitialised());
}

// Each slot is searched for RSA public keys, then EC ones, both attributes as CK_ULONG, at most 100 at a time.
TEST_F(Pkcs11KeyLookupOnTokens, RsaKeysOfASlotAreSearchedBeforeEcKeys)
{
    // The recording provider takes the log path from the environment and writes its searches
    // there.
    const auto log = token.directory() / "searches.log";
    ::setenv("TVX_RECORDING_PROVIDER_LOG", log.c_str(), 1);
    // The number after each slash is the attribute's length in bytes. CK_ULONG is an unsigned
    // long, so taking the size from the compiler keeps the test right where that type is not 8
    // bytes.
    const std::string ulong = std::to_string(sizeof(unsigned long));
    const std::string rsaSearch = "find class=2/" + ulong + " type=0/" + ulong + "\nmax=100\n";
    const std::string ecSearch = "find class=2/" + ulong + " type=3/" + ulong + "\nmax=100\n";
    struct Case
    {
        std::string id;
        std::string searches;
    };
    // The EC key is reached only after the RSA search has found no match, so both searches are
    // logged. The RSA key matches in the first search, and the EC search must then not run.
    for (const Case& c : {Case{"02", rsaSearch + ecSearch}, Case{"01", rsaSearch}})
    {
        SCOPED_TRACE(c.id);
        // Removes the previous case's log, so that the text read back belongs to this lookup
        // alone.
        boost::filesystem::remove(log);
        const Location location = lookup(TVX_TEST_RECORDING_PROVIDER, fingerprint(c.id, "sha256"));
        ASSERT_TRUE(location.found) << location.error;
        EXPECT_EQ(TVX_TEST_RECORDING_PROVIDER, location.module);
        EXPECT_EQ(c.id, location.id);
        // The log is compared as a whole, so one additional search, or a different order, fails
        // the case.
        EXPECT_EQ(c.searches, hextest::readFile(log));
    }
    ::unsetenv("TVX_RECORDING_PROVIDER_LOG");
    EXPECT_FALSE(providerInitialised());
}

// A provider that loads but cannot list its slots is a load failure; the search ends there.
TEST_F(Pkcs11KeyLookupOnTokens, SlotListFailureEndsTheSearch)
{
    ::setenv("TVX_RECORDING_PROVIDER_FAIL_SLOTS", "1", 1);
    // The second module holds the key and would find it, so a failed result proves that the search
    // did not move on. The variable is unset straight afterwards, before the checks, to keep the
    // forced failure out of later tests.
    const Location location =
        lookup(std::string(TVX_TEST_RECORDING_PROVIDER) + ";" + kProvider, fingerprint("01", "sha256"));
    ::unsetenv("TVX_RECORDING_PROVIDER_FAIL_SLOTS");
    EXPECT_FALSE(location.found);
    EXPECT_EQ(std::string("Failed to load PKCS#11 module '") + TVX_TEST_RECORDING_PROVIDER +
                  "': C_GetSlotList failed: CKR_DEVICE_ERROR",
              location.error);
    EXPECT_FALSE(providerInitialised());
}

TEST_F(Pkcs11KeyLookupOnTokens, UnknownKeyRepeatsTheFingerprintAsPassed)
{
    // Twenty pairs give 40 digits once the colons are gone, so the SHA-1 length check passes and
    // the search really runs. The mixed case and the colons must come back unchanged in the
    // message, not in the form used for comparing.
    const std::string passed = "00:11:22:33:44:55:66:77:88:99:aa:BB:cc:dd:ee:ff:00:11:22:33";
    const Location location = lookup(kProvider, passed);
    EXPECT_FALSE(location.found);
    EXPECT_EQ("Public key with fingerprint '" + passed + "' not found in any of the provided PKCS#11 modules",
              location.error);
    EXPECT_EQ("unset", location.module);
    EXPECT_EQ("unset", location.id);
    EXPECT_FALSE(providerInitialised());
}

// A module that cannot be used ends the search, though a later one holds the key; nothing stays loaded.
TEST_F(Pkcs11KeyLookupOnTokens, ModuleErrorsStopTheSearch)
{
    // Computed before the failing lookups; the key is on the token, so `kProvider` as second entry
    // would find it if the search went on.
    const std::string hex = fingerprint("01", "sha256");
    const std::string missing = (token.directory() / "missing.so").string();
    struct Case
    {
        // The prefix is compared exactly, while the reason only has to occur somewhere after it,
        // because the loader's own wording can vary between systems.
        std::string module;
        std::string prefix;
        std::string reason;
    };
    // Three stages of failure: the file is missing, the library has no C_GetFunctionList, and
    // C_Initialize returns an error. The first two are reported as "Error with", the third as
    // "Failed to load".
    for (const Case& c : {Case{missing, "Error with PKCS#11 module '" + missing + "': ", "missing.so"},
                          Case{TVX_TEST_NO_FUNCTION_LIST_PROVIDER,
                               std::string("Error with PKCS#11 module '") + TVX_TEST_NO_FUNCTION_LIST_PROVIDER + "': ",
                               "C_GetFunctionList"},
                          Case{TVX_TEST_FAILING_PROVIDER,
                               std::string("Failed to load PKCS#11 module '") + TVX_TEST_FAILING_PROVIDER + "': ",
                               "C_Initialize failed: CKR_DEVICE_ERROR"}})
    {
        SCOPED_TRACE(c.module);
        const Location location = lookup(c.module + ";" + kProvider, hex);
        EXPECT_FALSE(location.found);
        EXPECT_EQ(0u, location.error.rfind(c.prefix, 0)) << location.error;
        // Searching starts behind the prefix, because the prefix contains the module path and
        // would itself satisfy the search for "missing.so".
        EXPECT_NE(std::string::npos, location.error.find(c.reason, c.prefix.size())) << location.error;
        EXPECT_EQ("unset", location.module);
    }
    EXPECT_FALSE(providerInitialised());

    // After the failed lookups the provider must still open normally and offer its key.
    Pkcs11Token opened;
    ASSERT_NO_FATAL_FAILURE(openToken(opened, token.slot()));
    std::string error;
    EXPECT_TRUE(opened.addKey("01", error)) << error;
}

// A provider held by an open token is searched through the same module and stays usable afterwards.
TEST_F(Pkcs11KeyLookupOnTokens, ProviderHeldByATokenStaysInitialised)
{
    // The token is opened before the lookup and stays open throughout. C_Finalize ends the
    // provider for the whole process, so a lookup that called it here would break this token's
    // session.
    Pkcs11Token opened;
    ASSERT_NO_FATAL_FAILURE(openToken(opened, token.slot()));
    std::string error;
    const Location location = lookup(kProvider, fingerprint("02", "sha1"));
    ASSERT_TRUE(location.found) << location.error;
    EXPECT_EQ("02", location.id);
    EXPECT_TRUE(providerInitialised());
    // Adding a key uses the open session again, which proves more than the initialised state
    // alone.
    EXPECT_TRUE(opened.addKey("02", error)) << error;
}

// pkcs11-tool and softhsm2-util always give an id; PyKCS11 creates a public key object without one.
TEST_F(Pkcs11KeyLookupOnTokens, KeyWithoutIdGivesAnEmptyId)
{
    const auto pem = token.directory() / "bare.pem";
    // The pair is made outside the token, so that only its public half is stored there and the
    // fingerprint can be computed from the file.
    sectest::runChecked("openssl genrsa -out '" + pem.string() + "' 2048");
    // openssl prints "Modulus=" and hexadecimal digits, hence the split at '='. The exponent bytes
    // 1, 0, 1 are 65537, the default of genrsa; another value would change the fingerprint.
    // CKA_TOKEN makes the object outlast the session, so the lookup can see it later, and storing
    // such an object needs a read-write session. CKA_ID is left out deliberately.
    const std::string program = R"(
import PyKCS11, subprocess, sys
from PyKCS11.LowLevel import CKO_PUBLIC_KEY, CKK_RSA
text = subprocess.run(['openssl', 'rsa', '-in', sys.argv[1], '-noout', '-modulus'], capture_output=True,
                      text=True, check=True).stdout
modulus = bytes.fromhex(text.strip().split('=')[1])
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[2])
session = lib.openSession(int(sys.argv[3]), PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(sys.argv[4])
session.createObject([(PyKCS11.CKA_CLASS, CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_RSA),
                      (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS, list(modulus)),
                      (PyKCS11.CKA_PUBLIC_EXPONENT, [1, 0, 1]), (PyKCS11.CKA_LABEL, 'no-id')])
session.logout()
session.closeSession()
)";
    const auto script = token.directory() / "bare.py";
    hextest::writeFile(script, program);
    // Passes the key file, module, slot and PIN in the order in which the script reads them.
    sectest::runChecked("/usr/bin/python3 '" + script.string() + "' '" + pem.string() + "' " + kProvider + " " +
                        std::to_string(token.slot()) + " " + SoftHsmToken::kPin);
    const std::string hex = opensslHash("-in '" + pem.string() + "' -pubout", "sha256");

    const Location location = lookup(kProvider, hex);
    ASSERT_TRUE(location.found) << location.error;
    EXPECT_EQ(token.slot(), location.slot);
    // An empty id with `found` set is a valid result, so callers cannot take an empty id to mean
    // that nothing was found.
    EXPECT_EQ("", location.id);
}

} // namespace
