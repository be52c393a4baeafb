/*
 * Binds the plug-in's functions as a set: either all come from the file or all are the built-in
 * fallbacks. load() looks them up into locals first and stores them only when the set is complete,
 * so a partly matching file never leaves a mixture. unload() puts the fallbacks back.
 */
#include "comm/adapters/CanAdapterWrapper.h"

#include "comm/adapters/AdapterLoadMessages.h"
#include "comm/adapters/NullCanAdapter.h"

CanAdapterWrapper::CanAdapterWrapper(std::string dllName) : mDllName(std::move(dllName))
{
    bindFallbacks();
}

bool CanAdapterWrapper::load()
{
    if (!mDll.open(mDllName))
    {
        // An empty name means the type has no plug-in file at all, so a fixed text replaces the
        // loader's error.
        reportAdapterLoadFailure(mDllName, mDllName.empty() ? kNoPluginForAdapterType : mDll.errorText());
        bindFallbacks();
        return false;
    }

    const auto create = mDll.function<CreateCanAdapterInstance>("createCanAdapterInstance");
    const auto first = mDll.function<GetChannelName>("getFirstChannelName");
    const auto next = mDll.function<GetChannelName>("getNextChannelName");
    const auto setLogger = mDll.function<SetLogger>("setLogger");
    if (!create || !first || !next || !setLogger)
    {
        // The file stays open; the type behaves as unsupported.
        reportAdapterMissingExports(mDllName);
        bindFallbacks();
        return false;
    }
    mCreateCanAdapterInstance = create;
    mGetFirstChannelName = first;
    mGetNextChannelName = next;
    mSetLogger = setLogger;
    return true;
}

void CanAdapterWrapper::unload()
{
    // Adapters made by this plug-in must be gone before this, because their code, destroy()
    // included, lives in the file being closed.
    mDll.close();
    bindFallbacks();
}

void CanAdapterWrapper::bindFallbacks()
{
    mCreateCanAdapterInstance = &fallbackCreateCanAdapterInstance;
    mGetFirstChannelName = &fallbackGetChannelName;
    mGetNextChannelName = &fallbackGetChannelName;
    mSetLogger = &fallbackSetLogger;
}

CanAdapter* CanAdapterWrapper::fallbackCreateCanAdapterInstance(std::string)
{
    return new NullCanAdapter();
}

int CanAdapterWrapper::fallbackGetChannelName(std::string&)
{
    return 0;
}

void CanAdapterWrapper::fallbackSetLogger(LogSink) {}
