// The chip model's reader over hostile target descriptions and memory maps: whatever a server sends, the
// parse ends with a result, the flash is at most one run of blocks a region, the runs neither overlap nor
// pass the top of the address space, and the architecture stays one Lua string on its own line of the
// generated script.
#include "tvx-gdb/GdbChipDefReaderData.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void checkReader(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

// The input is the target description, a NUL byte, then the memory map.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string target = input.substr(0, split);
    const std::string map = split == std::string::npos ? std::string() : input.substr(split + 1);

    GdbChipDefReaderData reader;
    if (!reader.parse(target, map))
    {
        checkReader(!reader.errorString.empty());
        checkReader(reader.getChipDefScript().empty());
        return 0;
    }
    const auto& runs = reader.flashBlocks().runs();
    std::size_t regions = 0;
    for (std::size_t at = map.find("<memory"); at != std::string::npos; at = map.find("<memory", at + 1))
        ++regions;
    checkReader(runs.size() <= regions);
    std::uint64_t covered = 0;
    for (const auto& [start, run] : runs)
    {
        checkReader(start == run.start && start >= covered && run.count > 0 && run.blockSize > 0);
        covered = run.end();
        checkReader(covered <= std::uint64_t{1} << 32);
    }
    const std::string script = reader.getChipDefScript();
    const std::string head = "  chip:setArchitecture(\"";
    const std::string tail = "\", 1, true)";
    const std::string wordTail = "\", 2, true)";
    const std::size_t lineEnd = script.find('\n');
    checkReader(script.compare(0, head.size(), head) == 0);
    checkReader(lineEnd != std::string::npos && lineEnd >= head.size() + tail.size());
    checkReader(script.compare(lineEnd - tail.size(), tail.size(), tail) == 0 ||
                script.compare(lineEnd - wordTail.size(), wordTail.size(), wordTail) == 0);
    // An architecture, a sector a run and the two flash lines: one line each.
    std::size_t lines = 0;
    for (const char each : script)
        lines += each == '\n';
    checkReader(lines == 3 + runs.size());
    return 0;
}
