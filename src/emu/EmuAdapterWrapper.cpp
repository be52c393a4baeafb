/*
 * Loads one adapter plug-in library and keeps a function pointer for each of its entry points. The
 * constructor binds built-in defaults, load() replaces them with the library's exports, and
 * unload() or a failed load() puts the defaults back, so a caller can call through the pointers
 * without testing them. A plug-in lacking a required export is treated as not loaded, even though
 * its file opened.
 */
#include "emu/EmuAdapterWrapper.h"

#include "emu/NullEmuAdapter.h"

#include <cstdio>
#include <iostream>

EmuAdapterWrapper::EmuAdapterWrapper(std::string fileName) : mFileName(std::move(fileName))
{
    // The pointer members have no initialisers of their own, so this call gives them their first
    // values.
    setDefaultPointers();
}

EmuAdapterWrapper::~EmuAdapterWrapper() = default;

bool EmuAdapterWrapper::load()
{
    // The empty name of a type without a plug-in is refused by the loader instead of opening the program
    // itself, whose exported names could otherwise bind as a plug-in; it reads as a file lacking the exports.
    if (!mLibrary.open(mFileName) && !mFileName.empty())
    {
        std::printf("Unable to load adapter DLL: %s \n", mLibrary.errorText().c_str());
        std::fflush(stdout);
        setDefaultPointers();
        return false;
    }

    if (mLibrary.isOpen())
    {
        mCreateEmuAdapterInstance = mLibrary.function<CreateEmuAdapterInstance>("createEmuAdapterInstance");
        mSetStaticParameter = mLibrary.function<SetStaticParameter>("setStaticParameter");
        mGetFirstChannelName = mLibrary.function<GetChannelName>("getFirstChannelName");
        mGetNextChannelName = mLibrary.function<GetChannelName>("getNextChannelName");
        mSetLogger = mLibrary.function<SetLogger>("setLogger");
        mRegisterStatusCallback = mLibrary.function<RegisterStatusCallback>("registerStatusCallback");
        if (allPointersAreNonNull())
        {
            // Only this entry may be absent; the default answers false, which tells the caller
            // that no callback was registered.
            if (!mRegisterStatusCallback)
                mRegisterStatusCallback = &defaultRegisterStatusCallback;
            return true;
        }
    }

    // The file stays open: its constructors have run, and closing it is never needed for correctness.
    std::cout << "Unable to obtain function pointers for adapter DLL: " << mFileName << std::endl;
    // The lookups above may have bound some entries and left others null; resetting all of them
    // avoids a mix of plug-in and missing functions.
    setDefaultPointers();
    return false;
}

void EmuAdapterWrapper::unload()
{
    if (!mLibrary.isOpen())
        return;
    mLibrary.close();
    // The old pointers lead into the library just closed, so they must be replaced before anyone
    // calls through them again.
    setDefaultPointers();
}

void EmuAdapterWrapper::setDefaultPointers()
{
    mCreateEmuAdapterInstance = &defaultCreateEmuAdapterInstance;
    mSetStaticParameter = &defaultSetParameter;
    mGetFirstChannelName = &defaultGetFirstChannelName;
    mGetNextChannelName = &defaultGetNextChannelName;
    mSetLogger = &defaultSetLogger;
    mRegisterStatusCallback = &defaultRegisterStatusCallback;
}

bool EmuAdapterWrapper::allPointersAreNonNull() const
{
    return mCreateEmuAdapterInstance && mSetStaticParameter && mGetFirstChannelName && mGetNextChannelName &&
           mSetLogger;
}

EmuAdapter* EmuAdapterWrapper::defaultCreateEmuAdapterInstance(std::string)
{
    return new NullEmuAdapter();
}

bool EmuAdapterWrapper::defaultSetParameter(std::string, std::string)
{
    return false;
}

bool EmuAdapterWrapper::defaultGetFirstChannelName(std::string&)
{
    return false;
}

bool EmuAdapterWrapper::defaultGetNextChannelName(std::string&)
{
    return false;
}

void EmuAdapterWrapper::defaultSetLogger(LogSink) {}

bool EmuAdapterWrapper::defaultRegisterStatusCallback(StatusCallback, void*)
{
    return false;
}
