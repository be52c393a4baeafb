#pragma once

#include "target_access/TargetAccess.h"
#include "utils/PluginLibrary.h"

#include <string>

// One opened target-access plug-in library with its create export bound. The library is never closed:
// instances it made may still be alive.
class TargetAccessDllWrapper
{
public:
    TargetAccessDllWrapper() = default;
    TargetAccessDllWrapper(const TargetAccessDllWrapper&) = delete;
    TargetAccessDllWrapper& operator=(const TargetAccessDllWrapper&) = delete;

    // False when the file cannot be opened or lacks create; the reason is printed on standard output.
    bool load(const std::string& fileName);
    TargetAccessCreateFunction create() const { return mCreate; }

private:
    PluginLibrary mLibrary;
    TargetAccessCreateFunction mCreate = nullptr;
};
