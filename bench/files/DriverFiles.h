#pragma once

#include <cstddef>
#include <string>

// Writes `size` bytes to a new file; prints the reason and returns false on failure.
bool writeDriverOutput(const std::string& path, const char* data, size_t size);
// Prints "<program>: <message>" to stderr and returns the exit code 1.
int driverFailure(const char* program, const std::string& message);
