// Older package payloads ("raz-data" documents, `LegacyRazReader::load`): the chip and target scripts the
// reader generates run in a sandbox that turns any reach for `os`, `io` or `load` into a fault. A failed
// load must name its error and leave no image.
#include "LuaSandbox.h"

#include "core/LegacyRazReader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The module and the sandbox run before the reader hands in the generated scripts.
std::unique_ptr<TargetConfReader> sandboxed(const boost::filesystem::path&, std::string&)
{
    return fuzzlua::sandboxedReader();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32768)
        return 0;
    LegacyRazReader reader(sandboxed);
    if (!reader.load(std::string(reinterpret_cast<const char*>(data), size), "/nonexistent"))
    {
        if (reader.getLastError().find(fuzzlua::kSandboxMarker) != std::string::npos)
        {
            fprintf(stderr, "%s\n", reader.getLastError().c_str());
            abort();
        }
        if (reader.getLastError().empty() || reader.getData() != nullptr)
            abort();
        if (std::getenv("TVX_FUZZ_VERBOSE") != nullptr)
            fprintf(stderr, "refused: %s\n", reader.getLastError().c_str());
        return 0;
    }
    const ProgData* image = reader.getData();
    if (image == nullptr || image->mNotes.empty())
        abort();
    int stages = 0;
    for (const ProgData* stage = image; stage != nullptr; stage = stage->mLoader.get())
        if (++stages > 3)
            abort();
    return 0;
}
