#include "kxemu/emu/plugin/EmuPluginExports.h"

#include "image/LogSinkForwarding.h"
#include "kxemu/emu/plugin/FailedEmuAdapter.h"

#include <new>

namespace emu_plugin {

EmuAdapter* makeFailedAdapter(const std::string& reason) noexcept
{
    try
    {
        return new FailedEmuAdapter(reason);
    }
    catch (...)
    {
        return nullptr;
    }
}

void setLogger(LogSink sink) noexcept
{
    try
    {
        installLogSink(std::move(sink));
    }
    catch (...)
    {
        // Left with the sink it had: nothing of the host's can be reported here.
    }
}

} // namespace emu_plugin
