#pragma once

#include "SeccfgImageWriter.h"

#include "security/seccfg/TiC29SecurityConfig.h"

namespace seccfgtest {

// A production image in which LINK1 holds everything the default kernel needs: its RAM (rows 7, 8, the
// runtime a LINK1 code region), its peripherals (rows 9, 10), emulation boot on, the Zone1 partial-debug
// slot on the engine's default password, RAMOPEN open, owners CPU1 / LINK1.
SeccfgImageWriter reflashableImage();

// A configuration over the image with the default kernel's footprint and the part's peripheral blocks.
TiC29SecurityConfig explainable(const Bytes& image, bool withFootprint = true);

} // namespace seccfgtest
