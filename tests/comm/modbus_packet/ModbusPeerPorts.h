#pragma once

#include "comm/adapters/SerialAdapter.h"

#include <string>
#include <vector>

// A serial port over a file descriptor that the test owns: the controlling side of a pty pair (whose other
// side a real Modbus peer opens by path) or a connected TCP socket (reported as a TCP stream).
class FdSerialPort : public SerialAdapter
{
public:
    FdSerialPort(int fd, std::string name, SerialAdapterType type);
    ~FdSerialPort() override;

    // A pty pair: the port takes the controlling side; the peer opens `peerPath()`.
    static FdSerialPort* openPtyPair(std::string& peerPath, int& peerSideFd);
    // A TCP connection to 127.0.0.1:`port`; null when it cannot connect.
    static FdSerialPort* connectTcp(unsigned short port);

    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>&, unsigned short, unsigned int) override { return false; }
    unsigned int numReceivedCharsAvailable() const override { return 0; }
    int getErrorCode() override { return 0; }
    void getErrorDescription(int, std::string& text, int* extra) override;
    std::string getName() override { return mName; }
    SerialAdapterType getType() override { return mType; }
    bool setParameter(std::string, std::string) override { return false; }
    bool setBaudRate(unsigned int) override { return true; }
    bool setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity) override { return true; }
    bool open() override { return true; }
    void close() override {}
    int getState() override { return 1; }
    void destroy() override {}

private:
    int mFd;
    std::string mName;
    SerialAdapterType mType;
};
