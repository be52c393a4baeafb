/*
 * Builds the image and configuration that the explanation tests start from, by patching a mode 3
 * image and attaching the device tables.
 */
#include "SeccfgExplainFixtures.h"

#include "SeccfgDeviceTables.h"

namespace seccfgtest {

SeccfgImageWriter reflashableImage()
{
    SeccfgImageWriter w = mode3Image();
    // The end word names the last 4 kB page, so row 7 reaches 0x200FFFFF and meets row 8 without a
    // gap.
    w.row(7, 0x200E0000, 0x200FF000, 0xC, 0x0001);
    w.row(8, 0x20100000, 0x2010F000, 0xC, 0x0081);
    w.row(9, 0x30200000, 0x30269000, 0xC, 0x0001);
    w.row(10, 0x60070000, 0x600A0000, 0xC, 0x0001);
    w.set8(0x7B1, 1);
    for (size_t i = 0; i < 16; ++i)
        w.set8(0x6C0 + i, 0xD2);
    return w.fixCrc();
}

TiC29SecurityConfig explainable(const Bytes& image, bool withFootprint)
{
    TiC29SecurityConfig config;
    config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, image);
    if (withFootprint)
        config.flasherFootprint = defaultKernelFootprint();
    config.peripheralExtents = devicePeripherals();
    return config;
}

} // namespace seccfgtest
