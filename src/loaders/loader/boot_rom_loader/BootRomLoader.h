#pragma once

#include "loaders/loader/LoaderRun.h"

#include <chrono>
#include <cstdint>
#include <rapidjson/document.h>
#include <string>

// What the loaders of the devices' ROM boot loaders share beyond the loader kit: the reading of their
// "settings" and the progress of a byte stream.
class BootRomLoader : public LoaderRun
{
protected:
    using Clock = std::chrono::steady_clock;

    BootRomLoader(std::string className, std::string logFormat, RunOptions options);

    // A refused operation: the text for getMessage, and false.
    bool refuse(const std::string& text);

    // offset / size; 1 for nothing to send.
    static double fraction(std::size_t offset, std::size_t size);

    // The value of the "settings" member of a settings text; refuses (and returns null) a text that is not
    // one JSON object, without the member ("Settings expected.") or whose member is no object.
    const rapidjson::Value* settingsMember(rapidjson::Document& document, const std::string& text);
    // A "baudrate" array of integers: its first element. False (refused with "JSON parse error.") for an
    // array with no element or with an element that is no integer; true and `present` false when the key
    // is absent or not an array.
    bool readBaudRateArray(const rapidjson::Value& settings, std::uint32_t& rate, bool& present);

    static constexpr unsigned char kSourceAddress = 0;
};

// The integer value of a JSON element as 32 bits (two's complement for negative values); false for
// anything that is no integer or lies outside the 64-bit range.
bool jsonInteger32(const rapidjson::Value& value, std::uint32_t& out);
