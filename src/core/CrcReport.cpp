/*
 * Writes the image's bottom address and the CRC record to a stream; the hexadecimal mode set for
 * the first address still applies to the second, then decimal returns.
 */
#include "core/CrcReport.h"

#include <boost/format.hpp>

#include <ios>

void writeCrcReport(std::ostream& banner, const ProgData& image, unsigned int crcAddress,
    const std::vector<uint8_t>& crcBytes)
{
    banner << "Image starts at 0x" << std::hex << std::nouppercase << image.getBottomAddress() << "\n" << std::flush;
    banner << "CRC Info added at 0x" << crcAddress << std::dec << ": ";
    for (uint8_t byte : crcBytes)
        banner << boost::format("%1$#02x ") % static_cast<unsigned>(byte);
    banner << "\n";
}
