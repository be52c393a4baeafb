/*
 * Holds the names under which the certificate code knows TI's extensions and the numbers inside
 * them. One table of OIDs feeds two consumers: a map from dotted OID to readable label, built
 * during static initialization, and Botan's global OID registry, filled on request by
 * registerTiOids. The remaining maps translate numeric certificate, core, debug and hash types to
 * text and do not depend on the table.
 */
#include "security/TiCertificateParser.h"

#include <botan/oids.h>

#include <mutex>

namespace {

// One row serves both consumers: shortName goes to Botan's registry, label to OID_DESCRIPTIONS.
struct TiOidEntry
{
    const char* oid;
    const char* shortName;
    const char* label;
};

using O = TiCertificateParser::TiOids;

// A new extension needs just one row here to show up in both places. Keep the OIDs distinct, since
// the label map keeps the first row of a repeated OID and ignores later ones.
const TiOidEntry kTiOids[] = {
    {O::BOOT_SEQ, "TI-BOOT-SEQ", "Boot Sequence"},
    {O::IMAGE_INTEGRITY, "TI-IMAGE-INTEGRITY", "Image Integrity"},
    {O::SWRV, "TI-SWRV", "Software Revision"},
    {O::ENCRYPTION, "TI-ENCRYPTION", "Encryption Information"},
    {O::KEY_DERIVATION, "TI-KEY-DERIVATION", "Key Derivation"},
    {O::CRYPTO_UNLOCK, "TI-CRYPTO-UNLOCK", "Crypto Unlock / Keyring Index"},
    {O::DEBUG_INFO, "TI-DEBUG-INFO", "Debug Information"},
    {O::FW_ENCRYPTION, "TI-FW-ENCRYPTION", "Firmware Encryption"},
    {O::FW_ENC_IMAGE_INTEGRITY, "TI-FW-ENC-IMAGE-INTEGRITY", "FW Encryption Image Integrity"},
    {O::ENC_AES_KEY, "TI-ENC-AES-KEY", "Encrypted AES Key"},
    {O::ENC_SMPK_SIGNED_AES, "TI-ENC-SMPK-SIGNED-AES", "Encrypted SMPK-signed AES Key"},
    {O::ENC_BMPK_SIGNED_AES, "TI-ENC-BMPK-SIGNED-AES", "Encrypted BMPK-signed AES Key"},
    {O::AESENC_SMPKH, "TI-AESENC-SMPKH", "AES-encrypted SMPKH"},
    {O::AESENC_SMEK, "TI-AESENC-SMEK", "AES-encrypted SMEK"},
    {O::PLAIN_MPK_OPTIONS, "TI-PLAIN-MPK-OPTIONS", "MPK Options"},
    {O::AESENC_BMPKH, "TI-AESENC-BMPKH", "AES-encrypted BMPKH"},
    {O::AESENC_BMEK, "TI-AESENC-BMEK", "AES-encrypted BMEK"},
    {O::PLAIN_MEK_OPTIONS, "TI-PLAIN-MEK-OPTIONS", "MEK Options"},
    {O::AESENC_USER_OTP, "TI-AESENC-USER-OTP", "AES-encrypted Extended OTP"},
    {O::PLAIN_KEY_REV, "TI-PLAIN-KEY-REV", "Key Revision"},
    {O::PLAIN_MSV, "TI-PLAIN-MSV", "MSV"},
    {O::PLAIN_KEY_CNT, "TI-PLAIN-KEY-CNT", "Key Count"},
    {O::PLAIN_SWREV_HSMRT, "TI-PLAIN-SWREV-HSMRT", "SWREV HSM Runtime"},
    {O::PLAIN_SWREV_SBL, "TI-PLAIN-SWREV-SBL", "SWREV SBL"},
    {O::PLAIN_SWREV_SEC_APP, "TI-PLAIN-SWREV-SEC-APP", "SWREV Secure App"},
    {O::PLAIN_KEYWR_MIN_VER, "TI-PLAIN-KEYWR-MIN-VER", "Keywriter Min Version"},
    {O::PLAIN_SWREV_SSU, "TI-PLAIN-SWREV-SSU", "SWREV SSU"},
};

std::map<std::string, std::string> descriptions()
{
    std::map<std::string, std::string> table;
    for (const auto& entry : kTiOids)
        table.emplace(entry.oid, entry.label);
    return table;
}

} // namespace

// Filled at run time before main. Static initializers in other source files must not read it,
// because the order between files is not fixed.
const std::map<std::string, std::string> TiCertificateParser::TiOids::OID_DESCRIPTIONS = descriptions();

// Covers types 1 to 7 only; the 0xA5... values of TiCertificateType have no entry. The map is
// const, so look up with find and handle a miss, as at() would throw.
const std::map<uint32_t, std::string> TiCertificateParser::CERT_TYPE_NAMES = {
    {1, "SBL/Application Certificate"}, {2, "HSM Certificate"},  {3, "Security Configuration CPU1"},
    {4, "CPU3 Certificate"},            {5, "Security Configuration CPU2"},
    {6, "Security Configuration CPU3"}, {7, "CPU1 Application Certificate"},
};

const std::map<uint32_t, std::string> TiCertificateParser::CORE_TYPE_NAMES = {{0, "HSM"}, {16, "R5/C29"}};

// The keys are not contiguous: 3 has no name, so a lookup can miss even between known values.
const std::map<uint32_t, std::string> TiCertificateParser::DEBUG_TYPE_NAMES = {
    {0, "DBG_PERM_DISABLE"}, {1, "DBG_SOC_DEFAULT"}, {2, "DBG_PUBLIC_ENABLE"}, {4, "DBG_FULL_ENABLE"}};

const std::map<uint32_t, std::string> TiCertificateParser::HASH_TYPE_NAMES = {
    {0, "SHA-224"}, {1, "SHA-256"}, {2, "SHA-384"}, {3, "SHA-512"}};

void TiCertificateParser::registerTiOids()
{
    // Botan's registry takes its own lock; once per process keeps construction cheap.
    static std::once_flag registered;
    // Concurrent callers wait here until the first has finished, so the names are registered when
    // any call returns. If a registration throws, the flag stays unset and the next call starts
    // over.
    std::call_once(registered, [] {
        for (const auto& entry : kTiOids)
            Botan::OIDS::add_oid(Botan::OID(entry.oid), entry.shortName);
    });
}
