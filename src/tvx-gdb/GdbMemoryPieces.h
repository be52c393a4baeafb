#pragma once

#include <cstddef>

// How many bytes one memory request of the GDB client moves, from the server's packet size and the target's
// addressable unit (LAU) in bytes. Addresses advance by a piece's bytes divided by the LAU, so every piece
// is a whole number of units.
namespace gdbpieces
{

// A read reply fits the socket serial adapter's 4096-byte receive ring whole, so the server never waits with
// part of it for the reader to make room: '+', '$', two digits a byte, '#' and two checksum digits make 2000
// bytes 4005.
inline constexpr unsigned int kMaxReadPieceBytes = 2000;

// The LAU a transfer counts with: 1 for 0 or a negative size.
inline unsigned int unitBytes(int lauSize)
{
    return lauSize > 0 ? static_cast<unsigned int>(lauSize) : 1u;
}

// Half the packet size (the reply carries two digits a byte), at most kMaxReadPieceBytes, rounded down to
// whole units; at least one unit.
inline unsigned int readPieceBytes(unsigned int packetSize, int lauSize)
{
    const unsigned int lau = unitBytes(lauSize);
    unsigned int bytes = packetSize / 2;
    if (bytes > kMaxReadPieceBytes)
        bytes = kMaxReadPieceBytes;
    bytes -= bytes % lau;
    return bytes < lau ? lau : bytes;
}

// Half of what the packet holds beyond 32 bytes of header and framing, rounded down to whole units; at least
// one unit.
inline unsigned int writePieceBytes(unsigned int packetSize, int lauSize)
{
    const unsigned int lau = unitBytes(lauSize);
    if (packetSize <= 32)
        return lau;
    unsigned int bytes = (packetSize - 32) / 2;
    bytes -= bytes % lau;
    return bytes < lau ? lau : bytes;
}

} // namespace gdbpieces
