// The encodings of key-provisioning certificates: action flags, thermometer masks, serial numbers, the PSS
// salt and the fixed name.
#include "KpCertTestSupport.h"
#include "torvex/cli/kpcert/KpCertificateFormat.h"

#include <gtest/gtest.h>

#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/rng.h>

#include <deque>

using namespace kptest;

namespace {

// Hands out the bytes it was given, then zeros.
class ScriptedRng : public Botan::RandomNumberGenerator
{
public:
    explicit ScriptedRng(std::deque<uint8_t> bytes) : mBytes(std::move(bytes)) {}
    // Takes bytes from the front of the script, and a later call goes on where the last one
    // stopped. Past the end it gives zeros, so a short script still makes every draw predictable.
    void randomize(uint8_t output[], size_t length) override
    {
        for (size_t i = 0; i < length; ++i)
        {
            output[i] = mBytes.empty() ? 0 : mBytes.front();
            if (!mBytes.empty())
                mBytes.pop_front();
        }
    }
    // Refuses and ignores added entropy, so nothing but the script decides the output.
    bool accepts_input() const override { return false; }
    void add_entropy(const uint8_t[], size_t) override {}
    std::string name() const override { return "scripted"; }
    void clear() override {}
    // Reports itself seeded so that a caller checking for this goes on to draw.
    bool is_seeded() const override { return true; }

private:
    std::deque<uint8_t> mBytes;
};

TEST(KpFormat, ActionFlags)
{
    // Each option fills one byte of the word, 5A when it is not zero and A5 when it is. The first
    // goes to the lowest byte, the second to the highest, the third to the one below that and the
    // fourth to the second lowest. So {7, 0, 2, 0} gives A5 5A A5 5A: 7 and 2 count just like 1.
    const struct
    {
        cli::KpFieldOptions options;
        uint32_t flags;
        const char* integer; // DER
    } cases[] = {
        {{0, 0, 0, 0}, 0xA5A5A5A5, "020500A5A5A5A5"}, {{1, 0, 0, 0}, 0xA5A5A55A, "020500A5A5A55A"},
        {{1, 1, 1, 0}, 0x5A5AA55A, "02045A5AA55A"},   {{1, 1, 1, 1}, 0x5A5A5A5A, "02045A5A5A5A"},
        {{0, 0, 0, 1}, 0xA5A55AA5, "020500A5A55AA5"}, {{7, 0, 2, 0}, 0xA55AA55A, "020500A55AA55A"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.flags, cli::actionFlagsValue(c.options));
        // A plain field ends in the flags INTEGER: positive, so a top byte of 0xA5 takes five bytes.
        const std::string field = hex(cli::plainFieldValue({0x01}, c.options));
        // Compares only the tail, as long as the expected INTEGER, because the value's OCTET
        // STRING stands before it.
        EXPECT_EQ(c.integer, field.substr(field.size() - std::string(c.integer).size())) << field;
        EXPECT_EQ("3", field.substr(0, 1));
    }
}

TEST(KpFormat, ThermometerMasks)
{
    // A count of n sets the lowest n bits of a big-endian field: 2 gives binary 11, or 3. Negative
    // counts give zero and counts beyond the width fill the field. The rows at 31, 32, 63 and 64
    // guard the edges, where shifting an integer by its full width would be undefined in C++.
    const struct
    {
        int64_t count;
        size_t width;
        const char* bytes;
    } cases[] = {
        {2, 4, "00000003"},
        {1, 4, "00000001"},
        {0, 4, "00000000"},
        {-5, 4, "00000000"},
        {32, 4, "FFFFFFFF"},
        {33, 4, "FFFFFFFF"},
        {31, 4, "7FFFFFFF"},
        {32, 8, "00000000FFFFFFFF"},
        {64, 8, "FFFFFFFFFFFFFFFF"},
        {63, 8, "7FFFFFFFFFFFFFFF"},
        {1000, 8, "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, hex(cli::thermometerBytes(c.count, c.width))) << c.count;
    EXPECT_EQ("00000200", hex(cli::bigEndian32(0x200)));
    // The length 06 covers just the four-byte OCTET STRING with its header; no flags INTEGER
    // follows.
    EXPECT_EQ("30060404"
              "00000200",
              hex(cli::keywriterMinVersionValue()));
}

TEST(KpFormat, RandomSerialsAreTwentyPositiveBytes)
{
    // The top bit of the first byte is cleared, and a zero result becomes 1: FF gives 7F, while 80
    // turns to 00 and then to 01. That keeps the number positive and exactly 20 bytes long.
    const struct
    {
        uint8_t first;
        const char* integerStart;
    } cases[] = {{0x00, "021401"}, {0x80, "021401"}, {0xFF, "02147F"}, {0x01, "021401"}, {0x42, "021442"}};
    for (const auto& c : cases)
    {
        ScriptedRng rng({c.first, 0xAB});
        const Bytes serial = cli::randomSerialNumber(rng);
        ASSERT_EQ(20u, serial.size());
        // Only the first byte is adjusted; the second comes through as drawn.
        EXPECT_EQ(0xAB, serial[1]);
        const std::string integer = hex(cli::serialNumberInteger(serial));
        EXPECT_EQ(c.integerStart, integer.substr(0, 6)) << int(c.first);
        // 44 hex digits are 22 bytes: tag, length and the 20 of the serial, with no padding byte.
        EXPECT_EQ(44u, integer.size());
    }
}

TEST(KpFormat, GivenSerialsInMinimalDer)
{
    // Leading zeros are dropped, then one is put back if the top bit is set: 00000000FF shrinks to
    // FF and becomes 00FF. A serial of zero keeps its single byte.
    const struct
    {
        const char* serial;
        const char* integer;
    } cases[] = {
        {"0102", "02020102"}, {"000102", "02020102"}, {"80", "02020080"},
        {"00", "020100"},     {"7F", "02017F"},       {"00000000FF", "020200FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.integer, hex(cli::serialNumberInteger(unhex(c.serial)))) << c.serial;
}

TEST(KpFormat, PssSaltLengths)
{
    // The salt takes what the modulus leaves after the 64-byte SHA-512 digest and two more bytes:
    // 4096 bits are 512 bytes, and 512 - 64 - 2 = 446.
    EXPECT_EQ(446u, cli::pssSaltLength(4096));
    EXPECT_EQ(190u, cli::pssSaltLength(2048));
    EXPECT_EQ(318u, cli::pssSaltLength(3072));
    // 65 bytes would leave -1 for the salt, and the result is then the digest length, 64. At 536
    // bits, 67 bytes leave exactly 1.
    EXPECT_EQ(64u, cli::pssSaltLength(520));
    EXPECT_EQ(1u, cli::pssSaltLength(536));
}

TEST(KpFormat, SignatureAlgorithms)
{
    const auto load = [](const char* name)
    {
        const SecretBytes pem = keyBytes(name);
        Botan::DataSource_Memory source(pem);
        return Botan::PKCS8::load_key(source);
    };
    const auto rsa = load("rsa-2048");
    const auto ec = load("p-256");
    EXPECT_EQ("EMSA3(SHA-512)", cli::signatureScheme(*rsa, 0));
    // The salt follows from the key size, 256 - 64 - 2 = 190. The same number appears as 00BE in
    // the algorithm identifier below, so signature and identifier must agree on it.
    EXPECT_EQ("EMSA4(SHA-512,MGF1,190)", cli::signatureScheme(*rsa, 1));
    EXPECT_EQ("EMSA1(SHA-512)", cli::signatureScheme(*ec, 1));
    EXPECT_EQ("300D06092A864886F70D01010D0500", hex(cli::signatureAlgorithmIdentifier(*rsa, 0)));
    // Scheme 7 gives the same identifier as scheme 0: an unknown value does not select PSS.
    EXPECT_EQ("300D06092A864886F70D01010D0500", hex(cli::signatureAlgorithmIdentifier(*rsa, 7)));
    // ecdsa-with-SHA512 without parameters, whatever the scheme.
    EXPECT_EQ("300A06082A8648CE3D040304", hex(cli::signatureAlgorithmIdentifier(*ec, 1)));
    // RSASSA-PSS with every parameter written: SHA-512, MGF1 with SHA-512, the salt, trailer field 1.
    EXPECT_EQ("304706092A864886F70D01010A303A"
              "A00F300D06096086480165030402030500"
              "A11C301A06092A864886F70D010108300D06096086480165030402030500"
              "A204020200BE"
              "A303020101",
              hex(cli::signatureAlgorithmIdentifier(*rsa, 1)));
}

TEST(KpFormat, FixedNameAsOpensslReadsIt)
{
    const Bytes name = cli::kpCertificateName();
    const std::string parsed = asn1Parse(name);
    for (const char* line : {"PRINTABLESTRING   :oR", "UTF8STRING        :rx", "UTF8STRING        :gQE843yQV0sag",
                             "UTF8STRING        :dqhGYAQ2Y4gFfCq0t1yABCYxex9eAxt71f", "UTF8STRING        :a87RB35W",
                             "UTF8STRING        :x0FSqGTPWbGpuiV", "IA5STRING         :"})
        EXPECT_NE(std::string::npos, parsed.find(line)) << line << "\n" << parsed;
    const std::string emailTag = "IA5STRING         :";
    const size_t email = parsed.find(emailTag) + emailTag.size();
    // Checks the length of the e-mail value, from the end of its tag to the end of the line, and
    // not its text.
    EXPECT_EQ(34u, parsed.find('\n', email) - email);
    // Seven SETs for the seven strings above mean that each attribute has a relative name of its
    // own and none are grouped.
    EXPECT_EQ(7u,
              [&]
              {
                  size_t sets = 0;
                  for (size_t at = parsed.find("cons: SET"); at != std::string::npos;
                       at = parsed.find("cons: SET", at + 1))
                      ++sets;
                  return sets;
              }());
}

} // namespace
