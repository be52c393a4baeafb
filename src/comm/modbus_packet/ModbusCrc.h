#pragma once

#include <cstddef>

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR; computed a nibble at a time,
// low nibble of each byte first. Sent low byte first, so the CRC of a whole frame, its CRC included, is 0.
unsigned short modbusCrc(const unsigned char* data, std::size_t length);
