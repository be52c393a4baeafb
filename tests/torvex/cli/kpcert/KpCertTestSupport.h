#pragma once

#include "torvex/cli/kpcert/KpCertificateBuilder.h"

class TiCertificateParser;

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Keys, builders and outside checks shared by the key-provisioning certificate tests.
namespace kptest {

using Bytes = std::vector<uint8_t>;
using SecretBytes = cli::KpCertificateBuilder::SecretBytes;

// A PEM private key made by openssl once per build tree and shared by every test process: "fek" (the
// stand-in TI FEK, RSA-4096), "rsa-2048", "rsa-4096", "rsa-8192", "p-256", "p-384", "p-521",
// "brainpoolP512r1".
std::string keyPath(const std::string& name);
SecretBytes keyBytes(const std::string& name);
// The key's SubjectPublicKeyInfo in DER, as openssl writes it.
Bytes publicKeyDer(const std::string& name);

// Runs a command (standard error joined); a failing command throws with its output.
std::string run(const std::string& command);
// The command's exit status; its output in `output`.
int runStatus(const std::string& command, std::string* output = nullptr);
// Writes the bytes to a fresh file of the test process and returns its path.
std::string writeTemporary(const Bytes& bytes, const std::string& suffix = ".der");
Bytes readBytes(const std::string& path);

std::string hex(const Bytes& bytes);
Bytes unhex(const std::string& text);
Bytes sha(const char* hashName, const Bytes& bytes);

// The two certificates of a dual file, split at the first certificate's DER length; a single file gives
// an empty secondary.
struct KpPayload
{
    Bytes secondary;
    Bytes primary;
};
KpPayload splitPayload(const Bytes& file);

// Walks the DER elements of a byte string one after another.
class DerElements
{
public:
    explicit DerElements(Bytes der) : mDer(std::move(der)) {}
    // The next whole element (tag, length and contents).
    Bytes next();
    // The contents of the next element.
    Bytes nextContents();

private:
    Bytes mDer;
    size_t mAt = 0;
};

// The fields of a certificate as DER elements.
struct CertificateParts
{
    Bytes serial;
    Bytes tbsSignature;
    Bytes issuer;
    Bytes notBefore;
    Bytes notAfter;
    Bytes subject;
    Bytes signatureAlgorithm;
};
CertificateParts partsOf(const Bytes& certificate);

// The DER value of an extension (the extnValue contents); empty when absent.
Bytes extensionValue(const Bytes& certificate, const std::string& oid);
// The dotted identifiers of the extensions in their order.
std::vector<std::string> extensionOids(const Bytes& certificate);

// openssl's questions.
std::string opensslText(const Bytes& certificate);
bool opensslVerifies(const Bytes& certificate);
std::string asn1Parse(const Bytes& der);
Bytes fekDecrypt(const Bytes& ciphertext);
Bytes aesDecrypt(const SecretBytes& key, const Bytes& iv, const Bytes& ciphertext);
// Whether the signature verifies over the message with the key (SHA-512; PSS with the salt when pss).
bool opensslVerifiesSignature(const std::string& keyName, const Bytes& message, const Bytes& signature, bool pss);

// SEQUENCE { OCTET STRING data, INTEGER length }: the payload key and its signatures.
Bytes sizedOctets(const Bytes& value, size_t* length);
// The signature in a payload-key signature field: both 256-byte halves decrypted with the FEK, cut to the
// signature's length (an RSA key's modulus; an ECDSA signature's DER SEQUENCE). A key is named as keyPath's.
Bytes payloadKeySignature(const Bytes& field, const std::string& keyName);

// Two signing keys (as keyPath names them) and a signature scheme, a row of the key tables.
struct KeyPairCase
{
    const char* secondary;
    const char* backup;
    int32_t scheme;
};
// A test name for the row: the keys and "pss", in letters, digits and underscores.
std::string caseName(const KeyPairCase& keys);
// Whether the key signs with RSA-PSS under the scheme.
bool signsWithPss(const std::string& keyName, int32_t scheme);

// Fixed secrets of the tests.
SecretBytes smek();
SecretBytes bmek();
SecretBytes payloadKey();

// All options of a field set: program, both protections, override.
cli::KpFieldOptions programmed(bool protectedField = false, bool override = false);

// A builder with the TI FEK, signing keys from files (no Backup key when `backup` is empty) and every field
// programmed as mkkpcert programs it by default: key count and revision, floors of 1, keys protected.
void fillBuilder(cli::KpCertificateBuilder& builder, const std::string& secondary, const std::string& backup,
                 int32_t scheme = 0);
// The same without the signing keys.
void fillFields(cli::KpCertificateBuilder& builder, bool twoKeySets, int32_t scheme = 0);

// The certificate parsed by the system's own parser; a failed parse fails the test.
std::unique_ptr<TiCertificateParser> parsed(const Bytes& certificate);

} // namespace kptest
