#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "image/LoggingProvider.h"
#include "utils/PluginLibrary.h"

#include <string>

// One serial adapter plug-in file with its four bound entry points. Until load() succeeds the entry points
// are do-nothing defaults (create gives a NullSerialAdapter).
class SerialAdapterWrapper
{
public:
    using CreateSerialAdapterInstance = SerialAdapter* (*)(std::string channelName);
    using GetChannelName = bool (*)(std::string& name);
    using SetLogger = void (*)(LogSink sink);

    explicit SerialAdapterWrapper(std::string dllName);
    // Writes its log line; the plug-in stays loaded, since adapters it made may still be alive.
    virtual ~SerialAdapterWrapper();

    // Opens the file and binds "createSerialAdapterInstance", "getFirstChannelName", "getNextChannelName"
    // and "setLogger"; false (messages on standard output, defaults kept) when it cannot.
    bool load();
    void unload();
    void setDefaultPointers();
    bool allPointersAreNonNull() const;

    static SerialAdapter* defaultCreateSerialAdapterInstance(std::string channelName);
    static bool defaultGetFirstChannelName(std::string& name);
    static bool defaultGetNextChannelName(std::string& name);
    static void defaultSetLogger(LogSink sink);

    CreateSerialAdapterInstance mCreateSerialAdapterInstance;
    GetChannelName mGetFirstChannelName;
    GetChannelName mGetNextChannelName;
    SetLogger mSetLogger;

private:
    PluginLibrary mDll;
    std::string mDllName;
};
