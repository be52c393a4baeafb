#pragma once

#include <string>
#include <vector>

// The interface every serial adapter plug-in implements. Plug-ins are built separately, so the order of
// the virtual operations below is part of the plug-in boundary and must not change: slots 0-5 and the two
// destructors (6, 7) in SerialPort, slots 8-17 in SerialAdapter.
//
// What the host relies on: the serial bridge calls getReceived on one of its threads while send runs on
// the other, so the two may overlap; neither blocks for long (below).
class SerialPort
{
public:
    // False at once when the channel is not open. Otherwise blocks the caller until `count` characters
    // wait, the channel closes, or timeoutMs passes; then appends up to `count` waiting characters, oldest
    // first, to the buffer (never clearing it) and returns true, or returns false when none waits. True
    // with nothing appended means the channel is gone (a lost connection): the host ends its reads on it.
    virtual bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) = 0;
    // Hands the characters to the channel and returns without waiting for them to be written: the native
    // port and the TCP stream queue them for their I/O thread at once; the channels with a bounded queue
    // (shared memory, the in-process line, a probe's mailbox) wait at most one second for room and take
    // all of the characters or none. False when the channel is not open or had no room in time.
    virtual bool send(const std::vector<char>& data) = 0;
    virtual bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) = 0;
    virtual unsigned int numReceivedCharsAvailable() const = 0;
    virtual int getErrorCode() = 0;
    // Writes the text of the error; every implementation sets *extra to 0.
    virtual void getErrorDescription(int code, std::string& text, int* extra) = 0;
    virtual ~SerialPort() = default;
};

class SerialAdapter : public SerialPort
{
public:
    // The kind of channel; each kind has its own plug-in file. Other values (3, negative, above 9) have none.
    enum SerialAdapterType : int
    {
        EchoSerial = 0,
        BoostSerial = 1,
        SocketSerial = 2,
        FtdiSpi = 4,
        VirtualSerial = 5,
        ZibSpi = 6,
        SpiDev = 7,
        IpcSerial = 8,
        EmuSerial = 9,
    };

    // Parity code of setParameters; other values mean no parity.
    enum SerialAdapterParity : int
    {
        NoParity = 0,
        EvenParity = 1,
        OddParity = 2,
    };

    virtual std::string getName() = 0;
    virtual SerialAdapterType getType() = 0;
    virtual bool setParameter(std::string name, std::string value) = 0;
    virtual bool setBaudRate(unsigned int bitsPerSecond) = 0;
    virtual bool setParameters(
        unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits, SerialAdapterParity parity) = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual int getState() = 0;
    // Frees the object inside the plug-in that made it; the host never deletes an adapter itself.
    virtual void destroy() = 0;
    // Asks an open() in progress to give up.
    virtual void cancelOpen() {}
};
