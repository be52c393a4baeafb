/*
 * Binds both exports of a plug-in library or neither, telling the two kinds of failure apart by
 * return code.
 */
#include "loaders/loader/LoaderDllWrapper.h"

#include <cstdio>

LoaderDllWrapper::~LoaderDllWrapper() = default;

std::int32_t LoaderDllWrapper::load(const std::string& fileName)
{
    if (!mLibrary.open(fileName))
    {
        std::printf("LoadLibrary failed with error: %s \n", mLibrary.errorText().c_str());
        std::fflush(stdout);
        return -1;
    }

    std::string error;
    mCreate = mLibrary.function<LoaderCreateFunction>("create", error);
    if (mCreate)
        mSetLogger = mLibrary.function<LoaderSetLoggerFunction>("setLogger", error);
    if (!mCreate || !mSetLogger)
    {
        // create may have been found when setLogger was not; both are cleared so that no
        // half-bound pair remains.
        mCreate = nullptr;
        mSetLogger = nullptr;
        std::printf("Unable to obtain LOADER function handles. Error: %s \n", error.c_str());
        std::fflush(stdout);
        return -2;
    }
    return 0;
}
