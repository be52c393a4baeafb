#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "utils/BlockingBufferWithTimeout.h"
#include "utils/PollThread.h"

#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What the serial adapters polled on an I/O thread of their own share (the shared-memory and the emulator
// channel): the queues of bytes each way, the blocking read and the queued send, the error text and the
// poll thread. A derived adapter opens and closes the thread and moves the bytes on each step.
class PolledSerialAdapter : public SerialAdapter, private boost::noncopyable
{
public:
    static constexpr std::size_t kQueueCapacity = 1024;
    // A received entry that is no byte: the channel's peer has gone.
    static constexpr std::int16_t kDisconnectMarker = 256;
    static constexpr unsigned int kSendWaitMs = 1000;
    using SendQueue = BlockingBufferWithTimeout<char, kQueueCapacity>;
    // One entry per received byte, widened as a signed 8-bit value, or the disconnect marker.
    using ReceiveQueue = BlockingBufferWithTimeout<std::int16_t, kQueueCapacity>;

    // A disconnect marker answers its own call: true with nothing appended.
    bool getReceived(std::vector<char>& data, unsigned short count, unsigned int timeoutMs) override;
    // Queues the whole frame, waiting up to 1000 ms for room; false with nothing queued otherwise.
    bool send(const std::vector<char>& data) override;
    // Nothing is recorded: always false.
    bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    unsigned int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* extra) override;
    std::string getName() override;
    int getState() override;
    void destroy() override;

protected:
    PolledSerialAdapter(std::string channelName, std::string threadName, std::string logTag);

    // On the I/O thread, after send queued a frame.
    virtual void sendQueued() = 0;
    void setError(std::string text);

    const std::string mChannelName;
    std::atomic<bool> mIsOpen{false};
    // Serialises open and close (and whatever else a derived adapter must keep from them).
    std::mutex mLifecycleMutex;
    SendQueue mSendQueue{kQueueCapacity};
    ReceiveQueue mReceiveQueue{kQueueCapacity};
    // A disconnect marker met after bytes were taken: reported by the next getReceived.
    std::atomic<bool> mDisconnectPending{false};
    PollThread mPoll;

private:
    mutable std::mutex mErrorMutex;
    std::string mErrorDescription;
};
