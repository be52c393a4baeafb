/*
 * Opens a plug-in library and binds its create export, printing and flushing the reason when
 * either step fails.
 */
#include "loaders/loader/TargetAccessDllWrapper.h"

#include <cstdio>

bool TargetAccessDllWrapper::load(const std::string& fileName)
{
    if (!mLibrary.open(fileName))
    {
        std::printf("LoadLibrary failed with error: %s \n", mLibrary.errorText().c_str());
        std::fflush(stdout);
        return false;
    }
    std::string error;
    // The library must be open before its export can be looked up; `mCreate` stays null when it is
    // lacking.
    mCreate = mLibrary.function<TargetAccessCreateFunction>("create", error);
    if (!mCreate)
    {
        std::printf("Unable to obtain ACCESS function handles. Error: %s \n", error.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}
