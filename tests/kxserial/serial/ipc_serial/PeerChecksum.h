#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ipc_serial_test {

// FNV-1a over the bytes, as the peer reports what it received.
inline std::uint64_t checksum(const std::vector<char>& bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (char byte : bytes)
    {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace ipc_serial_test
