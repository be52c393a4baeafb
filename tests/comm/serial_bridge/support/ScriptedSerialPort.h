#pragma once

#include "comm/adapters/SerialAdapter.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A serial port whose incoming bytes and faults the test scripts, and which records every receive and send
// call. getReceived keeps the port contract: it waits up to its time-out for `count` bytes, then appends up
// to `count` of those waiting, or answers false when none is. Safe to call from several threads.
class ScriptedSerialPort : public SerialAdapter
{
public:
    using Clock = std::chrono::steady_clock;

    struct ReceiveCall
    {
        unsigned short count;
        unsigned int timeoutMs;
        Clock::time_point at;
        std::thread::id thread;
    };

    struct SendCall
    {
        std::vector<char> data;
        Clock::time_point at;
        std::thread::id thread;
    };

    enum class ReceiveFault
    {
        None,
        // getReceived answers false at once, as on a closed channel.
        FalseAtOnce,
        // getReceived answers true at once and delivers nothing.
        TrueWithNothing,
    };

    // Called outside the port's lock with the bytes of every send; it may deliver an answer.
    using Device = std::function<void(const std::vector<char>&)>;

    explicit ScriptedSerialPort(std::string name = "scripted-serial");

    // Makes `bytes` arrive `after` from now.
    void deliver(const std::vector<char>& bytes, std::chrono::milliseconds after = std::chrono::milliseconds(0));
    // Makes one getReceived, once the bytes delivered before have been taken, answer true with nothing.
    void deliverEmptyRead(std::chrono::milliseconds after = std::chrono::milliseconds(0));
    // From now on the line never runs dry, as a peer that sends without pause: every getReceived delivers
    // `count` copies of `byte` at once, and bytes are always reported waiting. Those calls are counted, not
    // recorded.
    void flood(char byte);
    std::size_t floodReads() const;
    // What a flooded port reports waiting.
    static constexpr unsigned int kFloodWaiting = 4096;
    void setReceiveFault(ReceiveFault fault);
    void setSendResult(bool result);
    void setDevice(Device device);

    std::vector<ReceiveCall> receiveCalls() const;
    std::vector<SendCall> sendCalls() const;
    // The bytes that have arrived and were not taken yet.
    std::size_t waitingBytes() const;
    // Waits until at least `calls` receive (send) calls have been made; false when `limit` passed first.
    bool waitForReceiveCalls(std::size_t calls, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool waitForSendCalls(std::size_t calls, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until receive calls have come from at least `threads` different threads.
    bool waitForReceivingThreads(std::size_t threads, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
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
    // Test ports are owned by their shared pointer; there is no plug-in to free them.
    void destroy() override {}

private:
    // One arrived item: a byte, or the marker of a read that answers true with nothing.
    using Item = std::optional<char>;

    void releaseDueLocked(Clock::time_point now);
    std::size_t bytesBeforeMarkerLocked() const;

    std::string mName;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::multimap<Clock::time_point, std::vector<Item>> mScheduled;
    std::deque<Item> mArrived;
    ReceiveFault mFault = ReceiveFault::None;
    std::optional<char> mFlood;
    std::size_t mFloodReads = 0;
    bool mSendResult = true;
    Device mDevice;
    std::vector<ReceiveCall> mReceiveCalls;
    std::vector<SendCall> mSendCalls;
};
