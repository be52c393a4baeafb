#pragma once

#include "emu/EmuAdapterWrapper.h"
#include "emu/EmuPort.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

class EmuScript;

// The process-wide entry to the emulator adapter plug-ins: maps a type to its file ("libKx" + module name +
// ".so"), opens and binds it on first use and keeps it for the rest of the process, and makes adapters.
// A plug-in that fails to load is tried again (and reported again) at the next request. Adapters are
// released through the plug-in that made them. No lock: used from one thread at a time.
class EmuAdapterFactory
{
public:
    enum EmuAdapterType : int
    {
        TemplateEmu = 0,
        TiEmu = 1,
        SeggerEmu = 2,
        SimEmu = 3,
    };

    static EmuAdapterFactory* instance();

    // True when the type's plug-in is (or can now be) opened and bound.
    static bool isSupported(EmuAdapterType type);
    // The plug-in's setStaticParameter; false when it cannot be bound.
    static bool setParameter(EmuAdapterType type, std::string name, std::string value);
    // False when the plug-in cannot be bound or does not take a status callback.
    static bool registerStatusCallback(EmuAdapterType type, EmuAdapterWrapper::StatusCallback callback, void* context);
    static bool getFirstChannelName(EmuAdapterType type, std::string& name);
    static bool getNextChannelName(EmuAdapterType type, std::string& name);
    // A new, unconnected adapter for the channel; a NullEmuAdapter when the plug-in cannot be bound. Never empty.
    static boost::shared_ptr<EmuAdapter> getInstance(EmuAdapterType type, std::string channel);
    // The same, wrapped with the target script when one is given (the script's probe functions then act on
    // the plug-in's adapter directly).
    static boost::shared_ptr<EmuAdapter> getInstance(
        EmuAdapterType type, std::string channel, boost::shared_ptr<EmuScript> script);
    // The deleter of every plug-in adapter handed out: calls its destroy().
    static void destroyEmuAdapterInstance(EmuAdapter* adapter);

    bool thisSetParameter(EmuAdapterType type, std::string name, std::string value);
    bool thisRegisterStatusCallback(EmuAdapterType type, EmuAdapterWrapper::StatusCallback callback, void* context);
    bool thisGetFirstChannelName(EmuAdapterType type, std::string& name);
    bool thisGetNextChannelName(EmuAdapterType type, std::string& name);
    boost::shared_ptr<EmuAdapter> thisGetInstance(EmuAdapterType type, std::string channel);

    // The bound wrapper of the type, loading it first; empty when it cannot be bound.
    boost::shared_ptr<EmuAdapterWrapper> getWrapper(EmuAdapterType type);

    // "libKx" + module name + ".so", or "" for a type outside the table.
    static std::string fileName(EmuAdapterType type);

private:
    EmuAdapterFactory() = default;

    std::map<int, boost::shared_ptr<EmuAdapterWrapper>> wrappers;
};
