// Definitions kept in image notes: the input is split at the first zero byte into a note and a
// replacement definition; both are read and merged by name.
#include "image/ProgData.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* begin = reinterpret_cast<const char*>(data);
    const auto* end = begin + size;
    const auto* zero = std::find(begin, end, '\0');
    const std::string note(begin, zero);
    const std::string replacement = zero == end ? std::string() : std::string(zero + 1, end);

    ProgData image(true, 1);
    image.addNote(note);
    image.addNote(std::string("{\"other\":1}"));
    for (const char* name : {"chip", "target", "other", ""})
    {
        image.getDefinition(name);
        image.replaceDefinition(name, replacement);
        image.getDefinition(name);
    }
    return 0;
}
