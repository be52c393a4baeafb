/*
 * Makes the keys and files that certificate tests work on, and takes finished certificates apart
 * for them. Most checks go through the openssl command line: a helper writes its bytes to a
 * numbered temporary file, runs a command on it and reads the result back, so that the product's
 * output is judged by another implementation. Keys are generated on first use and kept in the
 * build tree, under a lock between processes, while the other files live in a work directory of
 * the process. A small DER reader and Botan give access to single certificate fields, and the last
 * functions fill a builder with fixed, repeatable values.
 */
#include "KpCertTestSupport.h"

#include "../../../hex/HexTestSupport.h"
#include "security/TiCertificateParser.h"

#include <boost/filesystem.hpp>

#include <botan/ber_dec.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/x509_ext.h>
#include <botan/x509cert.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace kptest {

namespace {

// The names carry meaning elsewhere: the number after "rsa-" is read as the key size, and the
// "rsa-" prefix decides whether PSS can apply. "fek" has the same parameters as "rsa-4096" but its
// own name, and so is a different key.
const std::map<std::string, std::string> kKeyCommands = {
    {"fek", "-algorithm RSA -pkeyopt rsa_keygen_bits:4096"},
    {"fek-2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
    {"rsa-2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
    {"rsa-4096", "-algorithm RSA -pkeyopt rsa_keygen_bits:4096"},
    {"rsa-8192", "-algorithm RSA -pkeyopt rsa_keygen_bits:8192"},
    {"p-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve"},
    {"p-384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384 -pkeyopt ec_param_enc:named_curve"},
    {"p-521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521 -pkeyopt ec_param_enc:named_curve"},
    {"brainpoolP512r1", "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP512r1 -pkeyopt ec_param_enc:named_curve"},
};

// Keys take seconds to make (an RSA-8192 key far more), so test processes share them through the build
// tree: the first process makes a key under a lock, later ones find it.
boost::filesystem::path keyDirectory()
{
    const auto directory = boost::filesystem::path(TVX_BIN_DIR).parent_path() / "test-keys" / "kpcert";
    boost::filesystem::create_directories(directory);
    return directory;
}

// Holds an exclusive flock() for the life of the object and waits while another holder has it.
// Closing the descriptor gives the lock up, which the system also does when a process dies, so the
// lock file itself can stay behind.
class FileLock
{
public:
    explicit FileLock(const boost::filesystem::path& path) : mFd(::open(path.c_str(), O_RDWR | O_CREAT, 0600))
    {
        if (mFd < 0 || ::flock(mFd, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + path.string());
    }
    ~FileLock() { ::close(mFd); }

private:
    int mFd;
};

// Created on first use, so the order in which static objects are set up does not matter.
hextest::TemporaryDirectory& workDirectory()
{
    static hextest::TemporaryDirectory directory;
    return directory;
}

// Made as the program starts: a directory first made in a forked child, which ends without running exit
// handlers, would be left behind in the temporary directory.
[[maybe_unused]] const bool workDirectoryMade = (static_cast<void>(workDirectory()), true);

} // namespace

// For commands that must succeed; the exception carries the command and its output. Where failure
// is a possible answer, runStatus() is used.
std::string run(const std::string& command)
{
    std::string output;
    if (runStatus(command, &output) != 0)
        throw std::runtime_error("command failed: " + command + "\n" + output);
    return output;
}

int runStatus(const std::string& command, std::string* output)
{
    int status = 0;
    // Standard error is joined to the output so that openssl's complaints end up in the text.
    const std::string text = hextest::runCommand(command + " 2>&1", &status);
    if (output != nullptr)
        *output = text;
    return status;
}

std::string keyPath(const std::string& name)
{
    // The mutex orders the threads of this process, the file lock below orders processes. The map
    // spares later calls the lock and the look at the disk.
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = known.find(name);
    if (found != known.end())
        return found->second;
    const auto command = kKeyCommands.find(name);
    if (command == kKeyCommands.end())
        throw std::invalid_argument("no test key " + name);
    const auto directory = keyDirectory();
    const auto path = directory / (name + ".pem");
    // The lock comes before the test for existence; the other way round, two processes could both
    // find the key missing and both make it.
    FileLock lock(directory / (name + ".lock"));
    if (!boost::filesystem::exists(path))
    {
        // openssl writes to a different name, and the rename puts the finished key in place in one
        // step. An interrupted run leaves only the .part file, which is not mistaken for a key.
        const auto made = directory / (name + ".pem.part");
        run("openssl genpkey " + command->second + " -out '" + made.string() + "'");
        boost::filesystem::rename(made, path);
    }
    known.emplace(name, path.string());
    return path.string();
}

SecretBytes keyBytes(const std::string& name)
{
    const Bytes bytes = readBytes(keyPath(name));
    return SecretBytes(bytes.begin(), bytes.end());
}

Bytes publicKeyDer(const std::string& name)
{
    // Writing no bytes reserves a fresh name, which openssl then overwrites with its result.
    const std::string out = writeTemporary({}, ".pub.der");
    run("openssl pkey -in '" + keyPath(name) + "' -pubout -outform DER -out '" + out + "'");
    return readBytes(out);
}

std::string writeTemporary(const Bytes& bytes, const std::string& suffix)
{
    static std::mutex mutex;
    // The counter keeps names apart within the process, and the mutex covers it together with the
    // write.
    static int counter = 0;
    std::lock_guard<std::mutex> guard(mutex);
    const auto path = workDirectory() / ("file-" + std::to_string(++counter) + suffix);
    hextest::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path.string();
}

Bytes readBytes(const std::string& path)
{
    const std::string text = hextest::readFile(path);
    return Bytes(text.begin(), text.end());
}

std::string hex(const Bytes& bytes)
{
    return Botan::hex_encode(bytes);
}

Bytes unhex(const std::string& text)
{
    return Botan::hex_decode(text);
}

Bytes sha(const char* hashName, const Bytes& bytes)
{
    const auto hash = Botan::HashFunction::create_or_throw(hashName);
    hash->update(bytes);
    return hash->final_stdvec();
}

// Splits at the length that the certificate's own header declares: 1500 of 2000 bytes give parts
// of 1500 and 500. A file that is one certificate and nothing more goes whole into the second
// part, and the first stays empty.
KpPayload splitPayload(const Bytes& file)
{
    uint64_t length = 0;
    if (!TiCertificateParser::isCertificate(file, &length) || length > file.size())
        throw std::runtime_error("no certificate at the start of the file");
    if (length == file.size())
        return {{}, file};
    return {Bytes(file.begin(), file.begin() + static_cast<long>(length)),
            Bytes(file.begin() + static_cast<long>(length), file.end())};
}

// Returns the next element with its header and moves behind it. For 30 82 01 0A the second byte
// announces two length bytes, so the header is 4 bytes, the length 0x010A = 266, and the element
// 270 bytes. Tags are taken to be one byte long.
Bytes DerElements::next()
{
    if (mAt + 2 > mDer.size())
        throw std::runtime_error("no DER element left");
    const size_t header = mDer[mAt + 1] < 0x80 ? 2 : 2 + (mDer[mAt + 1] & 0x7F);
    size_t length = mDer[mAt + 1];
    if (header > 2)
    {
        length = 0;
        for (size_t i = 2; i < header; ++i)
            length = length << 8 | mDer.at(mAt + i);
    }
    // Checked before the copy, because the iterators below would otherwise run past the end.
    if (mAt + header + length > mDer.size())
        throw std::runtime_error("a DER element runs past its bytes");
    const Bytes element(mDer.begin() + static_cast<long>(mAt), mDer.begin() + static_cast<long>(mAt + header + length));
    mAt += header + length;
    return element;
}

Bytes DerElements::nextContents()
{
    const Bytes element = next();
    // next() has already checked the bounds, so the header can be measured again and cut off.
    const size_t header = element[1] < 0x80 ? 2 : 2 + (element[1] & 0x7F);
    return Bytes(element.begin() + static_cast<long>(header), element.end());
}

// The reader only moves forward, so the fields are taken in the order X.509 puts them. Each part
// keeps its header and can be compared byte by byte.
CertificateParts partsOf(const Bytes& certificate)
{
    DerElements outer(DerElements(certificate).nextContents());
    DerElements tbs(outer.nextContents());
    CertificateParts parts;
    parts.signatureAlgorithm = outer.next();
    // The version is read and dropped. It is optional in X.509, and without it all later fields
    // would shift by one; version 3 certificates carry it.
    tbs.next(); // version
    parts.serial = tbs.next();
    parts.tbsSignature = tbs.next();
    parts.issuer = tbs.next();
    DerElements validity(tbs.nextContents());
    parts.notBefore = validity.next();
    parts.notAfter = validity.next();
    parts.subject = tbs.next();
    return parts;
}

Bytes extensionValue(const Bytes& certificate, const std::string& oid)
{
    const Botan::X509_Certificate parsed(certificate);
    const auto raw = parsed.v3_extensions().extensions_raw();
    const auto found = raw.find(Botan::OID(oid));
    // The first member of the pair is the value, the second the critical flag. An absent extension
    // gives empty bytes, the same as one with an empty value.
    return found == raw.end() ? Bytes{} : found->second.first;
}

std::vector<std::string> extensionOids(const Bytes& certificate)
{
    const Botan::X509_Certificate parsed(certificate);
    std::vector<std::string> oids;
    for (const auto& oid : parsed.v3_extensions().get_extension_oids())
        oids.push_back(oid.to_string());
    return oids;
}

std::string opensslText(const Bytes& certificate)
{
    return run("openssl x509 -inform DER -noout -text -in '" + writeTemporary(certificate) + "'");
}

// The certificate acts as its own authority, so this tests a self-signature. Dates are ignored.
// Bytes that openssl cannot read as a certificate raise an exception from run() and do not give
// false.
bool opensslVerifies(const Bytes& certificate)
{
    const std::string path = writeTemporary(certificate);
    run("openssl x509 -inform DER -in '" + path + "' -out '" + path + ".pem'");
    std::string output;
    const int status =
        runStatus("openssl verify -no_check_time -CAfile '" + path + ".pem' '" + path + ".pem'", &output);
    return status == 0 && output.find(": OK") != std::string::npos;
}

std::string asn1Parse(const Bytes& der)
{
    return run("openssl asn1parse -inform DER -in '" + writeTemporary(der) + "'");
}

Bytes fekDecrypt(const Bytes& ciphertext)
{
    const std::string out = writeTemporary({}, ".plain");
    run("openssl pkeyutl -decrypt -inkey '" + keyPath("fek") + "' -in '" + writeTemporary(ciphertext) + "' -out '" +
        out + "'");
    return readBytes(out);
}

Bytes aesDecrypt(const SecretBytes& key, const Bytes& iv, const Bytes& ciphertext)
{
    const std::string out = writeTemporary({}, ".plain");
    // With -nopad any padding stays in the result, and the ciphertext must be a whole number of
    // 16-byte blocks.
    run("openssl enc -d -aes-256-cbc -nopad -K " + Botan::hex_encode(key) + " -iv " + hex(iv) + " -in '" +
        writeTemporary(ciphertext) + "' -out '" + out + "'");
    return readBytes(out);
}

// The pss flag must fit the key, which signsWithPss() decides. Without it openssl checks PKCS#1
// v1.5 for an RSA key and ECDSA for an EC key.
bool opensslVerifiesSignature(const std::string& keyName, const Bytes& message, const Bytes& signature, bool pss)
{
    const std::string publicKey = writeTemporary({}, ".pub.pem");
    run("openssl pkey -in '" + keyPath(keyName) + "' -pubout -out '" + publicKey + "'");
    std::string command =
        "openssl dgst -sha512 -verify '" + publicKey + "' -signature '" + writeTemporary(signature) + "'";
    if (pss)
        command += " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:max -sigopt rsa_mgf1_md:sha512";
    std::string output;
    const int status = runStatus(command + " '" + writeTemporary(message) + "'", &output);
    return status == 0 && output.find("Verified OK") != std::string::npos;
}

Bytes sizedOctets(const Bytes& value, size_t* length)
{
    Bytes data;
    size_t count = 0;
    // The field is a SEQUENCE of an OCTET STRING and an INTEGER. The integer is only handed out;
    // comparing it with the real size is left to the caller.
    Botan::BER_Decoder(value).start_cons(Botan::SEQUENCE).decode(data, Botan::OCTET_STRING).decode(count).end_cons();
    *length = count;
    return data;
}

// The field holds two RSA-4096 ciphertexts of 512 bytes each, and their plaintexts together make
// 512 bytes: the signature followed by filler, which is cut off at the end.
Bytes payloadKeySignature(const Bytes& field, const std::string& keyName)
{
    size_t length = 0;
    const Bytes encrypted = sizedOctets(field, &length);
    if (encrypted.size() != 1024 || length != encrypted.size())
        throw std::runtime_error("a payload-key signature field is not 1024 bytes");
    Bytes padded = fekDecrypt(Bytes(encrypted.begin(), encrypted.begin() + 512));
    const Bytes second = fekDecrypt(Bytes(encrypted.begin() + 512, encrypted.end()));
    padded.insert(padded.end(), second.begin(), second.end());
    if (padded.size() != 512)
        throw std::runtime_error("the decrypted halves are not 512 bytes");
    size_t size = 0;
    // An RSA signature is as long as its modulus, so "rsa-2048" gives 256 bytes. An EC signature
    // is DER and tells its own length: 30 45 means 0x45 + 2 = 71 bytes, 30 81 88 means 0x88 + 3 =
    // 139.
    if (keyName.rfind("rsa-", 0) == 0)
        size = std::stoul(keyName.substr(4)) / 8;
    else
        size = padded[1] == 0x81 ? padded[2] + 3u : padded[1] + 2u;
    return Bytes(padded.begin(), padded.begin() + static_cast<long>(size));
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "p-256" with
// "rsa-4096" and scheme 1 becomes "p_256_rsa_4096_pss".
std::string caseName(const KeyPairCase& keys)
{
    std::string name = std::string(keys.secondary) + (keys.backup != nullptr ? std::string("_") + keys.backup : "") +
                       (keys.scheme == 1 ? "_pss" : "");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The scheme matters to RSA keys alone; an EC key gives false for either value.
bool signsWithPss(const std::string& keyName, int32_t scheme)
{
    return scheme == 1 && keyName.rfind("rsa-", 0) == 0;
}

// The three fixed keys here and below are 32 bytes each, the size AES-256 needs, and differ from
// one another, so that a mix-up between them shows in the result.
SecretBytes smek()
{
    const Bytes bytes = unhex("5AE1C0FFEE0011223344556677889900AABBCCDDEEFF00112233445566778899");
    return SecretBytes(bytes.begin(), bytes.end());
}

SecretBytes bmek()
{
    const Bytes bytes = unhex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
    return SecretBytes(bytes.begin(), bytes.end());
}

SecretBytes payloadKey()
{
    const Bytes bytes = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    return SecretBytes(bytes.begin(), bytes.end());
}

cli::KpFieldOptions programmed(bool protectedField, bool override)
{
    // One flag sets both the second and the third value, so the two cannot differ in these tests.
    const uint8_t protection = protectedField ? 1 : 0;
    return cli::KpFieldOptions{1, protection, protection, static_cast<uint8_t>(override ? 1 : 0)};
}

// An empty backup name means a single key set, and the same condition is passed on so that signing
// keys, encryption keys and key count agree.
void fillBuilder(cli::KpCertificateBuilder& builder, const std::string& secondary, const std::string& backup,
                 int32_t scheme)
{
    if (!builder.setSigningKeyBytes(keyBytes(secondary), backup.empty() ? SecretBytes() : keyBytes(backup)))
        throw std::runtime_error(builder.getMessage());
    fillFields(builder, !backup.empty(), scheme);
}

void fillFields(cli::KpCertificateBuilder& builder, bool twoKeySets, int32_t scheme)
{
    if (!builder.setTiFek(publicKeyDer("fek")) ||
        !builder.setEncryptionKeys(smek(), twoKeySets ? bmek() : SecretBytes()))
        throw std::runtime_error(builder.getMessage());
    builder.setSigningAlgorithm(scheme);
    // With one key set the backup fields keep their default options instead of being marked as
    // programmed.
    const cli::KpFieldOptions backupOptions = twoKeySets ? programmed(true) : cli::KpFieldOptions{};
    builder.setKeyFieldOptions(programmed(true), programmed(true), backupOptions, backupOptions);
    builder.setKeyCount(twoKeySets ? 2 : 1, programmed());
    builder.setKeyRevision(1, programmed());
    builder.setSoftwareRevisions(1, 1, 1, 1);
    builder.setSoftwareRevisionOptions(programmed(), programmed(), programmed(), programmed());
}

std::unique_ptr<TiCertificateParser> parsed(const Bytes& certificate)
{
    auto parser = std::make_unique<TiCertificateParser>(certificate);
    // A failed parse is recorded without stopping the test, so the caller still gets a parser
    // object and should not rely on its fields then.
    EXPECT_TRUE(parser->parse());
    return parser;
}

} // namespace kptest
