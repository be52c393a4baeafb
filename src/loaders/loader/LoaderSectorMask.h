#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

// Reads a sector mask as the loaders receive it: an array holding exactly one array of at most 64
// booleans, element i true setting bit i. False with the reason in `message` (and `mask` unchanged) when
// the value has another shape; every mask key refuses with the same texts.
bool convertSectorMask(const rapidjson::Value& value, std::uint64_t& mask, std::string& message);
