#pragma once

#include "../hex/HexTestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sectest {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text);
Bytes fromHex(const std::string& hex);
std::string toHex(const Bytes& bytes);

// DER pieces for crafted extension values (hexadecimal in, hexadecimal out).
std::string tlv(uint8_t tag, const std::string& contentHex);
std::string seq(const std::string& contentHex);
std::string octets(const std::string& contentHex);
std::string integer(uint32_t value);
// A boot-information extension value: type, core, 0, the address (as eight hexadecimal digits) and the size.
std::string bootValue(uint32_t type, uint32_t core, uint32_t address = 0x10000000, uint32_t size = 0x2000);

// The TI identifier 1.3.6.1.4.1.294.1.N, DER-encoded, and its dotted form.
std::string tiOidDer(unsigned n);
std::string tiOid(unsigned n);

// Keys and self-signed certificates made by openssl in a directory that lives as long as the test program.
// Extensions are openssl -addext texts, such as "1.3.6.1.4.1.294.1.3=DER:3003020105".
enum class KeyKind { Rsa, Ec };
std::string keyPath(KeyKind kind, const std::string& name = "default");
Bytes makeCertificate(KeyKind kind, const std::vector<std::string>& extensions,
                      const std::string& keyName = "default");
// The same certificate as PEM on disk, for openssl's own questions.
std::string certificatePath(const Bytes& der);
// An -addext text for TI extension N with the value `valueHex`.
std::string tiExtension(unsigned n, const std::string& valueHex, bool critical = false);

// `openssl dgst`-style oracle: the hash of the key's SubjectPublicKeyInfo DER as upper-case hex.
std::string opensslSpkiHash(const Bytes& certificateDer, const std::string& sumTool);

} // namespace sectest
