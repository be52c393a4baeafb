#pragma once

#include "comm/adapters/CanAdapter.h"
#include "kxcan/can/ipc_can/IpcCanAdapterSharedMemory.h"
#include "utils/BlockingBufferWithTimeout.h"
#include "utils/PollThread.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The CAN adapter of type IpcCan: one of the two nodes of a CAN bus between two processes on this machine,
// joined through a shared-memory channel. The server ("is_server") creates the channel, the client opens
// it. An I/O thread polls the channel every "poll_period_ms", moves at most one frame each way per poll,
// confirms each written frame 5 ms after its write, and, on the client, watches the server's keep-alive
// counter.
class IpcCanAdapter : public CanAdapter, private boost::noncopyable
{
public:
    using CanMessagePtr = boost::shared_ptr<CanMessage>;
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kQueueCapacity = 1024;
    static constexpr int kDefaultPollPeriodMs = 100;
    static constexpr std::chrono::milliseconds kKeepAliveTimeout{2000};
    static constexpr std::chrono::milliseconds kConfirmationDelay{5};

    explicit IpcCanAdapter(std::string channelName);
    ~IpcCanAdapter() override;

    // The plug-in lists no channels.
    static bool getFirstChannelName(std::string& name);
    static bool getNextChannelName(std::string& name);

    bool sendMessage(CanMessagePtr message, unsigned int timeoutMs) override;
    int numReceivedMessagesAvailable() override;
    bool getReceivedMessage(CanMessagePtr& message, unsigned int timeoutMs) override;
    int numSentMessagesAvailable() override;
    bool getSentMessage(CanMessagePtr& message, unsigned int timeoutMs) override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* output) override;
    void getErrorCounters(int* transmitErrors, int* receiveErrors) override;
    std::string getName() override;
    // "is_server" (any value) and "poll_period_ms" (a decimal int above 0); set while closed.
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    int getNumberOfFilters() override;
    bool setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended) override;
    // False, changing nothing, when already open.
    bool open() override;
    bool goBusOn() override;
    bool goBusOff() override;
    void close() override;
    int getState() override;
    void destroy() override;

private:
    struct Filter
    {
        std::uint32_t code;
        std::uint32_t mask;
        bool extended;
    };
    struct WrittenFrame
    {
        CanMessagePtr frame;
        Clock::time_point due;
    };

    // I/O thread.
    void tick(const boost::system::error_code& error);
    void armTick();
    void receiveFrame();
    void doSend();
    void armConfirmation();
    void confirmDue(const boost::system::error_code& error);
    bool passesFilter(const CanMessage& frame) const;

    void stopIoThread();

    static int mPortIndex;

    const std::string mChannelName;
    // Made anew at each open; released last, so that a server's segment name goes with it.
    std::shared_ptr<IpcCanAdapterSharedMemory> mSharedMemory;
    IpcChannelSettings mSettings{false, kDefaultPollPeriodMs};
    std::atomic<bool> mIsOpen{false};
    std::atomic<bool> mIsBusOn{false};
    unsigned int mBaudRate = 0;
    std::optional<Filter> mFilter;
    std::mutex mLifecycleMutex;
    mutable std::mutex mErrorMutex;
    std::string mErrorDescription;

    BlockingBufferWithTimeout<CanMessagePtr, kQueueCapacity> mTransmitQueue{kQueueCapacity};
    BlockingBufferWithTimeout<CanMessagePtr, kQueueCapacity> mSentQueue{kQueueCapacity};
    BlockingBufferWithTimeout<CanMessagePtr, kQueueCapacity> mReceiveQueue{kQueueCapacity};

    PollThread mPoll{"IpcCanAdapter IoService", "[IPC-CAN]:"};
    boost::asio::steady_timer mConfirmationTimer{mPoll.context()};
    // Written frames waiting for their confirmation, oldest first (I/O thread only).
    std::deque<WrittenFrame> mAwaitingConfirmation;
    bool mConfirmationArmed = false;
    // Client: the server stopped or died; the adapter polls and sends no more until it opens again.
    std::atomic<bool> mServerGone{false};
};
