#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "image/LogFile.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CallbackAsyncSerial;

// A serial device of the operating system, named by its device path. Received bytes wait in a 4096-byte
// ring until the host takes them with getReceived; the rest of a chunk that does not fit is dropped.
class BoostSerialAdapter : public SerialAdapter
{
public:
    static constexpr std::size_t kReceiveCapacity = 4096;
    static constexpr int kDefaultConnectTimeoutMs = 200;

    BoostSerialAdapter(std::string channelName, unsigned int baudRate);
    ~BoostSerialAdapter() override;

    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    unsigned int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* extra) override;
    std::string getName() override;
    SerialAdapterType getType() override;
    // "log_file", "connect_timeout_ms" and "event_char"; any other name gives false.
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    // Framing is recorded only: the line always runs 8N1 without flow control.
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    void destroy() override;

private:
    using ReceiveQueue = boost::lockfree::spsc_queue<char, boost::lockfree::capacity<kReceiveCapacity>>;

    void receive(const char* data, std::size_t length);
    bool checkAndRecordBaudRate(unsigned int bitsPerSecond);
    void setErrorDescription(const std::string& text);

    std::unique_ptr<CallbackAsyncSerial> mPort;
    const std::string mChannelName;
    std::atomic<bool> mIsOpen{false};
    std::atomic<unsigned int> mBaudRate{0};
    int mParity = NoParity;
    int mDataBits = 8;
    int mFlowControl = 0;
    int mStopBits = 1;
    std::atomic<int> mConnectTimeoutMs{kDefaultConnectTimeoutMs};
    std::atomic<int> mEventChar{-1};
    std::unique_ptr<ReceiveQueue> mRxBuffer;
    mutable std::mutex mRxMutex;
    std::mutex mStateMutex;
    std::mutex mTxMutex;
    std::condition_variable mRxCondition;
    std::atomic<int> mRxCount{0};
    LogFile mLogFile{""};
    std::mutex mErrorMutex;
    std::string mErrorDescription;
};
