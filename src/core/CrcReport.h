#pragma once

#include "image/ProgData.h"

#include <cstdint>
#include <ostream>
#include <vector>

// The banner lines that tell where an image starts and which CRC record was added: "Image starts at 0x…",
// then "CRC Info added at 0x…: " and the record's bytes, each as printf's "%#02x " writes it.
void writeCrcReport(std::ostream& banner, const ProgData& image, unsigned int crcAddress,
    const std::vector<uint8_t>& crcBytes);
