#pragma once

#include <cstdint>

// The certificate types of a TI secure-boot certificate's Boot Sequence. 3, 5 and 6 head the 2048-byte
// security-configuration regions of the three CPUs.
enum TiCertificateType : uint32_t
{
    TI_CERT_SBL_APPLICATION = 1,
    TI_CERT_HSM = 2,
    TI_CERT_SECCFG_CPU1 = 3,
    TI_CERT_CPU3 = 4,
    TI_CERT_SECCFG_CPU2 = 5,
    TI_CERT_SECCFG_CPU3 = 6,
    TI_CERT_CPU1_APPLICATION = 7,
    TI_CERT_DEBUG_UNLOCK = 0xA5000001,
    TI_CERT_KEYRING_IMPORT = 0xA5000002,
    TI_CERT_ROT_SWITCH_PRIMARY = 0xA5000005,
    TI_CERT_ROT_SWITCH_SECONDARY = 0xA5000006,
    TI_CERT_APPLICATION_TYPE1 = 0xA5A50000,
};

inline bool isSecurityConfigurationCertificate(uint32_t type)
{
    return type == TI_CERT_SECCFG_CPU1 || type == TI_CERT_SECCFG_CPU2 || type == TI_CERT_SECCFG_CPU3;
}
