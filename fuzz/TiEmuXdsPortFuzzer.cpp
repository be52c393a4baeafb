// "xds:" port texts, which a remote caller of the server can choose: the probe description split and
// handed on, the board file written for it and removed with the adapter. No driver is found, so every
// connect ends after the board file; none may stay behind in the temporary directory.
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace {

// A directory of this run's own, made TMPDIR so that anything left behind shows; removed at exit (a plain
// array, which no destructor ends before that).
char gDirectory[] = "/tmp/fuzz-ti-emu-XXXXXX";

const char* temporaryDirectory()
{
    static const bool made = [] {
        if (!::mkdtemp(gDirectory))
            abort();
        setenv("TMPDIR", gDirectory, 1);
        TiEmuAdapter::setStaticParameter("drivers_dir", std::string(gDirectory) + "/no-drivers");
        std::atexit([] { ::rmdir(gDirectory); });
        return true;
    }();
    return made ? gDirectory : nullptr;
}

bool isEmpty(const std::string& directory)
{
    DIR* listing = ::opendir(directory.c_str());
    if (!listing)
        return false;
    int entries = 0;
    while (const dirent* entry = ::readdir(listing))
        entries += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    ::closedir(listing);
    return entries == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string directory = temporaryDirectory();
    auto* adapter = new TiEmuAdapter("xds:" + std::string(reinterpret_cast<const char*>(data), size));
    // Nothing can connect without drivers.
    if (adapter->connect(size % 2 == 1))
        abort();
    std::string error;
    adapter->getErrorDescription(0, error, nullptr);
    if (error.empty() || adapter->getState() != 0)
        abort();
    adapter->destroy();
    if (!isEmpty(directory))
        abort();
    return 0;
}
