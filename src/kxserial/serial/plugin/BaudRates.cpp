/*
 * Checks a line speed by linear search through one constant table.
 */
#include "kxserial/serial/plugin/BaudRates.h"

#include <algorithm>
#include <iterator>

namespace {

const unsigned int kAcceptedRates[] = {50,    75,    110,   134,    150,    200,    300,    600,
                                       1200,  1800,  2400,  4800,   9600,   14400,  19200,  38400,
                                       57600, 115200, 230400, 460800, 500000, 576000, 921600};

} // namespace

// Just exact matches pass: 9600 is found, while 9601 or 0 runs to the end and gives false.
bool isAcceptedBaudRate(unsigned int bitsPerSecond)
{
    return std::find(std::begin(kAcceptedRates), std::end(kAcceptedRates), bitsPerSecond) !=
           std::end(kAcceptedRates);
}
