#pragma once

#include "torvex/cli/RazCommandState.h"
#include "utils/SecretBuffers.h"

#include <boost/program_options/variables_map.hpp>

#include <string>

class Torvex;

// The signing options of dared and dared-cp: which key signs the C29 images (a PEM key file, the
// Manufacturer key of a keyset, or a token key found by its public-key fingerprint), and the certificate
// and signing specifications that the target scripts hand to the package builder.
namespace cli {

// Decides the signing key and records it in `options`: sign-pubkey-fp (normalised or computed),
// sign-privkey (a SecretText: Base64 of the PKCS#8 DER) or pkcs11-provider, pkcs11-slot (uint32_t) and
// pkcs11-id. False with the state's message and status set.
bool selectSigningKey(RazCommandState& state, Torvex& engine, boost::program_options::variables_map& options);

// The certificate specification and, when `signspec` is given, the signing specification, as compact
// JSON on wiping buffers (they hold the PIN or the private key). Expects selectSigningKey to have
// succeeded on the same options; --encrypt adds the keyset's SMEK or BMEK.
bool buildSigningSpecs(RazCommandState& state, const boost::program_options::variables_map& options,
                       SecretText& certspec, SecretText* signspec);

// Reads a PKCS#1 "RSA PRIVATE KEY" PEM file: `keyText` is the Base64 of the key as PKCS#8 DER and
// `fingerprint` the upper-case hexadecimal hash `hashName` of its SubjectPublicKeyInfo.
bool loadSignatureKeyFile(RazCommandState& state, const std::string& path, SecretText& keyText,
                          std::string& fingerprint, const std::string& hashName);

// "SHA-1" for 40 characters once colons and blanks are removed, else "SHA-256".
std::string fingerprintHashName(const std::string& fingerprint);

} // namespace cli
