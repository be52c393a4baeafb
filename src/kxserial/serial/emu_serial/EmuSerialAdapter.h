#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "emu/EmuPort.h"
#include "kxserial/serial/emu_serial/EmuMailbox.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A byte stream to a program on the target through a mailbox in target RAM, read and written with a
// debug probe of this process. The channel name is a JSON object: "adapter" is the text of the address of
// the host's shared emulator adapter handle, "buffer" optionally the mailbox numbers. Loaders steer the
// channel with "buffer", "protocol" ("continuous" or "stepped") and "mode" ("active" polls). Every probe
// access happens on the adapter's I/O thread, every 10 ms while active.
class EmuSerialAdapter : public SerialAdapter, private boost::noncopyable
{
public:
    static constexpr int kPollPeriodMs = 10;
    static constexpr unsigned int kSendWaitMs = 1000;
    static constexpr int kSteppedProtocol = 0;
    static constexpr int kContinuousProtocol = 1;

    EmuSerialAdapter(std::string channelConfig, unsigned int baudRate);
    ~EmuSerialAdapter() override;

    bool getReceived(std::vector<char>& data, unsigned short count, unsigned int timeoutMs) override;
    // Queues the whole frame, waiting up to 1000 ms for room; false with nothing queued otherwise.
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    unsigned int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* extra) override;
    std::string getName() override;
    SerialAdapterType getType() override;
    // "mode" waits for the I/O thread and must not be called on it.
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    void destroy() override;

private:
    bool applyParameter(const std::string& name, const std::string& value);
    bool setMode(bool wanted);
    // Runs `change` on the I/O thread while open, here otherwise, so a poll never sees half of it.
    void applyOnIoThread(const std::function<void()>& change);
    void setError(std::string text);
    void stopIoThread();

    // I/O thread only.
    void tick(const boost::system::error_code& error);
    void nonIntrusivePoll();
    void breakPointPoll();
    void doSend();
    bool usableMailbox() const;

    mutable std::mutex mErrorMutex;
    std::string mErrorDescription;
    const std::string mChannelConfig;
    std::atomic<bool> mIsOpen{false};
    // Serialises open, close and the parameters, so a change handed to the I/O thread always finds it running.
    std::mutex mLifecycleMutex;
    bool mIsActive = false;
    boost::shared_ptr<EmuAdapter> mEmuPort;
    std::vector<std::uint32_t> mMailboxBuffer;
    int mProtocol = kSteppedProtocol;
    emu_mailbox::SendQueue mSendQueue{emu_mailbox::kQueueCapacity};
    emu_mailbox::ReceiveQueue mReceiveQueue{emu_mailbox::kQueueCapacity};
    boost::asio::io_context mIoContext;
    boost::asio::steady_timer mTickTimer{mIoContext};
    std::thread mIoThread;
};
