#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <vector>

// The settings of one stage's "loader" object in a job of the older generation.
struct LegacyLoaderOptions
{
    std::vector<std::uint64_t> bauds; // "loadbaud" (one or many) or else "bootbaud"
    std::int64_t mode = 0;
    std::optional<std::int64_t> imgstart;
    std::int64_t loadnode = 0;
    std::int64_t boottxburst = 512;
    std::int64_t loadpingspace = 0;
    std::optional<std::int64_t> functionCode;
    std::vector<std::uint64_t> emubuf;

    // False when a member is present with the wrong type.
    bool read(const rapidjson::Value& loader);
};
