#pragma once

#include "emu/EmuAdapterWrapper.h"
#include "emu/EmuPort.h"
#include "image/LoggingProvider.h"
#include "utils/Export.h"

#include <exception>
#include <string>
#include <type_traits>

// What every emulator adapter plug-in exports, written once in its factory source file:
//   TVX_EMU_PLUGIN(SimEmuAdapter)
// The adapter class offers a constructor from the channel text and the static functions
// setStaticParameter (name, value), getFirstChannelName (out name) and getNextChannelName (out name).
// No export lets an exception out: a failed creation yields a FailedEmuAdapter whose connect reports why,
// and the other entries answer false. The plug-in is built with tvx_emu_plugin (the log sink of
// tvx_logging_forward compiled in); a plug-in with further exports (registerStatusCallback) writes them
// beside the macro and names them in tvx_emu_plugin's EXPORTS.
namespace emu_plugin {

// An adapter that reports `reason` from connect and getErrorDescription; null when even it cannot be made
// (the host then stands in its own null adapter).
EmuAdapter* makeFailedAdapter(const std::string& reason) noexcept;

// The adapter that `make` returns, or a failed one carrying the exception's text.
template <typename Make>
EmuAdapter* createAdapter(Make&& make) noexcept
{
    try
    {
        return make();
    }
    catch (const std::exception& error)
    {
        return makeFailedAdapter(std::string("Unable to create the emulator adapter: ") + error.what());
    }
    catch (...)
    {
        return makeFailedAdapter("Unable to create the emulator adapter.");
    }
}

// The result of an export's body; false when it throws.
template <typename Body>
bool answer(Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (...)
    {
        return false;
    }
}

// Installs the host's sink for the plug-in's logging facade; an empty sink drops every later record.
void setLogger(LogSink sink) noexcept;

} // namespace emu_plugin

#define TVX_EMU_PLUGIN(AdapterClass)                                                                                  \
    TVX_EXPORT EmuAdapter* createEmuAdapterInstance(std::string channel)                                              \
    {                                                                                                                 \
        return emu_plugin::createAdapter([&]() -> EmuAdapter* { return new AdapterClass(std::move(channel)); });      \
    }                                                                                                                 \
    TVX_EXPORT bool setStaticParameter(std::string name, std::string value)                                           \
    {                                                                                                                 \
        return emu_plugin::answer([&] { return AdapterClass::setStaticParameter(name, value); });                     \
    }                                                                                                                 \
    TVX_EXPORT bool getFirstChannelName(std::string& name)                                                            \
    {                                                                                                                 \
        return emu_plugin::answer([&] { return AdapterClass::getFirstChannelName(name); });                           \
    }                                                                                                                 \
    TVX_EXPORT bool getNextChannelName(std::string& name)                                                             \
    {                                                                                                                 \
        return emu_plugin::answer([&] { return AdapterClass::getNextChannelName(name); });                            \
    }                                                                                                                 \
    TVX_EXPORT void setLogger(LogSink sink)                                                                           \
    {                                                                                                                 \
        emu_plugin::setLogger(std::move(sink));                                                                       \
    }                                                                                                                 \
    static_assert(std::is_same_v<decltype(&createEmuAdapterInstance),                                                 \
                                 EmuAdapterWrapper::CreateEmuAdapterInstance>);                                       \
    static_assert(std::is_same_v<decltype(&setStaticParameter), EmuAdapterWrapper::SetStaticParameter>);              \
    static_assert(std::is_same_v<decltype(&getFirstChannelName), EmuAdapterWrapper::GetChannelName>);                 \
    static_assert(std::is_same_v<decltype(&getNextChannelName), EmuAdapterWrapper::GetChannelName>);                  \
    static_assert(std::is_same_v<decltype(&setLogger), EmuAdapterWrapper::SetLogger>)
