// A test CAN plug-in: a sent frame comes back as sent and as received. Counters let the tests see how the
// host drives it. Built without setLogger (WITHOUT_SET_LOGGER) it stands for an incomplete one.
#include "comm/adapters/CanAdapter.h"
#include "image/LogSinkForwarding.h"
#include "utils/Export.h"

#include <deque>

namespace {

// Globals of the shared object, so they add up over all adapters it makes. The host reads them
// through the two test functions at the end.
int gSetLoggerCalls = 0;
int gDestroyCalls = 0;

class EchoCanAdapter : public CanAdapter
{
public:
    // A new adapter starts closed and refuses frames until open() is called.
    explicit EchoCanAdapter(std::string channel) : mChannel(std::move(channel)) {}

    bool sendMessage(boost::shared_ptr<CanMessage> message, unsigned int) override
    {
        if (!mOpen || !message)
            return false;
        // Both queues share the caller's frame object, so a later change to it shows in both.
        mSent.push_back(message);
        mReceived.push_back(message);
        return true;
    }
    int numReceivedMessagesAvailable() override { return int(mReceived.size()); }
    bool getReceivedMessage(boost::shared_ptr<CanMessage>& message, unsigned int) override
    {
        return take(mReceived, message);
    }
    int numSentMessagesAvailable() override { return int(mSent.size()); }
    bool getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int) override { return take(mSent, message); }
    int getErrorCode() override { return 0; }
    void getErrorDescription(int, std::string& text, int* output) override
    {
        text = "echo";
        *output = 0;
    }
    void getErrorCounters(int* transmitErrors, int* receiveErrors) override
    {
        *transmitErrors = 0;
        *receiveErrors = 0;
    }
    std::string getName() override { return "EchoCan:" + mChannel; }
    bool setParameter(std::string, std::string) override { return true; }
    bool setBaudRate(unsigned int) override { return true; }
    int getNumberOfFilters() override { return 1; }
    bool setAcceptanceFilter(int, unsigned int, unsigned int, bool) override { return true; }
    // The assignment is intended: it opens the adapter and returns true.
    bool open() override { return mOpen = true; }
    bool goBusOn() override { return mOpen; }
    bool goBusOff() override { return mOpen; }
    // Queued frames survive closing and can still be taken, since take() does not look at mOpen.
    void close() override { mOpen = false; }
    int getState() override { return mOpen ? 1 : 0; }
    void destroy() override
    {
        // Counted before the delete, after which no member may be touched. The adapter must
        // therefore come from new, as createCanAdapterInstance makes it.
        ++gDestroyCalls;
        delete this;
    }

private:
    // Hands out the oldest frame first. On an empty queue it returns false at once and leaves the
    // caller's pointer alone; the wait times passed to the callers are ignored.
    static bool take(std::deque<boost::shared_ptr<CanMessage>>& queue, boost::shared_ptr<CanMessage>& message)
    {
        if (queue.empty())
            return false;
        message = queue.front();
        queue.pop_front();
        return true;
    }

    std::string mChannel;
    std::deque<boost::shared_ptr<CanMessage>> mSent;
    std::deque<boost::shared_ptr<CanMessage>> mReceived;
    bool mOpen = false;
};

} // namespace

TVX_EXPORT CanAdapter* createCanAdapterInstance(std::string channel)
{
    // The host owns the result and gives it back through destroy(), so the delete runs inside the
    // plug-in.
    return new EchoCanAdapter(std::move(channel));
}

TVX_EXPORT int getFirstChannelName(std::string& name)
{
    name = "echo-can-0";
    return 1;
}

TVX_EXPORT int getNextChannelName(std::string&)
{
    // There is no second channel; the name stays untouched.
    return 0;
}

#ifndef WITHOUT_SET_LOGGER
TVX_EXPORT void setLogger(LogSink sink)
{
    ++gSetLoggerCalls;
    installLogSink(std::move(sink));
}
#endif

TVX_EXPORT int testSetLoggerCalls()
{
    return gSetLoggerCalls;
}

TVX_EXPORT int testDestroyCalls()
{
    return gDestroyCalls;
}
