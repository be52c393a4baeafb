#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ProgData;

// Writes `size` bytes to a new file; prints the reason and returns false on failure.
bool writeDriverOutput(const std::string& path, const char* data, size_t size);
// Writes the image from its bottom to its top address, gaps filled, segment by segment (no flat copy of
// the image); prints the reason and returns false on failure.
bool writeDriverImage(const std::string& path, const ProgData& image, uint8_t fill);
// Prints "<program>: <message>" to stderr and returns the exit code 1.
int driverFailure(const char* program, const std::string& message);
