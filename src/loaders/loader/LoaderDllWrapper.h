#pragma once

#include "loaders/loader/Loader.h"
#include "utils/PluginLibrary.h"

#include <cstdint>
#include <string>

// One opened loader plug-in library with its create and setLogger exports bound. The library is never
// closed: loaders and events it made may still be alive, and their code must stay mapped.
class LoaderDllWrapper
{
public:
    LoaderDllWrapper() = default;
    LoaderDllWrapper(const LoaderDllWrapper&) = delete;
    LoaderDllWrapper& operator=(const LoaderDllWrapper&) = delete;
    virtual ~LoaderDllWrapper();

    // 0 when opened and bound; -1 when the file cannot be opened, -2 when an export is missing (the
    // library then stays open). Failures are reported on standard output with the dynamic loader's text.
    std::int32_t load(const std::string& fileName);

    LoaderCreateFunction create() const { return mCreate; }
    LoaderSetLoggerFunction setLogger() const { return mSetLogger; }

private:
    PluginLibrary mLibrary;
    LoaderCreateFunction mCreate = nullptr;
    LoaderSetLoggerFunction mSetLogger = nullptr;
};
