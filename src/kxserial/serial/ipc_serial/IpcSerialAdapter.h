#pragma once

#include "kxserial/serial/ipc_serial/IpcSerialAdapterSharedMemory.h"
#include "kxserial/serial/polled/PolledSerialAdapter.h"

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
class IpcSerialAdapter : public PolledSerialAdapter
{
public:
    static constexpr int kDefaultPollPeriodMs = 100;
    static constexpr unsigned int kServerTimeoutMs = 2000;
    static constexpr std::chrono::milliseconds kServerTimeout{kServerTimeoutMs};

    explicit IpcSerialAdapter(std::string channelName, unsigned int baudRate = 0);
    ~IpcSerialAdapter() override;

    SerialAdapterType getType() override;
    // "is_server" and "poll_period_ms" (a decimal int above 0), set while closed.
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;

    // The plug-in lists no channels.
    bool getFirstChannelName(std::string& name);
    bool getNextChannelName(std::string& name);

private:
    void armTick();
    void tick(const boost::system::error_code& error);
    void receiveBlock();
    void doSend();
    void sendQueued() override;
    void stopIoThread();

    // Released once the I/O thread is joined: it unmaps and, for a server, removes the segment's name.
    std::shared_ptr<IpcSerialAdapterSharedMemory> mSharedMemory;
    IpcChannelSettings mSettings{false, kDefaultPollPeriodMs};
    unsigned int mBaudRate = 0;
    // A marker the full receive queue could not take yet (I/O thread only).
    bool mMarkerWaiting = false;
    std::vector<char> mBlock;
    int mPortIndex = 0;
};
