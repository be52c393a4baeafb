// The version server's answer body and version texts. A found version is made only of digits, dots and
// minus signs and comes from a body of at most 2048 bytes; the comparison of any two texts is a strict order.
#include "torvex/impl/VersionText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto version = extractVersion(text);
    if (version)
    {
        if (text.size() > kMaxVersionBodySize || version->empty() ||
            version->find_first_not_of("0123456789.-") != std::string::npos)
            abort();
    }
    const std::string half = text.substr(0, size / 2);
    const std::string rest = text.substr(size / 2);
    if (isNewerVersion(half, half) || (isNewerVersion(half, rest) && isNewerVersion(rest, half)))
        abort();
    return 0;
}
