#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "utils/BlockingBufferWithTimeout.h"

#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// A serial line that exists only inside this process: every byte an open virtual adapter sends reaches
// every other open virtual adapter, never the sender. The channel name is only reported. A receiver
// holds at most 1024 unread bytes and, as on a serial line, loses what arrives beyond them.
class VirtualSerialAdapter : public SerialAdapter, private boost::noncopyable
{
public:
    static constexpr std::size_t kQueueCapacity = 1024;
    static constexpr unsigned int kSendWaitMs = 1000;

    VirtualSerialAdapter(std::string channelName, unsigned int baudRate);
    ~VirtualSerialAdapter() override;

    bool getReceived(std::vector<char>& data, unsigned short count, unsigned int timeoutMs) override;
    // Queues the whole frame, waiting up to 1000 ms for room; false with nothing queued otherwise.
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    unsigned int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* extra) override;
    std::string getName() override;
    SerialAdapterType getType() override;
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    void destroy() override;

    std::uint64_t handle() const { return mHandle; }
    unsigned int baudRate() const { return mBaudRate; }

    // The line's side, called on its I/O thread.
    bool isOpen() const { return mIsOpen.load(); }
    void drainSendQueue(std::vector<char>& bytes);
    void deliver(const std::vector<char>& bytes);

private:
    const std::uint64_t mHandle;
    std::mutex mStateMutex;
    std::mutex mIoMutex;
    const std::string mChannelName;
    std::atomic<bool> mIsOpen{false};
    unsigned int mBaudRate = 0;
    BlockingBufferWithTimeout<char, kQueueCapacity> mSendQueue{kQueueCapacity};
    BlockingBufferWithTimeout<char, kQueueCapacity> mReceiveQueue{kQueueCapacity};
};
