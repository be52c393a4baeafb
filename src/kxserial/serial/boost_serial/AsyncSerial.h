#pragma once

#include <boost/asio/serial_port_base.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class LogFile;
class AsyncSerialImpl;

// An asynchronous serial device with an I/O thread of its own. Opening retries every 10 ms until the
// connect timeout; once open it reads continuously, queues writes and sends them in order, and when the
// device fails (an adapter unplugged) it closes the device and keeps reopening it until close().
class AsyncSerial
{
public:
    using ReadCallback = std::function<void(const char* data, std::size_t length)>;

    // Opens the device; throws boost::system::system_error "Unable to connect" when it cannot be opened
    // within connectTimeoutMs.
    AsyncSerial(const std::string& devicePath, int connectTimeoutMs, LogFile& log,
                boost::asio::serial_port_base::baud_rate baudRate, boost::asio::serial_port_base::parity parity,
                boost::asio::serial_port_base::character_size characterSize,
                boost::asio::serial_port_base::flow_control flowControl,
                boost::asio::serial_port_base::stop_bits stopBits);
    AsyncSerial(const AsyncSerial&) = delete;
    AsyncSerial& operator=(const AsyncSerial&) = delete;
    // Closes the port; never throws.
    virtual ~AsyncSerial();

    // (Re)opens the device, closing it first when open; throws as the constructor does.
    void open();
    // Stops the port and joins its I/O thread; the port can be opened again. Must not be called from the
    // read callback (throws std::system_error instead of deadlocking).
    void close();

    // Queues the bytes and returns at once; false (nothing queued) while the device is disconnected.
    bool write(const std::vector<char>& data);
    // Applies a new rate to the open device and keeps it for reconnections. False when the port is not
    // running; throws boost::system::system_error when the device is disconnected or refuses the rate.
    bool setBaudrate(unsigned int rate) const;
    // Event characters are not supported by this port.
    bool setEventChar(char character) const;
    // Discards the device's pending input, output or both; true without touching it when both are false.
    bool clearBuffers(bool input, bool output);

protected:
    // The callback runs on the I/O thread with a chunk of 1 to 512 bytes, valid only during the call.
    void setReadCallback(ReadCallback callback);
    void clearReadCallback();

private:
    std::shared_ptr<AsyncSerialImpl> mImpl;
};

// The port whose reads go to a callback installed after construction; bytes read before are dropped.
class CallbackAsyncSerial : public AsyncSerial
{
public:
    using AsyncSerial::AsyncSerial;
    ~CallbackAsyncSerial() override;

    void setCallback(ReadCallback callback);
    void clearCallback();
};
