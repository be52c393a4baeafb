#pragma once

#include <cstdint>
#include <vector>

// The key words of a target-access instance, wiped when they go.
class TargetAccessKey
{
public:
    TargetAccessKey() = default;
    TargetAccessKey(const TargetAccessKey&) = delete;
    TargetAccessKey& operator=(const TargetAccessKey&) = delete;
    ~TargetAccessKey();

    // Reads the "key" member of the JSON parameter text: an array of 16 byte values (or 8 when
    // `allowEightBytes`), packed four at a time, first value most significant. On refusal prints one fixed
    // line on standard output (never a value) and returns false.
    bool parse(const char* json, bool allowEightBytes);

    const std::vector<std::uint32_t>& words() const { return mWords; }

private:
    void clear();

    std::vector<std::uint32_t> mWords;
};
