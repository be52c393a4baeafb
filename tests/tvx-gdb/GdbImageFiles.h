#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

class ProgData;

// Image files for the GDB client's loading tests, made at test time in a temporary directory removed with
// the object (tests/data/tvx-gdb/README.md lists the commands).
namespace gdb_image_files
{

class ImageDirectory
{
public:
    ImageDirectory();
    ~ImageDirectory();
    ImageDirectory(const ImageDirectory&) = delete;
    ImageDirectory& operator=(const ImageDirectory&) = delete;

    boost::filesystem::path path(const std::string& name) const { return mDirectory / name; }

    // 100 random bytes at `start` made by srec_cat as Intel hex, turned into an ELF executable by objcopy and
    // ld with the entry point start + 4; with `wordUnits` its machine is patched to 141 (C28x), whose
    // addresses count 2-byte units. `bytes` gets the segment's bytes (objcopy -O binary).
    boost::filesystem::path randomSegmentElf(const std::string& name, std::uint32_t start, bool wordUnits,
                                             std::vector<std::uint8_t>& bytes) const;
    // The image written by the image model's ELF writer.
    boost::filesystem::path writtenElf(const std::string& name, ProgData& image) const;

private:
    void run(const std::string& command) const;
    boost::filesystem::path mDirectory;
};

} // namespace gdb_image_files
