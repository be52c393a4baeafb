// libtvx's reading of tvx.config: any file. A directory comes only from a first line in double quotes, and
// it holds no backslash and no line feed.
#include "torvex/capi/TvxConfig.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    std::istringstream file(content);
    std::string directory;
    std::string error;
    const bool read = capi::readConfigDirectory(file, "/opt/torvex/lib", directory, error);
    if (read != error.empty())
        abort();
    if (!read)
        return 0;
    if (content.size() < 3 || content.front() != '"' || directory.empty() ||
        directory.find_first_of("\\\n") != std::string::npos)
        abort();
    return 0;
}
