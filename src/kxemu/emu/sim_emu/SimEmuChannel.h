#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a simulated target takes from its channel text: the JSON object from the text's first '{' on, which
// carries the chip definition (directly or under "chip", as an object or as JSON text) and the register
// number of the program counter. A text without that object, or with broken JSON, leaves the defaults.
struct SimEmuChannel
{
    // Inclusive address ranges.
    using Region = std::pair<uint32_t, uint32_t>;

    uint16_t unitMask = 0xFFFF;       // 0xFF for a chip of one-byte units
    std::vector<Region> flashRegions; // the sectors of every flash bank, in the order found
    int pcRegister = -1;              // -1: no register follows stops

    static SimEmuChannel read(const std::string& channel);
};
