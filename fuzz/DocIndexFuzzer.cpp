// The documentation index over a corpus the input makes: the parts of the input, split at NUL bytes, are
// index.json, structured.json and the body of section "1". Loading never throws; the index then answers a
// search, a lookup and a listing for each of its section ids.
#include "FuzzScratchFolder.h"

#include "torvex/agent/DocIndex.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A corpus folder with its sections subfolder, made on the first input.
const FuzzScratchFolder& corpus()
{
    static const FuzzScratchFolder folder("doc-index");
    static const bool made = boost::filesystem::create_directories(folder.path / "sections");
    (void)made;
    return folder;
}

void writeFile(const boost::filesystem::path& path, const std::string& content)
{
    std::ofstream file(path.string(), std::ios::binary | std::ios::trunc);
    file << content;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = std::min(input.find('\0'), input.size());
    const std::size_t second = std::min(input.find('\0', first + 1), input.size());
    writeFile(corpus().path / "index.json", input.substr(0, first));
    writeFile(corpus().path / "structured.json", first < input.size() ? input.substr(first + 1, second - first - 1) : "");
    writeFile(corpus().path / "sections" / "1.md", second < input.size() ? input.substr(second + 1) : "");

    const agent::DocIndex index(corpus().path.string());
    if (index.loaded() != index.loadError().empty())
        abort();
    for (const agent::DocSection& section : index.sections())
    {
        const rapidjson::Document hits = index.search(section.title + " " + section.id, 3);
        if (!hits.IsArray() || hits.Size() > 3)
            abort();
        rapidjson::Document full;
        if (!index.getSection(section.id, full) || !full.IsObject())
            abort();
        if (index.listSections(section.id).Size() == 0)
            abort();
    }
    return 0;
}
