#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "kxserial/serial/ipc_serial/IpcSerialAdapterSharedMemory.h"
#include "utils/BlockingBufferWithTimeout.h"
#include "utils/PollThread.h"

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A serial channel to another process on this machine through a named shared-memory segment: the server
// creates it ("is_server"), the client opens it. An I/O thread polls the mailboxes every
// "poll_period_ms"; a client that loses its server shows it once as a getReceived that is true with
// nothing appended.
class IpcSerialAdapter : public SerialAdapter, private boost::noncopyable
{
public:
    static constexpr std::size_t kQueueCapacity = 1024;
    static constexpr std::int16_t kDisconnectMarker = 256;
    static constexpr int kDefaultPollPeriodMs = 100;
    static constexpr unsigned int kServerTimeoutMs = 2000;
    static constexpr std::chrono::milliseconds kServerTimeout{kServerTimeoutMs};
    static constexpr unsigned int kSendWaitMs = 1000;

    explicit IpcSerialAdapter(std::string channelName, unsigned int baudRate = 0);
    ~IpcSerialAdapter() override;

    bool getReceived(std::vector<char>& data, unsigned short count, unsigned int timeoutMs) override;
    // Queues the whole frame, waiting up to 1000 ms for room; false with nothing queued otherwise.
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    unsigned int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* extra) override;
    std::string getName() override;
    SerialAdapterType getType() override;
    // "is_server" and "poll_period_ms" (a decimal int above 0), set while closed.
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    void destroy() override;

    // The plug-in lists no channels.
    bool getFirstChannelName(std::string& name);
    bool getNextChannelName(std::string& name);

private:
    void armTick();
    void tick(const boost::system::error_code& error);
    void receiveBlock();
    void doSend();
    void stopIoThread();

    // Declared first, released last: it unmaps and, for a server, removes the segment's name.
    std::shared_ptr<IpcSerialAdapterSharedMemory> mSharedMemory;
    bool mIsServer = false;
    const std::string mChannelName;
    std::atomic<bool> mIsOpen{false};
    unsigned int mBaudRate = 0;
    int mPollPeriodMs = kDefaultPollPeriodMs;
    std::mutex mLifecycleMutex;
    PollThread mPoll{"IpcSerialAdapter IoService", "[IPC]:"};
    BlockingBufferWithTimeout<char, kQueueCapacity> mSendQueue{kQueueCapacity};
    BlockingBufferWithTimeout<std::int16_t, kQueueCapacity> mReceiveQueue{kQueueCapacity};
    // A disconnect marker met after bytes were taken: reported by the next getReceived.
    std::atomic<bool> mDisconnectPending{false};
    // A marker the full receive queue could not take yet (I/O thread only).
    bool mMarkerWaiting = false;
    std::vector<char> mBlock;
    mutable std::mutex mErrorMutex;
    std::string mErrorDescription;
    int mPortIndex = 0;
};
