#pragma once

#include "torvex/cli/kpcert/KpCertificateFormat.h"
#include "torvex/cli/kpcert/KpTestVectors.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Botan {
class PK_Signer;
class Private_Key;
class Public_Key;
class RandomNumberGenerator;
} // namespace Botan

namespace cli {

// Assembles and signs one X.509 v3 certificate with the fixed name as issuer and subject, the subject key,
// the extensions in their order, a serial and a 30-day validity from now (or from the vectors). False with
// the reason (a token key's reason starts with "PKCS11 "); nothing is thrown.
bool assembleSelfSignedCertificate(const Botan::Private_Key& signingKey, const Botan::Public_Key& subjectKey,
                                   bool tokenKey, int32_t scheme, const KpCertVectors& vectors,
                                   const std::vector<KpExtension>& extensions, Botan::RandomNumberGenerator& rng,
                                   KpBytes& certificate, std::string& error);

// A signer for the key under the certificate's scheme: plain signatures for RSA, the DER SEQUENCE of r and
// s for ECDSA. Throws what the library or the token throws.
std::unique_ptr<Botan::PK_Signer> makeSigner(const Botan::Private_Key& key, int32_t scheme,
                                             Botan::RandomNumberGenerator& rng);

// The text of a signing failure: a token's own text marked "PKCS11 ".
std::string signingFailureText(const std::exception& failure, bool tokenKey);

} // namespace cli
