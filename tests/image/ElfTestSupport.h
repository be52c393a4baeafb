#pragma once

#include "image/ElfData.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace elftest
{
using Bytes = std::vector<uint8_t>;

// Runs a shell command; its standard output, and its exit status in `status`.
std::string runCommand(const std::string& command, int* status = nullptr);

// The fixtures of tests/data/elf, assembled and linked by binutils once per test process into a fresh
// temporary directory that is removed at exit.
class Fixtures
{
public:
    static const Fixtures& get();
    ~Fixtures();
    boost::filesystem::path path(const std::string& name) const { return mDirectory / name; }
    Bytes bytes(const std::string& name) const;
    // `objcopy -O binary -j <section>` of a fixture.
    Bytes sectionBytes(const std::string& name, const std::string& section) const;
    // A file in the fixture directory for a test's own use.
    boost::filesystem::path scratch(const std::string& name) const { return mDirectory / ("scratch-" + name); }

private:
    Fixtures();
    void run(const std::string& command) const;
    boost::filesystem::path mDirectory;
};

Bytes readBytes(const boost::filesystem::path& path);
void writeBytes(const boost::filesystem::path& path, const Bytes& bytes);

uint32_t getLe32(const Bytes& bytes, size_t offset);
void putLe16(Bytes& bytes, size_t offset, uint16_t value);
void putLe32(Bytes& bytes, size_t offset, uint32_t value);
// File offset of program header `index` and of the section header named `name` (read from the file).
size_t programHeaderOffset(const Bytes& file, size_t index);
size_t sectionHeaderOffset(const Bytes& file, const std::string& name);

// Loads the bytes from an in-memory stream.
bool loadBytes(ElfData& elf, const Bytes& file, bool raw);
// Saves to an in-memory stream; empty on failure.
Bytes saveBytes(ElfData& elf, bool raw, bool* ok = nullptr);

// The largest single operator-new request since the last reset (this test program replaces operator new).
void resetLargestAllocation();
size_t largestAllocation();
// The most bytes held through operator new at once since the reset, beyond what was held at the reset.
void resetPeakLiveBytes();
size_t peakLiveBytesSinceReset();
} // namespace elftest
