#pragma once

#include <string>

// What the architecture named by a GDB target description tells of the target, for the client session and
// the chip model alike.
namespace gdbarchitecture
{

inline const std::string kC28x = "tms320c28xx";
inline const std::string kC29x = "tms320c29xx";

// Bytes per addressable unit: the 16-bit words of a C28x, else bytes.
inline int unitBytes(const std::string& architecture)
{
    return architecture == kC28x ? 2 : 1;
}

} // namespace gdbarchitecture
