#pragma once

#include "emu/EmuPort.h"
#include "image/LoggingProvider.h"
#include "utils/PluginLibrary.h"

#include <string>

// One emulator adapter plug-in file with its bound entry points. Every entry always points somewhere:
// until load() succeeds (and after a failed load or unload) at the do-nothing defaults below.
class EmuAdapterWrapper
{
public:
    using StatusCallback = void (*)(const char* text, int value, void* context);

    using CreateEmuAdapterInstance = EmuAdapter* (*)(std::string channel);
    using SetStaticParameter = bool (*)(std::string name, std::string value);
    using GetChannelName = bool (*)(std::string& name);
    using SetLogger = void (*)(LogSink sink);
    using RegisterStatusCallback = bool (*)(StatusCallback callback, void* context);

    explicit EmuAdapterWrapper(std::string fileName);
    // Leaves the library loaded: adapters it made may still be alive.
    virtual ~EmuAdapterWrapper();

    // Opens the file by its plug-in name and binds the entry points; "registerStatusCallback" is optional.
    // False, with a line on standard output and the defaults restored, when it cannot.
    bool load();
    void unload();
    void setDefaultPointers();
    // The five required entries (all but registerStatusCallback) are set.
    bool allPointersAreNonNull() const;

    const std::string& fileName() const { return mFileName; }

    static EmuAdapter* defaultCreateEmuAdapterInstance(std::string channel);
    static bool defaultSetParameter(std::string name, std::string value);
    static bool defaultGetFirstChannelName(std::string& name);
    static bool defaultGetNextChannelName(std::string& name);
    static void defaultSetLogger(LogSink sink);
    static bool defaultRegisterStatusCallback(StatusCallback callback, void* context);

    CreateEmuAdapterInstance mCreateEmuAdapterInstance;
    SetStaticParameter mSetStaticParameter;
    GetChannelName mGetFirstChannelName;
    GetChannelName mGetNextChannelName;
    SetLogger mSetLogger;
    RegisterStatusCallback mRegisterStatusCallback;

private:
    PluginLibrary mLibrary;
    std::string mFileName;
};
