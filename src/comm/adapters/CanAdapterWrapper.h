#pragma once

#include "comm/adapters/CanAdapter.h"
#include "image/LoggingProvider.h"
#include "utils/PluginLibrary.h"

#include <string>

// One CAN adapter plug-in file with its four bound entry points. Until load() succeeds, and for good when
// it fails, the entry points are fallbacks (create gives a NullCanAdapter).
class CanAdapterWrapper
{
public:
    using CreateCanAdapterInstance = CanAdapter* (*)(std::string channel);
    using GetChannelName = int (*)(std::string& name);
    using SetLogger = void (*)(LogSink sink);

    explicit CanAdapterWrapper(std::string dllName);
    // The plug-in stays loaded: adapters it made may still be alive.
    virtual ~CanAdapterWrapper() = default;

    // Opens the file and binds "createCanAdapterInstance", "getFirstChannelName", "getNextChannelName" and
    // "setLogger"; false (messages on standard output, fallbacks kept) when it cannot.
    bool load();
    void unload();

    static CanAdapter* fallbackCreateCanAdapterInstance(std::string channel);
    static int fallbackGetChannelName(std::string& name);
    static void fallbackSetLogger(LogSink sink);

    CreateCanAdapterInstance mCreateCanAdapterInstance;
    GetChannelName mGetFirstChannelName;
    GetChannelName mGetNextChannelName;
    SetLogger mSetLogger;

private:
    void bindFallbacks();

    PluginLibrary mDll;
    std::string mDllName;
};
