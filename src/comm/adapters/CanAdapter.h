#pragma once

#include "kxcan/can/CanMessage.h"

#include <boost/shared_ptr.hpp>

#include <string>

// The interface every CAN adapter plug-in implements. Plug-ins are built separately, so the order of the
// virtual operations below is part of the plug-in boundary and must not change: slots 0-7 and the two
// destructors (8, 9) in CanPort, slots 10-20 in CanAdapter. Timeouts are in milliseconds.
class CanPort
{
public:
    // True when the port took the frame for sending within the timeout.
    virtual bool sendMessage(boost::shared_ptr<CanMessage> message, unsigned int timeoutMs) = 0;
    virtual int numReceivedMessagesAvailable() = 0;
    virtual bool getReceivedMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) = 0;
    virtual int numSentMessagesAvailable() = 0;
    // The oldest frame that has left on the bus.
    virtual bool getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) = 0;
    virtual int getErrorCode() = 0;
    // Writes the text of the error; every implementation sets *output to 0.
    virtual void getErrorDescription(int code, std::string& text, int* output) = 0;
    // Transmit and receive error counters; -1 and -1 when they cannot be read.
    virtual void getErrorCounters(int* transmitErrors, int* receiveErrors) = 0;
    virtual ~CanPort() = default;
};

class CanAdapter : public CanPort
{
public:
    // The kind of CAN interface; each kind has its own plug-in file. Other values have none.
    enum CanAdapterType : int
    {
        EchoCan = 0,
        NiCan = 1,
        LawicelCan = 2,
        PeakCan = 3,
        KvaserCan = 4,
        VectorCan = 5,
        EmsWCan = 6,
        SLCan = 7,
        SocketCan = 8,
        NiXnetCan = 9,
        VirtualCan = 10,
        IpcCan = 11,
        GsUsbCan = 12,
    };

    virtual std::string getName() = 0;
    // Named settings as text: "bit_timing", "poll_period_ms", "is_server".
    virtual bool setParameter(std::string name, std::string value) = 0;
    virtual bool setBaudRate(unsigned int bitsPerSecond) = 0;
    virtual int getNumberOfFilters() = 0;
    virtual bool setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended) = 0;
    virtual bool open() = 0;
    virtual bool goBusOn() = 0;
    virtual bool goBusOff() = 0;
    virtual void close() = 0;
    // 0 closed, 1 bus on, 2 error passive, 3 bus off or stopped, -1 not readable.
    virtual int getState() = 0;
    // Frees the object inside the plug-in that made it; the host never deletes an adapter itself.
    virtual void destroy() = 0;
};
