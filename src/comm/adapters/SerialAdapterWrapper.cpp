/*
 * Binds four functions of a plug-in library to member pointers that callers can invoke without a
 * null check. Once load() or unload() returns, the pointers are a complete set, either the
 * plug-in's four or the four defaults. Binding happens straight into the members, so load() must
 * put the defaults back over a partial result.
 */
#include "comm/adapters/SerialAdapterWrapper.h"

#include "comm/adapters/AdapterLoadMessages.h"
#include "comm/adapters/NullSerialAdapter.h"
#include "image/Logging.h"

SerialAdapterWrapper::SerialAdapterWrapper(std::string dllName) : mDllName(std::move(dllName))
{
    setDefaultPointers();
}

SerialAdapterWrapper::~SerialAdapterWrapper()
{
    Logging() << "~SerialAdapterWrapper()";
}

bool SerialAdapterWrapper::load()
{
    if (!mDll.open(mDllName))
    {
        // An empty name has no file behind it, so the message gives that reason instead of the
        // loader's error text.
        reportAdapterLoadFailure(mDllName, mDllName.empty() ? kNoPluginForAdapterType : mDll.errorText());
        setDefaultPointers();
        return false;
    }

    mCreateSerialAdapterInstance = mDll.function<CreateSerialAdapterInstance>("createSerialAdapterInstance");
    mGetFirstChannelName = mDll.function<GetChannelName>("getFirstChannelName");
    mGetNextChannelName = mDll.function<GetChannelName>("getNextChannelName");
    mSetLogger = mDll.function<SetLogger>("setLogger");
    // One missing export refuses the plug-in: with three found and "setLogger" null, the three are
    // overwritten by defaults too.
    if (allPointersAreNonNull())
    {
        Logging() << "Loaded adapter DLL: " << mDllName;
        return true;
    }

    // The file stays open: closing it is never needed for correctness and its constructors have run.
    reportAdapterMissingExports(mDllName);
    setDefaultPointers();
    return false;
}

void SerialAdapterWrapper::unload()
{
    if (!mDll.isOpen())
        return;
    mDll.close();
    // The bound addresses point into the closed library, so they must not stay callable.
    setDefaultPointers();
    Logging() << "SerialAdapterWrapper Handle unloaded.";
}

void SerialAdapterWrapper::setDefaultPointers()
{
    mCreateSerialAdapterInstance = &defaultCreateSerialAdapterInstance;
    mGetFirstChannelName = &defaultGetFirstChannelName;
    mGetNextChannelName = &defaultGetNextChannelName;
    mSetLogger = &defaultSetLogger;
}

bool SerialAdapterWrapper::allPointersAreNonNull() const
{
    return mCreateSerialAdapterInstance && mGetFirstChannelName && mGetNextChannelName && mSetLogger;
}

SerialAdapter* SerialAdapterWrapper::defaultCreateSerialAdapterInstance(std::string)
{
    // Each call allocates a new object, which the caller must release.
    return new NullSerialAdapter();
}

bool SerialAdapterWrapper::defaultGetFirstChannelName(std::string&)
{
    return false;
}

bool SerialAdapterWrapper::defaultGetNextChannelName(std::string&)
{
    return false;
}

void SerialAdapterWrapper::defaultSetLogger(LogSink) {}
