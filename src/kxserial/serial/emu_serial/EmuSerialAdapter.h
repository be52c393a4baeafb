#pragma once

#include "emu/EmuPort.h"
#include "kxserial/serial/emu_serial/EmuMailbox.h"
#include "kxserial/serial/polled/PolledSerialAdapter.h"

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A byte stream to a program on the target through a mailbox in target RAM, read and written with a
// debug probe of this process. The channel name is a JSON object: "adapter" is the text of the address of
// the host's shared emulator adapter handle, "buffer" optionally the mailbox numbers. Loaders steer the
// channel with "buffer", "protocol" ("continuous" or "stepped") and "mode" ("active" polls). Every probe
// access happens on the adapter's I/O thread, every 10 ms while active.
class EmuSerialAdapter : public PolledSerialAdapter
{
public:
    static constexpr int kPollPeriodMs = 10;
    static constexpr int kSteppedProtocol = 0;
    static constexpr int kContinuousProtocol = 1;

    EmuSerialAdapter(std::string channelConfig, unsigned int baudRate);
    ~EmuSerialAdapter() override;

    SerialAdapterType getType() override;
    // "mode" waits for the I/O thread and must not be called on it.
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;

private:
    bool applyParameter(const std::string& name, const std::string& value);
    bool setMode(bool wanted);
    // Runs `change` on the I/O thread while open, here otherwise, so a poll never sees half of it.
    void applyOnIoThread(const std::function<void()>& change);
    void stopIoThread();

    // I/O thread only.
    void tick(const boost::system::error_code& error);
    void nonIntrusivePoll();
    void breakPointPoll();
    void doSend();
    // The continuous protocol polls at once; the stepped one writes the bytes.
    void sendQueued() override;
    bool usableMailbox() const;

    bool mIsActive = false;
    boost::shared_ptr<EmuAdapter> mEmuPort;
    std::vector<std::uint32_t> mMailboxBuffer;
    int mProtocol = kSteppedProtocol;
};
