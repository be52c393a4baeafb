// A test serial plug-in: whatever is sent comes back as received. Counters let the tests see how the host
// drives it. Built without getNextChannelName (WITHOUT_NEXT_CHANNEL_NAME) it stands for an incomplete one.
#include "comm/adapters/SerialAdapter.h"
#include "image/LogSinkForwarding.h"
#include "image/Logging.h"
#include "utils/Export.h"

#include <algorithm>

namespace {

int gSetLoggerCalls = 0;
int gDestroyCalls = 0;
// Position in kChannels of the next name to list, shared by everyone who lists channels.
int gNextChannel = 0;
const char* const kChannels[] = {"echo-a", "echo-b"};

class EchoSerialAdapter : public SerialAdapter
{
public:
    explicit EchoSerialAdapter(std::string channel) : mChannel(std::move(channel)) {}

    // Appends to the buffer and never clears it, taking at most count characters from the front.
    // With "abc" pending, a count of 2 and a buffer holding ">", the buffer becomes ">ab" and "c"
    // stays pending. It does not wait: a closed adapter or nothing pending gives false at once.
    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int) override
    {
        if (!mOpen || mPending.empty())
            return false;
        const auto taken = std::min<std::size_t>(count, mPending.size());
        buffer.insert(buffer.end(), mPending.begin(), mPending.begin() + std::ptrdiff_t(taken));
        mPending.erase(mPending.begin(), mPending.begin() + std::ptrdiff_t(taken));
        return true;
    }
    bool send(const std::vector<char>& data) override
    {
        if (!mOpen)
            return false;
        // Adds behind what is still unread, so several sends read back as one stream.
        mPending.insert(mPending.end(), data.begin(), data.end());
        return true;
    }
    // Sent data is not recorded, so there is never any to return.
    bool getSent(std::vector<char>&, unsigned short, unsigned int) override { return false; }
    unsigned int numReceivedCharsAvailable() const override { return unsigned(mPending.size()); }
    int getErrorCode() override { return 0; }
    void getErrorDescription(int, std::string& text, int* extra) override
    {
        text = "echo";
        *extra = 0;
    }
    std::string getName() override { return mChannel; }
    SerialAdapterType getType() override { return EchoSerial; }
    bool setParameter(std::string, std::string) override { return true; }
    bool setBaudRate(unsigned int) override { return true; }
    bool setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity) override { return true; }
    bool open() override { return mOpen = true; }
    // Pending characters are kept, and can be read once the adapter is opened again.
    void close() override { mOpen = false; }
    int getState() override { return mOpen ? 1 : 0; }
    void destroy() override
    {
        ++gDestroyCalls;
        // Frees the object itself, so the host must not use the adapter after this call.
        delete this;
    }

private:
    std::string mChannel;
    std::vector<char> mPending;
    bool mOpen = false;
};

} // namespace

TVX_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName)
{
    return new EchoSerialAdapter(std::move(channelName));
}

TVX_EXPORT bool getFirstChannelName(std::string& name)
{
    // Each first call starts the list over, which leaves the position at 1 for the next call.
    gNextChannel = 0;
    name = kChannels[gNextChannel++];
    return true;
}

#ifndef WITHOUT_NEXT_CHANNEL_NAME
TVX_EXPORT bool getNextChannelName(std::string& name)
{
    // The 2 is the number of entries in kChannels and must change with it. At the end the name is
    // left as it was.
    if (gNextChannel >= 2)
        return false;
    name = kChannels[gNextChannel++];
    return true;
}
#endif

TVX_EXPORT void setLogger(LogSink sink)
{
    ++gSetLoggerCalls;
    // Installed before the log line below, so that the line is written with the sink in place.
    installLogSink(std::move(sink));
    Logging() << "echo serial plug-in has a log sink";
}

TVX_EXPORT int getVersion()
{
    return 1;
}

TVX_EXPORT int testSetLoggerCalls()
{
    return gSetLoggerCalls;
}

TVX_EXPORT int testDestroyCalls()
{
    return gDestroyCalls;
}
