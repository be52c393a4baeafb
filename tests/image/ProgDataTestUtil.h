#pragma once

#include "image/ProgData.h"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

// n bytes counting up from `first`, so that misplaced bytes show in a failure.
inline std::vector<uint8_t> counting(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Builds an image from (address, byte count) pairs holding counting bytes.
inline ProgData makeImage(int lau, std::initializer_list<std::pair<unsigned, size_t>> segments)
{
    ProgData image(true, lau);
    uint8_t next = 1;
    for (const auto& [address, count] : segments)
    {
        image.mSegments[address] = counting(count, next);
        next = static_cast<uint8_t>(next + count);
    }
    return image;
}
