// The table of the fuzz_smoke program's harnesses (the test build's; see CMakeLists.txt), ended by a row
// without a name.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzSmokeHarness
{
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

extern const FuzzSmokeHarness fuzzSmokeHarnesses[];
