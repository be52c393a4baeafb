/*
 * Drives the openssl command line to make keys and certificates for the tests, and builds DER
 * values as hexadecimal text that can go into certificate extensions. The DER helpers nest: inner
 * results are joined and passed to an outer one, which works out the length. Keys, certificates
 * and given DER bytes become files in one shared work directory, and a failing openssl command
 * raises an exception carrying its output. Keys are remembered by kind and name, so repeated
 * requests get the same file.
 */
#include "CertificateFixtures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

namespace sectest {

namespace {

hextest::TemporaryDirectory& workDirectory()
{
    static hextest::TemporaryDirectory directory;
    return directory;
}

std::string run(const std::string& command)
{
    int status = 0;
    const std::string output = hextest::runCommand(command + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("command failed: " + command + "\n" + output);
    return output;
}

// Encodes a DER length: below 0x80 as one byte, from there on behind a count byte, so 0x7F gives
// 7F, 0x80 gives 8180 and 0x100 gives 820100.
std::string lengthHex(size_t length)
{
    char text[24];
    if (length < 0x80)
        std::snprintf(text, sizeof text, "%02zX", length);
    else if (length < 0x100)
        std::snprintf(text, sizeof text, "81%02zX", length);
    else
        std::snprintf(text, sizeof text, "82%04zX", length);
    return text;
}

} // namespace

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes fromHex(const std::string& hex)
{
    return bytesOf(hextest::fromHex(hex));
}

std::string toHex(const Bytes& bytes)
{
    return hextest::toHex(std::string(bytes.begin(), bytes.end()));
}

std::string tlv(uint8_t tag, const std::string& contentHex)
{
    char tagText[3];
    std::snprintf(tagText, sizeof tagText, "%02X", tag);
    return tagText + lengthHex(contentHex.size() / 2) + contentHex;
}

std::string seq(const std::string& contentHex)
{
    return tlv(0x30, contentHex);
}

std::string octets(const std::string& contentHex)
{
    return tlv(0x04, contentHex);
}

std::string integer(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    std::string hex = text;
    // DER integers are signed and as short as possible. A leading 00 goes unless the next byte has
    // its top bit set: 5 shrinks to 05, but 128 stays 0080, since 80 alone would read as negative.
    while (hex.size() > 2 && hex.compare(0, 2, "00") == 0 && hex[2] < '8')
        hex.erase(0, 2);
    // A value that fills all four bytes has no zero to keep, so 80000000 gains one here and
    // becomes five bytes.
    if (hex[0] >= '8')
        hex = "00" + hex;
    return tlv(0x02, hex);
}

std::string bootValue(uint32_t type, uint32_t core, uint32_t address, uint32_t size)
{
    char addressHex[9];
    std::snprintf(addressHex, sizeof addressHex, "%08X", address);
    return seq(integer(type) + integer(core) + integer(0) + octets(addressHex) + integer(size));
}

std::string tiOidDer(unsigned n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", n);
    // The arc 294 is 2 * 128 + 38, hence the bytes 82 26. The length 09 leaves one byte for n, so
    // n must stay below 128.
    return std::string("06092B06010401822601") + text;
}

std::string tiOid(unsigned n)
{
    return "1.3.6.1.4.1.294.1." + std::to_string(n);
}

std::string keyPath(KeyKind kind, const std::string& name)
{
    static std::map<std::string, std::string> made;
    const std::string label = (kind == KeyKind::Rsa ? "rsa-" : "ec-") + name;
    const auto found = made.find(label);
    if (found != made.end())
        return found->second;
    const std::string path = (workDirectory() / (label + ".pem")).string();
    if (kind == KeyKind::Rsa)
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + path + "'");
    else
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + path + "'");
    // Recorded only after openssl has succeeded, because run throws otherwise; a failed key is
    // tried again on the next request.
    made.emplace(label, path);
    return path;
}

Bytes makeCertificate(KeyKind kind, const std::vector<std::string>& extensions, const std::string& keyName)
{
    static int counter = 0;
    const std::string out = (workDirectory() / ("cert-" + std::to_string(++counter) + ".der")).string();
    std::string command = "openssl req -x509 -new -key '" + keyPath(kind, keyName) +
                          "' -subj /CN=torvex-test -days 2 -outform DER -out '" + out + "'";
    for (const auto& extension : extensions)
        command += " -addext '" + extension + "'";
    run(command);
    run("openssl asn1parse -inform DER -in '" + out + "' >/dev/null");
    return bytesOf(hextest::readFile(out));
}

std::string certificatePath(const Bytes& der)
{
    static int counter = 0;
    const std::string path = (workDirectory() / ("given-" + std::to_string(++counter) + ".der")).string();
    hextest::writeFile(path, std::string(der.begin(), der.end()));
    return path;
}

std::string tiExtension(unsigned n, const std::string& valueHex, bool critical)
{
    return tiOid(n) + "=" + (critical ? "critical," : "") + "DER:" + valueHex;
}

std::string opensslSpkiHash(const Bytes& certificateDer, const std::string& sumTool)
{
    const std::string output = run("openssl x509 -inform DER -in '" + certificatePath(certificateDer) +
                                   "' -pubkey -noout | openssl pkey -pubin -outform DER | " + sumTool);
    std::string hash = output.substr(0, output.find(' '));
    for (char& c : hash)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hash;
}

} // namespace sectest
