/*
 * Writes the drivers' output files and reports failures on stderr. Both writers truncate the
 * target and test the stream once, after close, because a failed open, write or flush leaves its
 * error state set. A failed run can therefore leave a partial file behind.
 */
#include "DriverFiles.h"

#include "image/ProgData.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <vector>

bool writeDriverOutput(const std::string& path, const char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    if (!out)
    {
        std::cerr << "Unable to write " << path << std::endl;
        return false;
    }
    return true;
}

bool writeDriverImage(const std::string& path, const ProgData& image, uint8_t fill)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::vector<char> filler(64 * 1024, static_cast<char>(fill));
    const uint64_t unitBytes = static_cast<uint64_t>(image.mLauInBytes);
    // Starting at the first segment's address means no filler precedes it; an image without
    // segments gives an empty file.
    uint64_t next = image.mSegments.empty() ? 0 : image.mSegments.begin()->first;
    for (const auto& [address, bytes] : image.mSegments)
    {
        // Addresses count units, the file counts bytes. With 2-byte units, 8 bytes at 0x100 end at
        // 0x104, so a segment at 0x110 is preceded by 12 * 2 = 24 filler bytes. The comparison
        // keeps the unsigned subtraction from wrapping.
        for (uint64_t gap = address > next ? (address - next) * unitBytes : 0; gap > 0;)
        {
            const uint64_t count = std::min<uint64_t>(gap, filler.size());
            out.write(filler.data(), static_cast<std::streamsize>(count));
            gap -= count;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        next = address + bytes.size() / unitBytes;
    }
    out.close();
    if (!out)
    {
        std::cerr << "Unable to write " << path << std::endl;
        return false;
    }
    return true;
}

int driverFailure(const char* program, const std::string& message)
{
    std::cerr << program << ": " << message << std::endl;
    return 1;
}
