#pragma once

#include "comm/adapters/CanAdapter.h"

#include <boost/shared_ptr.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class InProcessCanEndpoint;

// A CAN bus in memory: any number of CanAdapter endpoints joined by one bus. A frame that an endpoint takes
// reaches every other endpoint's received-frame queue and, as its confirmation (echo), the sender's own
// sent-frame queue. Calls block on the bus's condition for at most their timeout, from any thread, so the
// endpoints behave like a plug-in's adapters under the CAN bridge's two worker threads.
//
// Endpoints are held through boost::shared_ptr whose deleter calls destroy(), as for a plug-in's adapter.
// They are open when made; close() makes every call fail as on a closed channel.
class InProcessCanBus
{
public:
    InProcessCanBus();

    struct EndpointOptions
    {
        std::string name = "InProcessCan";
        // Classic channels refuse frames above 8 bytes; CAN FD channels refuse lengths no DLC expresses.
        bool canFd = false;
    };

    boost::shared_ptr<InProcessCanEndpoint> makeEndpoint(const EndpointOptions& options);
    boost::shared_ptr<InProcessCanEndpoint> makeEndpoint(const std::string& name = "InProcessCan",
                                                         bool canFd = false);

    // Shared state of the bus; endpoints keep it alive.
    struct State;
    // For endpoints of a derived kind, made on this bus by their own constructor.
    const std::shared_ptr<State>& state() const { return mState; }

private:
    std::shared_ptr<State> mState;
};

class InProcessCanEndpoint : public CanAdapter
{
public:
    // How the endpoint treats frames handed to sendMessage.
    enum class SendMode
    {
        // Taken, put on the bus and confirmed with its own identifier.
        Confirm,
        // Taken and put on the bus, but confirmed with the identifier set by setEchoIdentifier.
        ConfirmWithOtherId,
        // Never taken: sendMessage waits out its timeout and returns false.
        NeverTake,
        // Taken, then lost: it reaches no peer and is never confirmed.
        TakeNeverConfirm,
    };

    InProcessCanEndpoint(std::shared_ptr<InProcessCanBus::State> bus, InProcessCanBus::EndpointOptions options);
    ~InProcessCanEndpoint() override;

    // CanPort
    bool sendMessage(boost::shared_ptr<CanMessage> message, unsigned int timeoutMs) override;
    int numReceivedMessagesAvailable() override;
    bool getReceivedMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) override;
    int numSentMessagesAvailable() override;
    bool getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* output) override;
    void getErrorCounters(int* transmitErrors, int* receiveErrors) override;

    // CanAdapter
    std::string getName() override;
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    int getNumberOfFilters() override;
    bool setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended) override;
    bool open() override;
    bool goBusOn() override;
    bool goBusOff() override;
    void close() override;
    int getState() override;
    void destroy() override;

    // Test controls; all of them may be used while the bridge's threads call the endpoint.
    void setSendMode(SendMode mode);
    void setEchoIdentifier(unsigned int id);
    // What setBaudRate, goBusOn and goBusOff answer (true by default).
    void setControlResult(bool result);

    // Observations.
    // Frames this endpoint put on the bus, in order (copies).
    std::vector<boost::shared_ptr<CanMessage>> transmittedFrames() const;
    std::size_t sendCalls() const;
    // Timeouts of every sendMessage, getReceivedMessage and getSentMessage call, in order.
    std::vector<unsigned int> sendTimeouts() const;
    std::vector<unsigned int> receiveTimeouts() const;
    std::vector<unsigned int> sentTimeouts() const;
    // The most calls that were inside the endpoint at one time.
    int maxConcurrentCalls() const;
    std::vector<unsigned int> baudRates() const;
    // One entry per goBusOn (true) or goBusOff (false).
    std::vector<bool> busSwitches() const;
    std::vector<std::pair<std::string, std::string>> parameters() const;

private:
    friend class InProcessCanBus;

    // Counts one call inside the endpoint for maxConcurrentCalls; the bus lock must be held.
    class CallScope;

    bool acceptsLength(unsigned int length) const;
    void deliver(const boost::shared_ptr<CanMessage>& frame);
    bool waitAndTake(std::unique_lock<std::mutex>& lock, std::deque<boost::shared_ptr<CanMessage>>& queue,
                     boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs);

    std::shared_ptr<InProcessCanBus::State> mBus;
    const InProcessCanBus::EndpointOptions mOptions;

    // Guarded by the bus mutex.
    bool mOpen = true;
    SendMode mMode = SendMode::Confirm;
    unsigned int mEchoIdentifier = 0;
    bool mControlResult = true;
    int mErrorCode = 0;
    std::string mErrorText;
    std::deque<boost::shared_ptr<CanMessage>> mReceived;
    std::deque<boost::shared_ptr<CanMessage>> mSent;
    std::vector<boost::shared_ptr<CanMessage>> mTransmitted;
    std::size_t mSendCalls = 0;
    std::vector<unsigned int> mSendTimeouts;
    std::vector<unsigned int> mReceiveTimeouts;
    std::vector<unsigned int> mSentTimeouts;
    int mActiveCalls = 0;
    int mMaxActiveCalls = 0;
    std::vector<unsigned int> mBaudRates;
    std::vector<bool> mBusSwitches;
    std::vector<std::pair<std::string, std::string>> mParameters;
};

struct InProcessCanBus::State
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InProcessCanEndpoint*> endpoints;
};
