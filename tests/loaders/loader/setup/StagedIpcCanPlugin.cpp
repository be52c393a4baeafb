// A stand-in shared-memory CAN plug-in (libKxIpcCan) on the in-process CAN bus: it records how the job
// set-up configures it. A channel holding "nofd" refuses "bit_timing" without an error code, one holding
// "nobaud" every bit rate, one holding "unopenable" its open; for one holding "unmade" the plug-in makes no
// adapter and hands out the failed one, as a plug-in whose settings file is rejected does.
#include "comm/support/InProcessCanBus.h"
#include "image/LogSinkForwarding.h"
#include "kxcan/can/plugin/FailedCanAdapter.h"
#include "utils/Export.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kUnmadeReason =
    "Unable to create the CAN adapter: Unable to read the settings file /opt/tvx/plugins/libKxIpcCan.ini: the "
    "options configuration file contains an invalid line '[broken'";

std::mutex gMutex;
InProcessCanBus gBus;
std::vector<std::string> gRecord;

void record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRecord.push_back(line);
}

class StagedIpcCan : public InProcessCanEndpoint
{
public:
    StagedIpcCan(std::shared_ptr<InProcessCanBus::State> bus, std::string channel)
        : InProcessCanEndpoint(std::move(bus), InProcessCanBus::EndpointOptions{"StagedIpcCan", true}),
          mChannel(std::move(channel))
    {
    }

    bool setParameter(std::string name, std::string value) override
    {
        record("param " + name + "=" + value);
        if (name == "bit_timing" && mChannel.find("nofd") != std::string::npos)
            return false;
        return InProcessCanEndpoint::setParameter(name, value);
    }
    bool setBaudRate(unsigned int bitsPerSecond) override
    {
        record("baud " + std::to_string(bitsPerSecond));
        if (mChannel.find("nobaud") != std::string::npos)
            return false;
        return InProcessCanEndpoint::setBaudRate(bitsPerSecond);
    }
    bool setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended) override
    {
        record("filter " + std::to_string(filter) + "," + std::to_string(code) + "," + std::to_string(mask) + "," +
               (extended ? "ext" : "std"));
        return true;
    }
    bool open() override
    {
        record("open");
        if (mChannel.find("unopenable") != std::string::npos)
        {
            mOpenFailed = true;
            return false;
        }
        return InProcessCanEndpoint::open();
    }
    int getErrorCode() override { return mOpenFailed ? 5 : InProcessCanEndpoint::getErrorCode(); }
    void getErrorDescription(int code, std::string& text, int* output) override
    {
        if (mOpenFailed)
        {
            text = "The CAN channel cannot be opened.";
            if (output)
                *output = 0;
            return;
        }
        InProcessCanEndpoint::getErrorDescription(code, text, output);
    }

private:
    std::string mChannel;
    bool mOpenFailed = false;
};

} // namespace

TVX_EXPORT CanAdapter* createCanAdapterInstance(std::string channel)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gRecord.clear();
        gRecord.push_back("channel " + channel);
    }
    if (channel.find("unmade") != std::string::npos)
        return new FailedCanAdapter(kUnmadeReason);
    // The engine releases the endpoint through destroy().
    return new StagedIpcCan(gBus.state(), channel);
}

TVX_EXPORT bool getFirstChannelName(std::string&)
{
    return false;
}

TVX_EXPORT bool getNextChannelName(std::string&)
{
    return false;
}

TVX_EXPORT void setLogger(LogSink sink)
{
    installLogSink(std::move(sink));
}

// What the set-up did to the adapter made last, in order.
TVX_EXPORT std::vector<std::string> testIpcCanRecord()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gRecord;
}
