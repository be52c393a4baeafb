#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A device's peripheral register block; addresses are inclusive.
struct SecurityPeripheralExtent
{
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
};

// One memory region a flash kernel uses; `execute` when the kernel runs code from it.
struct SecurityFlasherRegion
{
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
    bool execute = false;
};

// What a flash kernel needs to reach: its memory, its peripherals and the RAM window that RAMOPEN opens.
// An empty footprint (no regions, no peripherals) stands for an unknown kernel.
struct SecurityFlasherFootprint
{
    std::string id;
    std::string description;
    std::vector<SecurityFlasherRegion> regions;
    std::vector<SecurityPeripheralExtent> peripherals;
    uint32_t ramopen_start = 0;
    uint32_t ramopen_end = 0;
};
