// The token-capable AES cipher keyed in memory: every refusal of a specification, and literal, PBKDF2 and
// Argon2id keys checked against openssl and the argon2 library in both directions. The token paths are in
// tests/security.
#include "hex/HexSecurity.h"
#include "hex/SynchronizedRazIo.h"

#include "HexTestSupport.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>

#include <vector>

using hextest::fromHex;
using hextest::readFile;
using hextest::runCommand;
using hextest::runPython;
using hextest::TemporaryDirectory;
using hextest::toHex;
using hextest::writeFile;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace aes_pkcs11_cipher_cases {

namespace {

// These are the mode values handed to init. The refusal test runs each bad specification under
// both, because a fault must be named the same way in either direction.
constexpr uint16_t kEncipher = 0;
constexpr uint16_t kDecipher = 1;
// 64 hex digits make a 32-byte key. The literal-key test cuts its shorter keys from the front of
// this text, so a change here changes the AES-192 and AES-128 cases too.
const std::string kKeyHex = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
const std::string kIvHex = "000102030405060708090A0B0C0D0E0F";

// A helper that returns a value cannot use the ASSERT_ macros, which return from a void function,
// so a failed lookup is reported with EXPECT_TRUE and the test carries on with whatever the
// pointer holds.
boost::shared_ptr<HexSecurity> tokenAes()
{
    boost::shared_ptr<HexSecurity> cipher;
    EXPECT_TRUE(HexSecurity::getInstance("HEXSEC_aes_pkcs11", cipher));
    return cipher;
}

// The conversion to std::string stops at the first zero byte, so callers can compare the result
// directly with a literal. The text belongs to the latest call that set it: a further failing call
// on the same cipher replaces it.
std::string lastErrorOf(HexSecurity& cipher)
{
    char buffer[256];
    cipher.getLastError(buffer, sizeof buffer);
    return buffer;
}

std::string run(const std::string& command)
{
    // Starting from -1 makes the check below fail if no status is stored. Because stderr is folded
    // into the output, a failing command shows its complaint in the test log, but a warning from a
    // succeeding command would also land in the text that opensslPbkdf2 and base64Of go on to
    // parse.
    int status = -1;
    const std::string output = runCommand(command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << output;
    return output;
}

// Runs data through an initialised cipher in one update and the finalize; counts go to `counts`.
std::string transform(HexSecurity& cipher, const std::string& data, std::vector<uint32_t>* counts = nullptr)
{
    // Enciphering can add up to 16 bytes of padding, so the buffer is larger than the data: 48
    // bytes of input get 80 bytes of room for 64 bytes of output.
    std::vector<uint8_t> out(data.size() + 32);
    uint32_t updated = 0;
    EXPECT_EQ(1, cipher.update(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                     static_cast<uint32_t>(out.size()), out.data(), &updated))
        << lastErrorOf(cipher);
    uint32_t finished = 0;
    // Finalize writes straight behind what update produced, so the pointer moves forward and the
    // offered room shrinks by the same count. Changing one without the other would leave a gap or
    // overstate the room.
    EXPECT_EQ(1, cipher.finalize(static_cast<uint32_t>(out.size() - updated), out.data() + updated, &finished))
        << lastErrorOf(cipher);
    if (counts != nullptr)
        *counts = {updated, finished};
    return std::string(reinterpret_cast<const char*>(out.data()), updated + finished);
}

// Each call sets up its own cipher through init, so an encipher followed by a decipher proves that
// the specification alone carries everything needed to reverse the data. The block size is checked
// here for each specification the tests run this way.
std::string runSpec(uint16_t mode, const std::string& specification, const std::string& data)
{
    const auto cipher = tokenAes();
    uint16_t blockSize = 0;
    EXPECT_EQ(1, cipher->init(mode, specification.c_str(), &blockSize)) << lastErrorOf(*cipher);
    EXPECT_EQ(16, blockSize);
    return transform(*cipher, data);
}

// openssl enc with an explicit key and IV; `direction` is "-e" or "-d".
std::string openssl(const std::string& direction, const std::string& keyHex, const std::string& ivHex, bool padding,
    const std::string& data)
{
    // The files live in a directory local to this call, and the result is read into the returned
    // string before that directory object goes out of scope.
    TemporaryDirectory directory;
    writeFile(directory / "in", data);
    // Each hex digit stands for four bits, so the key's length picks the algorithm: 64 digits give
    // aes-256-cbc, 48 give aes-192-cbc and 32 give aes-128-cbc.
    const std::string name = "aes-" + std::to_string(keyHex.size() * 4) + "-cbc";
    run("openssl enc " + direction + " -" + name + (padding ? "" : " -nopad") + " -K " + keyHex + " -iv " + ivHex
        + " -in '" + (directory / "in").string() + "' -out '" + (directory / "out").string() + "'");
    return readFile(directory / "out");
}

// Derives `bytes` bytes in one run, which callers split into key and IV. The passphrase stands in
// single quotes, so it may hold a space but not a single quote; the salt is unquoted and must be
// plain text without spaces or shell characters.
std::string opensslPbkdf2(const std::string& passphrase, const std::string& salt, int iterations, int bytes)
{
    std::string hex = run("openssl kdf -keylen " + std::to_string(bytes) + " -kdfopt digest:SHA1 -kdfopt 'pass:"
        + passphrase + "' -kdfopt salt:" + salt + " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
    // The openssl tool prints the bytes as hex pairs joined by colons and ends with a newline.
    // Removing both leaves two digits per byte, which the substr offsets of the callers depend on.
    boost::algorithm::erase_all(hex, ":");
    boost::algorithm::trim(hex);
    return hex;
}

// Writes the bytes as a JSON array of decimal numbers, the second form in which a specification
// can give a key or IV. The key above begins [96,61,235,16, and empty input gives [].
std::string byteArray(const std::string& hex)
{
    std::string array = "[";
    const std::string bytes = fromHex(hex);
    // The cast to uint8_t comes before to_string because char may be signed: 0xEB would otherwise
    // be written as -21 instead of 235.
    for (size_t i = 0; i < bytes.size(); ++i)
        array += (i ? "," : "") + std::to_string(static_cast<uint8_t>(bytes[i]));
    return array + "]";
}

std::string base64Of(const std::string& hex)
{
    TemporaryDirectory directory;
    // The raw key goes through a file because its bytes can be zero or have a meaning to the
    // shell, which a command line could not carry.
    writeFile(directory / "key", fromHex(hex));
    return boost::algorithm::trim_copy(run("base64 -w0 '" + (directory / "key").string() + "'"));
}

} // namespace

// Many of these specifications have a second fault, so the table also pins the order of the
// checks. The one with "padding":"yes" lacks an IV as well, yet the padding is what must be named;
// "IV is required" appears once the options before it are in order.
TEST(AesPkcs11Test, RefusedSpecificationsNameTheirFault)
{
    // A valid 32-byte key, so that the cases using it fail because of the option they are about
    // and not because of the key.
    const std::string key = byteArray(kKeyHex);
    // For the slot, the form decides the text: the string "4294967296", which is 2 to the power
    // 32, is a number but out of range, while a boolean, a fraction or the bare number
    // 18446744073709551615 is an invalid format.
    const struct
    {
        std::string spec;
        std::string error;
    } cases[] = {
        {"{", "Parsing of specifications failed: Missing a name for object member."},
        {"[1]", "Specifications must be a JSON object."},
        {R"({"padding":"yes","key":)" + key + "}", "Invalid padding option."},
        {R"({"iv":"00zz","key":)" + key + "}", "Invalid hex format for 'iv'."},
        {R"({"iv":"0001","key":)" + key + "}", "Invalid length of 'iv'."},
        {R"({"iv":[1,2,"3",4,5,6,7,8,9,10,11,12,13,14,15,16],"key":)" + key + "}", "IV array must contain integers."},
        {R"({"iv":[1,2,3],"key":)" + key + "}", "Invalid length of 'iv'."},
        {R"({"iv":7,"key":)" + key + "}", "Invalid format of 'iv'."},
        {R"({"require-keylen":1,"key":)" + key + "}", "Invalid 'require-keylen' option."},
        {R"({"require-keylen":true,"key":)" + key + "}", "'require-keylen' needs a 'keylen'."},
        {R"({"require-keylen":true,"keylen":"32","key":)" + key + "}", "Invalid 'keylen' option."},
        {R"({"passphrase":"p","keylen":0})", "Invalid value for 'keylen' option."},
        {R"({"key":"***","iv":")" + kIvHex + "\"}", "Invalid base64 format for 'key'."},
        {R"({"key":[],"iv":")" + kIvHex + "\"}", "Invalid length of 'key'."},
        {R"({"key":[1,"x"],"iv":")" + kIvHex + "\"}", "Key array must contain integers."},
        {R"({"key":{},"iv":")" + kIvHex + "\"}", "Invalid format of 'key'."},
        {R"({"key":)" + key + "}", "IV is required"},
        {R"({"key":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"iv":")" + kIvHex + "\"}", "Invalid key length"},
        // 16 key bytes against a required 20.
        {R"({"key":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"keylen":20,"require-keylen":true,"iv":")" + kIvHex + "\"}",
            "The key is 16 bytes long, not the 20 bytes 'keylen' requires."},
        // An empty key string is no key, and the passphrase is not looked at then.
        {R"({"key":"","passphrase":"p"})", "Unsupported specification."},
        {R"({"padding":false})", "Unsupported specification."},
        {R"({"passphrase":7})", "Invalid format for passphrase."},
        {R"({"passphrase":"p","salt":"0g"})", "Invalid hex format for 'salt'."},
        {R"({"passphrase":"p","salt":[1,true]})", "Salt array must contain integers."},
        {R"({"passphrase":"p","salt":{}})", "Invalid format of 'salt'."},
        {R"({"passphrase":"p","kdf":5})", "Invalid 'kdf' option."},
        {R"({"passphrase":"p","kdf":"ROT13"})", "Unsupported KDF algorithm: ROT13"},
        {R"({"passphrase":"p","iterations":"9"})", "Invalid 'iterations' option."},
        {R"({"passphrase":"p","iterations":0})", "Invalid value for 'iterations' option."},
        {R"({"passphrase":"p","kdf":"Argon2id","memory":1.5})", "Invalid 'memory' option."},
        {R"({"passphrase":"p","kdf":"Argon2id","memory":0})", "Invalid value for 'memory' option."},
        {R"({"passphrase":"p","kdf":"Argon2id","parallelism":"2"})", "Invalid 'parallelism' option."},
        {R"({"passphrase":"p","kdf":"Argon2id","parallelism":-1})", "Invalid value for 'parallelism' option."},
        // "memory" and "parallelism" belong to Argon2 alone.
        {R"({"passphrase":"p","memory":"x","keylen":20})", "Invalid key length"},
        {R"({"pkcs11":[]})", "Invalid format for pkcs11."},
        {R"({"pkcs11":{"pin":"1","slot":0,"id":"01"}})", "PKCS#11 provider path required"},
        {R"({"pkcs11":{"provider":"p","slot":0,"id":"01"}})", "PKCS#11 PIN required"},
        {R"({"pkcs11":{"provider":"p","pin":"1","id":"01"}})", "PKCS#11 Slot required"},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":"zero","id":"01"}})", "Invalid slot format: not a valid number"},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":"4294967296","id":"01"}})", "Slot value out of range"},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":"99999999999999999999999","id":"01"}})",
            "Slot value out of range"},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":true,"id":"01"}})", "Invalid slot format"},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":1.5,"id":"01"}})", "Invalid slot format"},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":18446744073709551615,"id":"01"}})", "Invalid slot format"},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":0,"label":3}})", "Label must be a string."},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":0,"id":4}})", "Id must be a hex-encoded string."},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":0,"id":""}})", "Id cannot be empty."},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":0,"id":"0x"}})", "Invalid hex format for 'id'."},
        {R"({"pkcs11":{"provider":"p","pin":"1","slot":0}})", "PKCS#11 key label or id required"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.spec);
        for (const uint16_t mode : {kEncipher, kDecipher})
        {
            const auto cipher = tokenAes();
            // 77 is a mark that no AES block size could produce. Finding it unchanged after init
            // proves that a refused specification leaves the caller's variable alone.
            uint16_t blockSize = 77;
            EXPECT_EQ(0, cipher->init(mode, c.spec.c_str(), &blockSize));
            EXPECT_EQ(77, blockSize);
            EXPECT_EQ(c.error, lastErrorOf(*cipher));
            // A refused cipher stays refused.
            uint8_t out[32];
            // Length and room are plausible here, so the state of the cipher is what must refuse
            // the call. One buffer can serve as input and output because no data is expected to be
            // processed. The new error text also shows that update replaces the one init left.
            uint32_t produced = 9;
            EXPECT_EQ(0, cipher->update(out, 16, sizeof out, out, &produced));
            EXPECT_EQ("Cipher not initialized", lastErrorOf(*cipher));
        }
    }
}

TEST(AesPkcs11Test, MissingProviderNamesTheLibraryAndKeepsThePinOut)
{
    const auto cipher = tokenAes();
    uint16_t blockSize = 0;
    // The specification is complete, IV, PIN, slot and id included, so the failure comes from the
    // provider library that cannot be loaded and not from a missing entry.
    const std::string spec
        = R"({"iv":")" + kIvHex + R"(","pkcs11":{"provider":"/nonexistent/libnone.so","pin":"s3cr3t-pin","slot":0,"id":"01"}})";
    EXPECT_EQ(0, cipher->init(kEncipher, spec.c_str(), &blockSize));
    const std::string error = lastErrorOf(*cipher);
    EXPECT_NE(error.find("/nonexistent/libnone.so"), std::string::npos) << error;
    // Searching for the first part of the PIN instead of the whole also catches a message that
    // shows the PIN cut short.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
}

TEST(AesPkcs11Test, LiteralKeysMatchOpensslBothWays)
{
    const std::string plain = "Forty-eight bytes of payload, three AES blocks!!";
    // The unpadded runs accept whole blocks alone, and the sizes expected below rest on exactly
    // three of them. An edit to the sentence that changes its length stops the test here instead
    // of failing later in a less obvious way.
    ASSERT_EQ(48u, plain.size());
    // Prefixes of 64, 48 and 32 digits give keys of 32, 24 and 16 bytes, one for each AES key
    // size. With padding on and off and two ways to write the key, the loops make twelve
    // combinations.
    const std::string keys[] = {kKeyHex, kKeyHex.substr(0, 48), kKeyHex.substr(0, 32)};
    for (const std::string& keyHex : keys)
    {
        for (const bool padding : {true, false})
        {
            // The key is given once as a number array and once as base64 text in JSON quotes. Both
            // must lead to the same ciphertext as openssl, which gets the key in hex.
            for (const std::string& keyText : {byteArray(keyHex), "\"" + base64Of(keyHex) + "\""})
            {
                SCOPED_TRACE(keyHex + (padding ? " padded " : " unpadded ") + keyText);
                // The IV both as text and as bytes; a passphrase next to a key is not used.
                const std::string spec = R"({"key":)" + keyText + R"(,"passphrase":"unused","iv":)"
                    + (padding ? "\"" + kIvHex + "\"" : byteArray(kIvHex))
                    + R"(,"padding":)" + (padding ? "true" : "false") + "}";
                const std::string enciphered = runSpec(kEncipher, spec, plain);
                EXPECT_EQ(toHex(openssl("-e", keyHex, kIvHex, padding, plain)), toHex(enciphered));
                // Data that already ends on a block border still gets a full block of padding, so
                // 48 bytes become 64. Without padding the size stays 48.
                EXPECT_EQ(enciphered.size(), padding ? 64u : 48u);
                EXPECT_EQ(plain, runSpec(kDecipher, spec, enciphered));
                // The four extra bytes make 52, which is not a multiple of 16, so this check works
                // with padding alone: openssl fills up to 64 bytes and the cipher must remove 12
                // again.
                if (padding)
                {
                    const std::string fromOpenssl = openssl("-e", keyHex, kIvHex, padding, plain + "tail");
                    EXPECT_EQ(plain + "tail", runSpec(kDecipher, spec, fromOpenssl));
                }
            }
        }
    }
    // With "require-keylen" the length must match; without it "keylen" is ignored next to a key.
    const std::string spec16 = R"({"key":)" + byteArray(kKeyHex.substr(0, 32)) + R"(,"keylen":20,"iv":")" + kIvHex + "\"}";
    EXPECT_EQ(toHex(openssl("-e", kKeyHex.substr(0, 32), kIvHex, true, plain)),
        toHex(runSpec(kEncipher, spec16, plain)));
}

TEST(AesPkcs11Test, Pbkdf2PassphraseMatchesOpensslAndIgnoresTheIv)
{
    const std::string plain = "A passphrase-keyed payload of some length, not block aligned.";
    // Values a specification leaves out are pinned by the columns beside it: the first case
    // expects the salt "Qy3Hk9Tb", 1000 iterations and a 32-byte key. The other two spell the salt
    // "salt" in hex and as numbers. The last literal needs the delimiter J because its text
    // contains a parenthesis followed by a quote, which would end a plain raw string.
    const struct
    {
        std::string spec;
        std::string passphrase;
        std::string salt;
        int iterations;
        int keyBytes;
    } cases[] = {
        {R"({"passphrase":"X","iv":")" + kIvHex + "\"}", "X", "Qy3Hk9Tb", 1000, 32},
        {R"({"passphrase":"pw","salt":"73616c74","iterations":7,"keylen":16})", "pw", "salt", 7, 16},
        {R"J({"passphrase":"pw","salt":[115,97,108,116],"iterations":3,"keylen":24,"kdf":"PBKDF2(SHA-1)"})J", "pw", "salt", 3,
            24},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.spec);
        // Key and IV come from one derivation, the IV being the 16 bytes after the key. For a
        // 16-byte key that is 32 bytes or 64 digits: the first 32 digits are the key and the next
        // 32 the IV. This is why the "iv" in the first case must have no effect.
        const std::string material = opensslPbkdf2(c.passphrase, c.salt, c.iterations, c.keyBytes + 16);
        const std::string keyHex = material.substr(0, 2 * c.keyBytes);
        const std::string ivHex = material.substr(2 * c.keyBytes, 32);
        const std::string enciphered = runSpec(kEncipher, c.spec, plain);
        EXPECT_EQ(toHex(openssl("-e", keyHex, ivHex, true, plain)), toHex(enciphered));
        EXPECT_EQ(plain, runSpec(kDecipher, c.spec, enciphered));
        // Deciphering what openssl made, and not just the cipher's own output, keeps an error that
        // cancels itself out between the two directions from passing.
        EXPECT_EQ(plain, runSpec(kDecipher, c.spec, openssl("-e", keyHex, ivHex, true, plain)));
    }
    // Without padding only whole blocks pass.
    const std::string material = opensslPbkdf2("X", "Qy3Hk9Tb", 1000, 48);
    // The full text is 61 bytes, which only padding could complete, so the unpadded run takes the
    // first 48, three whole blocks.
    const std::string aligned = plain.substr(0, 48);
    const std::string spec = R"({"passphrase":"X","padding":false})";
    const std::string enciphered = runSpec(kEncipher, spec, aligned);
    EXPECT_EQ(toHex(openssl("-e", material.substr(0, 64), material.substr(64), false, aligned)), toHex(enciphered));
    EXPECT_EQ(aligned, runSpec(kDecipher, spec, enciphered));

    // keylen 20 on a passphrase names the key length.
    const auto cipher = tokenAes();
    uint16_t blockSize = 0;
    // 20 is positive and so passes the check of the option itself, unlike 0 in the refusal table.
    // It is refused later because AES has no 20-byte key.
    EXPECT_EQ(0, cipher->init(kEncipher, R"({"passphrase":"X","keylen":20})", &blockSize));
    EXPECT_EQ("Invalid key length", lastErrorOf(*cipher));
}

TEST(AesPkcs11Test, Argon2idPassphraseMatchesTheArgon2Library)
{
    const std::string plain = "Argon2id keyed";
    // The library is asked for 48 bytes, a 32-byte key followed by a 16-byte IV, with the memory
    // cost in KiB. Printing with an empty end keeps a newline out of the text, so its length is
    // exactly 96 digits.
    const std::string material = runPython(
        "import argon2.low_level as a\n"
        "print(a.hash_secret_raw(b'pass phrase', bytes.fromhex('0102030405060708'), time_cost=2, memory_cost=64,"
        " parallelism=2, hash_len=48, type=a.Type.ID).hex().upper(), end='')\n");
    // If Python or its argon2 module fails, the text is not 96 digits long. Stopping here shows
    // that text, whereas the substr calls below could throw on a short one.
    ASSERT_EQ(96u, material.size()) << material;
    const std::string spec
        = R"({"passphrase":"pass phrase","kdf":"Argon2id","salt":"0102030405060708","iterations":2,"memory":64,"parallelism":2})";
    const std::string enciphered = runSpec(kEncipher, spec, plain);
    EXPECT_EQ(toHex(openssl("-e", material.substr(0, 64), material.substr(64), true, plain)), toHex(enciphered));
    EXPECT_EQ(plain, runSpec(kDecipher, spec, enciphered));

    // The defaults: three passes over 64 MiB, one lane, the fixed salt.
    const std::string defaults = runPython(
        "import argon2.low_level as a\n"
        "print(a.hash_secret_raw(b'pw', b'Qy3Hk9Tb', time_cost=3, memory_cost=65536, parallelism=1, hash_len=32,"
        " type=a.Type.ID).hex().upper(), end='')\n");
    // Argon2 mixes the requested length into its hash, so a 32-byte result is not the start of a
    // 48-byte one. The reference run must therefore ask for exactly key plus IV, here 16 and 16.
    // With PBKDF2 a longer run merely continues a shorter one.
    const std::string key = R"({"passphrase":"pw","kdf":"Argon2id","keylen":16,"padding":false})";
    const std::string block(16, 'B');
    EXPECT_EQ(toHex(openssl("-e", defaults.substr(0, 32), defaults.substr(32), false, block)),
        toHex(runSpec(kEncipher, key, block)));
}

TEST(AesPkcs11Test, OneCallDecipherFinishesTheLastBlockInFinalize)
{
    const std::string spec = R"({"key":")" + base64Of(kKeyHex) + R"(","iv":")" + kIvHex + "\"}";
    // The sizes sit around block borders once padding is added: 0 and 15 bytes become one block,
    // 16 becomes two, 1008 becomes 1024 and 4095 becomes 4096.
    for (const size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{1008}, size_t{4095}})
    {
        SCOPED_TRACE(size);
        std::string plain(size, '\0');
        // Since 31 is odd, the pattern takes 256 steps to repeat, so neighbouring blocks differ
        // and a swapped, lost or doubled block shows in the comparison.
        for (size_t i = 0; i < size; ++i)
            plain[i] = static_cast<char>(i * 31 + 7);
        const std::string enciphered = openssl("-e", kKeyHex, kIvHex, true, plain);
        const auto cipher = tokenAes();
        uint16_t blockSize = 0;
        ASSERT_EQ(1, cipher->init(kDecipher, spec.c_str(), &blockSize));
        std::vector<uint32_t> counts;
        EXPECT_EQ(toHex(plain), toHex(transform(*cipher, enciphered, &counts)));
        // The last block (which holds the padding) is only undone in finalize.
        EXPECT_LE(counts[0] + 16, enciphered.size());
        // What update has not handed out must come from finalize, less at most 16 bytes of
        // padding. For 16 plain bytes the ciphertext is 32; if update gave 16, finalize may
        // rightly give 0. The check before this one keeps the unsigned subtraction from wrapping
        // when it holds.
        EXPECT_GE(counts[1], (enciphered.size() - counts[0]) - 16);
    }
}

TEST(AesPkcs11Test, UpdateAndFinalizeRefuseBuffersThatCannotHoldTheirOutput)
{
    const std::string spec = R"({"key":")" + base64Of(kKeyHex) + R"(","iv":")" + kIvHex + "\"}";
    const auto cipher = tokenAes();
    uint16_t blockSize = 0;
    ASSERT_EQ(1, cipher->init(kEncipher, spec.c_str(), &blockSize));
    std::vector<uint8_t> in(4096, 1);
    std::vector<uint8_t> out(4096 + 16);
    // Starts at a value other than 0, so the later comparison with 0 shows that a refused update
    // clears the count.
    uint32_t produced = 5;
    EXPECT_EQ(0, cipher->update(in.data(), 64, 0, out.data(), &produced));
    EXPECT_EQ("Invalid arguments or state.", lastErrorOf(*cipher));
    EXPECT_EQ(0u, produced);
    // Some room but far too little gets a different text from no room at all: 4096 bytes of input
    // against 16 bytes of output space.
    EXPECT_EQ(0, cipher->update(in.data(), 4096, 16, out.data(), &produced));
    EXPECT_EQ("Output buffer too small for update.", lastErrorOf(*cipher));

    ASSERT_EQ(1, cipher->init(kEncipher, spec.c_str(), &blockSize));
    // Eight bytes are half a block, so update succeeds, keeps them and reports 0. That leaves
    // finalize with one padded 16-byte block to write, which the 8 bytes offered next cannot hold.
    ASSERT_EQ(1, cipher->update(in.data(), 8, 128, out.data(), &produced));
    EXPECT_EQ(0u, produced);
    EXPECT_EQ(0, cipher->finalize(8, out.data(), &produced));
    EXPECT_EQ("Output buffer too small for finalize.", lastErrorOf(*cipher));

    // A bad padding block is Botan's text.
    ASSERT_EQ(1, cipher->init(kDecipher, spec.c_str(), &blockSize));
    ASSERT_EQ(1, cipher->update(in.data(), 32, 128, out.data(), &produced));
    // `produced` gives the offset and also receives the new count. The pointer is computed before
    // the call, so it still uses the count from update. Key, IV and input are fixed, so the
    // padding that comes out is the same bad one on each run.
    EXPECT_EQ(0, cipher->finalize(128, out.data() + produced, &produced));
    EXPECT_FALSE(lastErrorOf(*cipher).empty());
}

TEST(AesPkcs11Test, ContainerOfThisMethodMadeByOpensslReadsWithItsPassphrase)
{
    TemporaryDirectory directory;
    // The loop appends bytes of many values, zero first among them, so the container is tested
    // with binary data. The 203 bytes encipher to 208.
    std::string payload = "ELF";
    for (int i = 0; i < 200; ++i)
        payload += static_cast<char>(i * 13);
    // The container below names the method but gives no salt, iteration count or key length, so
    // the material has to be derived with the values the cipher uses when a specification leaves
    // them out. Changing those defaults would make such containers unreadable.
    const std::string material = opensslPbkdf2("open sesame", "Qy3Hk9Tb", 1000, 48);
    const std::string enciphered = openssl("-e", material.substr(0, 64), material.substr(64), true, payload);
    writeFile(directory / "cipher", enciphered);
    const std::string base64 = boost::algorithm::trim_copy(run("base64 -w0 '" + (directory / "cipher").string() + "'"));
    // The Adler-32 sum is taken over the plain payload, before enciphering, and written in hex
    // without leading zeros. It is computed outside the C++ code, so the reader is held to the
    // file format and not to its own writer.
    const std::string checksum = runPython(
        "import zlib\nprint(format(zlib.adler32(bytes.fromhex('" + toHex(payload) + "')), 'x'), end='')\n");
    writeFile(directory / "p.raz",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<file version=\"1.0\" type=\"csed\">\n\t<data "
        "protection=\"aes_pkcs11\" checksum=\""
            + checksum + "\">" + base64 + "</data>\n</file>\n");
    SynchronizedRazIo io(directory / "p.raz");
    std::string read;
    SynchronizedRazIo::IoError_t code;
    ASSERT_TRUE(io.read(read, "open sesame", "", 1000, &code)) << io.lastError;
    EXPECT_EQ(toHex(payload), toHex(read));
    // The same object reads again, so a successful read must not leave a key behind that would let
    // a wrong passphrase through. The failure must also be told apart from other read errors by
    // its code.
    EXPECT_FALSE(io.read(read, "wrong", "", 1000, &code));
    EXPECT_EQ(SynchronizedRazIo::IoWrongPassphrase, code);
}

}  // namespace aes_pkcs11_cipher_cases
