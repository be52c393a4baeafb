#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "image/LogFile.h"
#include "utils/WakeWord.h"

#include <boost/lockfree/spsc_queue.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CallbackAsyncSocket;

// A TCP peer behind the serial interface. The channel name is "host:port" (client) or "SERVER:port"
// (listens on loopback; "SERVER:port:address" on that IPv4 address). Received bytes wait in a 4096-byte
// ring; while it is full the stream reads no more, so the peer is held back and nothing is lost. A lost
// connection shows once as a getReceived that is true with nothing appended.
class SocketSerialAdapter : public SerialAdapter, private boost::noncopyable
{
public:
    static constexpr std::size_t kReceiveCapacity = 4096;
    static constexpr int kDefaultConnectTimeoutMs = 15000;

    explicit SocketSerialAdapter(std::string channelName, unsigned int baudRate = 0);
    ~SocketSerialAdapter() override;

    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    unsigned int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* extra) override;
    std::string getName() override;
    SerialAdapterType getType() override;
    // "log_file", "reconnect" and "connect_timeout_ms", set while closed; any other name gives false.
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    void destroy() override;
    void cancelOpen() override;

private:
    using ReceiveQueue = boost::lockfree::spsc_queue<char, boost::lockfree::capacity<kReceiveCapacity>>;

    std::size_t rxCallback(const char* data, std::size_t length);
    bool atleastNumCharsAvailableOrClosed(int count) const;
    void releaseLogFile();

    std::unique_ptr<CallbackAsyncSocket> mSocket;
    CallbackAsyncSocket* mOpeningSocket = nullptr;
    std::mutex mCancelMutex;
    const std::string mChannelName;
    std::atomic<bool> mIsOpen{false};
    std::atomic<int> mConnectTimeoutMs{kDefaultConnectTimeoutMs};
    std::atomic<bool> mReconnect{true};
    LogFile mLog{""};
    std::unique_ptr<std::ofstream> mLogStream;
    std::unique_ptr<ReceiveQueue> mReceiveBuffer;
    mutable std::mutex mRxMutex;
    std::mutex mCloseMutex;
    std::mutex mSendMutex;
    // Changes whenever bytes or a notice arrive and when the adapter closes; a waiting read sleeps on it.
    WakeWord mRxChanged;
    std::atomic<int> mReceivedCount{0};
    std::atomic<int> mClosedNotices{0};
    // The stream holds bytes the full ring could not take; guarded by mRxMutex.
    bool mReadHeld = false;
    std::mutex mErrorMutex;
    std::string mErrorDescription;
};
