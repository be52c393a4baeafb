#pragma once

#include "comm/adapters/SerialAdapter.h"

#include <atomic>
#include <string>
#include <vector>

// A serial port over one end of a pseudo-terminal pair; the test drives the other end (farEnd()) as the
// device. Both ends are raw, so no byte is rewritten or echoed by the line discipline. close() makes the
// port answer false at once, as a closed channel does. hangUp() closes the device's end: once the bytes sent
// before are read, one getReceived answers true with nothing (the lost-connection notice of the port
// contract), and every later one false at once.
class PtySerialPort : public SerialAdapter
{
public:
    PtySerialPort();
    ~PtySerialPort() override;

    // The device's end of the pair; it stays open until the port is destroyed or hangUp is called.
    int farEnd() const { return mFarEnd; }
    // The device hangs up. Call it while no thread uses farEnd().
    void hangUp();

    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    // Writes every byte before it returns; the far end must be read meanwhile once the pty buffer is full.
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
    int mPortEnd = -1;
    int mFarEnd = -1;
    std::string mName;
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mHangUpNoticed{false};
};

// Writes all of `data` to `fd`, waiting while it is full; false on an error.
bool writeAllToFd(int fd, const char* data, std::size_t size);
// Reads exactly `size` bytes from `fd` into `out`; false on an error or end of file.
bool readExactFromFd(int fd, char* out, std::size_t size);
