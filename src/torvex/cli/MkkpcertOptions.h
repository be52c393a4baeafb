#pragma once

#include "torvex/cli/AuthoringCommands.h"
#include "torvex/cli/kpcert/KpFieldLists.h"

#include <boost/program_options/variables_map.hpp>

#include <cstdint>
#include <string>
#include <vector>

// mkkpcert's options, checked in a fixed order and settled into the values of one run.
namespace cli {

struct MkkpcertRun
{
    std::string certificatePath;
    std::string tiFekPath;
    std::string secondaryFingerprint;
    std::string backupFingerprint;
    std::string pin;
    std::string keysetPath;
    std::string keysetPassword;
    int32_t keyCount = 2;
    int32_t keyRevision = 1; // 1 the Secondary key set, 2 the Backup one
    uint32_t msv = 0;
    bool msvGiven = false;
    int32_t srSbl = 1;
    int32_t srHsmrt = 1;
    int32_t srApp = 1;
    int32_t srSsu = 1;
    std::vector<uint8_t> extOtp;
    int32_t extOtpIndex = 0;
    int32_t extOtpSize = 0;
    std::vector<uint8_t> extOtpProtect = std::vector<uint8_t>(16, 0);
    KpFieldSet protect;
    KpFieldSet override;
    KpFieldSet keys;
    uint32_t mpkOptions = 0;
    bool mpkOptionsGiven = false;
    uint32_t mekOptions = 0;
    bool mekOptionsGiven = false;
    int32_t signingScheme = 0; // 1 RSA-PSS, 0 PKCS#1 v1.5

    bool hasKey(const char* name) const { return keys.count(name) != 0; }
    // The keyset gives a signing key no fingerprint names.
    bool secondaryFromKeyset() const { return secondaryFingerprint.empty(); }
    bool backupFromKeyset() const { return backupFingerprint.empty() && hasKey("bmpk"); }
    bool needsEncryptionKeys() const { return hasKey("smek") || hasKey("bmek"); }
};

// "<path> already exists; a key-provisioning certificate is never written over one that is there."
std::string existingCertificateMessage(const std::string& path);

// Checks the options in their order and fills `run`. A failure sets the message and its status (2 for a
// usage error, 1 for an existing certificate path) and returns false.
bool readMkkpcertOptions(AuthoringStateRecord& state, const boost::program_options::variables_map& options,
                         MkkpcertRun& run);

} // namespace cli
