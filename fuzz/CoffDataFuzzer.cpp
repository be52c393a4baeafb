// TI COFF executables.
#include "image/CoffData.h"

#include <cstdint>
#include <sstream>
#include <string>

// Loads the input from an in-memory stream; the image is consolidated only if loading succeeds and
// mProgData is set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    CoffData reader;
    if (reader.load(in) && reader.mProgData)
        reader.mProgData->consolidate();
    return 0;
}
