#pragma once

#include "torvex/cli/kpcert/KpFieldLists.h"

#include <cstdint>
#include <string>
#include <vector>

// Key-provisioning payloads for the explainer and dared-kp: built once per test process with fixed keys,
// and variants with one extension re-encoded (the explainer checks no signature).
namespace kptest {

using Bytes = std::vector<uint8_t>;

// One certificate signed with "rsa-2048": key count 1, key revision 1, the four keys and the four
// software revisions (floor 1) programmed, nothing protected, no MSV and no extended OTP.
const Bytes& singleKpPayload();
// Two key sets: the secondary certificate (signed with "p-256"), then the primary ("rsa-2048").
const Bytes& dualKpPayload();

// The certificate with the extension's value (the DER inside extnValue) replaced, or added at the end of the
// extensions when it has none; lengths are re-encoded.
Bytes withExtension(const Bytes& certificate, const std::string& oid, const Bytes& value);
// The certificate without the extension.
Bytes withoutExtension(const Bytes& certificate, const std::string& oid);

// The extension value of a plain field: SEQUENCE { OCTET STRING value, INTEGER flags }.
Bytes plainValue(const Bytes& value, uint32_t flags);
// The extension value of an extended-OTP field with these masks, offset and size, programmed.
Bytes extendedOtpValue(const Bytes& masks, uint32_t offset, uint32_t size, uint32_t flags = 0xA5A5A55A);

// openssl's fingerprint of the certificate's public key ("sha512" or "sha1"), upper case:
// openssl x509 -inform DER -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -<hash>.
std::string opensslKeyFingerprint(const Bytes& certificate, const std::string& hash);

} // namespace kptest
