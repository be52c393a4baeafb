#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Finds a signing key on the PKCS#11 tokens of the configured providers by the fingerprint of its public
// key, so that the command line can name a token key without knowing module, slot or object.

// The provider paths of a "pkcs11-providers" text: entries separated by ";", trimmed, empty ones dropped,
// in their order.
std::vector<std::string> splitModuleList(const std::string& moduleList);

// Searches the providers in list order, every token-present slot, RSA public keys before EC ones, for the
// key whose DER SubjectPublicKeyInfo hashes (SHA-1 for 40 hex digits, SHA-256 for 64; colons, blanks and
// hyphens ignored, any case) to `fingerprint`. True with module (as listed), slot and CKA_ID in upper-case
// hexadecimal ("" when the key has none); false with the reason in `error` and the outputs untouched. A
// provider that fails to load ends the search. Providers loaded here are released before it returns.
bool findPkcs11PublicKey(const std::string& moduleList, const std::string& fingerprint, std::string& module,
                         uint32_t& slot, std::string& keyId, std::string& error);
