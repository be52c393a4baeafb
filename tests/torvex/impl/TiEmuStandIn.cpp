// Test-only stand-in for the TI emulator plug-in, staged as plugins/libKxTiEmu.so: it takes the static
// parameters the engine sends (recording them), keeps the status callback, lets a test fire it, and offers
// the channel names a test asks for.
#include "emu/NullEmuAdapter.h"
#include "image/LoggingProvider.h"
#include "utils/Export.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::mutex mutex;
std::string parameters;
void (*statusCallback)(const char*, int, void*) = nullptr;
void* statusContext = nullptr;

} // namespace

TVX_EXPORT EmuAdapter* createEmuAdapterInstance(std::string)
{
    return new NullEmuAdapter();
}

TVX_EXPORT bool setStaticParameter(std::string name, std::string value)
{
    std::lock_guard<std::mutex> lock(mutex);
    parameters += name + "=" + value + "\n";
    return name == "root_dir" || name == "xds110-auto-update" || name == "config_dir";
}

// The channel names offered are those of TVX_STANDIN_CHANNELS, separated by commas (none when unset).
namespace {
std::vector<std::string> channels;
std::size_t nextChannel = 0;
} // namespace

TVX_EXPORT bool getNextChannelName(std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (nextChannel >= channels.size())
        return false;
    name = channels[nextChannel++];
    return true;
}

TVX_EXPORT bool getFirstChannelName(std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        channels.clear();
        nextChannel = 0;
        std::istringstream list(std::getenv("TVX_STANDIN_CHANNELS") ? std::getenv("TVX_STANDIN_CHANNELS") : "");
        std::string channel;
        while (std::getline(list, channel, ','))
            if (!channel.empty())
                channels.push_back(channel);
    }
    return getNextChannelName(name);
}

TVX_EXPORT void setLogger(LogSink) {}

TVX_EXPORT bool registerStatusCallback(void (*callback)(const char*, int, void*), void* context)
{
    std::lock_guard<std::mutex> lock(mutex);
    statusCallback = callback;
    statusContext = context;
    return true;
}

// Every static parameter received so far, one "name=value" line each.
TVX_EXPORT const char* standInParameters()
{
    static std::string copy;
    std::lock_guard<std::mutex> lock(mutex);
    copy = parameters;
    return copy.c_str();
}

// Reports a status as the probe driver would; false when no callback is registered.
TVX_EXPORT bool standInFireStatus(const char* text, int flag)
{
    void (*callback)(const char*, int, void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = statusCallback;
        context = statusContext;
    }
    if (!callback)
        return false;
    callback(text, flag, context);
    return true;
}
