#pragma once

#include "comm/adapters/NullCanAdapter.h"
#include "comm/adapters/NullSerialAdapter.h"

#include <condition_variable>
#include <deque>
#include <mutex>

// Ports for the link benchmarks. The do-nothing adapters stand for closed channels: every call answers
// false at once.

// A silent device's serial port: every read waits out its time-out and brings nothing.
class SilentSerialPort : public NullSerialAdapter
{
public:
    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
};

// A CAN channel on which nobody else sends: frames are taken and confirmed at once, reads wait out their
// time-out.
class EchoCanPort : public NullCanAdapter
{
public:
    bool sendMessage(boost::shared_ptr<CanMessage> message, unsigned int timeoutMs) override;
    bool getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) override;
    bool getReceivedMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) override;

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<boost::shared_ptr<CanMessage>> mSent;
};
