#include "image/FileContent.h"

#include <array>
#include <fstream>

bool readFileContent(const boost::filesystem::path& path, std::string& content)
{
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
        return false;
    std::string bytes;
    std::array<char, 65536> chunk;
    // A failing read inside the stream buffer sets badbit instead of throwing.
    while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0)
        bytes.append(chunk.data(), static_cast<size_t>(file.gcount()));
    if (file.bad())
        return false;
    content.swap(bytes);
    return true;
}
