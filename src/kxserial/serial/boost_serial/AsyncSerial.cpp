/*
 * Runs a serial port on one Boost.Asio io_context, which the caller of open() drives until the
 * device connects and a dedicated thread drives afterwards. connectStep leads to attempt, which
 * starts the read loop and the writer; a failed read or write leads through lostDevice back to
 * connectStep. Port, timers and connection count belong to whichever thread is driving, so other
 * threads post work to it and share directly only the write queue, the callback and the atomic
 * flags. A successful open() must be matched by close() before the object is destroyed.
 */
#include "kxserial/serial/boost_serial/AsyncSerial.h"

#include "image/LogFile.h"
#include "image/Logging.h"
#include "utils/ThreadName.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <termios.h>
#include <thread>

namespace asio = boost::asio;
using boost::system::error_code;

class AsyncSerialImpl
{
public:
    AsyncSerialImpl(const std::string& devicePath, int connectTimeoutMs, LogFile& log,
                    asio::serial_port_base::baud_rate baudRate, asio::serial_port_base::parity parity,
                    asio::serial_port_base::character_size characterSize,
                    asio::serial_port_base::flow_control flowControl, asio::serial_port_base::stop_bits stopBits)
        : devicePath(devicePath), baudRate(baudRate), parity(parity), characterSize(characterSize),
          flowControl(flowControl), stopBits(stopBits), connectTimeoutMs(connectTimeoutMs), log(log)
    {
    }

    void open();
    void close();
    bool write(const std::vector<char>& data);
    bool setBaudrate(unsigned int rate);
    bool clearBuffers(bool input, bool output);
    void setReadCallback(AsyncSerial::ReadCallback callback);

private:
    void connectStep();
    void attempt(const error_code& error);
    void openDeadline(const error_code& error);
    void startRead();
    void readDone(unsigned int connection, const error_code& error, std::size_t length);
    void writeStep();
    void startWrite(const std::shared_ptr<std::vector<char>>& buffer);
    void writeDone(unsigned int connection, const error_code& error);
    void lostDevice();
    void disconnect();
    void runIoThread();
    void abandonFailedOpen();
    // Runs `job` on the I/O thread and waits for its result.
    template <typename Job>
    auto onIoThread(Job job) -> decltype(job());

    // Guards writeQueue and writeBuffer: callers of write() append on their own threads while the
    // I/O thread takes the queue away.
    std::mutex writeMutex;
    std::vector<char> writeQueue;
    std::shared_ptr<std::vector<char>> writeBuffer; // the write in flight; empty when none

    std::array<char, 512> readBuffer{};
    // Held while the callback runs, so replacing the callback waits for a call in progress. The
    // callback itself must not replace it, as that would lock the mutex twice.
    std::mutex callbackMutex;
    AsyncSerial::ReadCallback readCallback;

    const std::string devicePath;
    asio::serial_port_base::baud_rate baudRate; // I/O thread only once running
    const asio::serial_port_base::parity parity;
    const asio::serial_port_base::character_size characterSize;
    const asio::serial_port_base::flow_control flowControl;
    const asio::serial_port_base::stop_bits stopBits;
    const int connectTimeoutMs;
    LogFile& log; // the owner's; kept for the port's lifetime

    // Declared before the port and the timers because they are built on it and must be destroyed
    // before it.
    asio::io_context ioContext;
    asio::serial_port port{ioContext};
    std::thread ioThread;
    std::atomic<bool> isRunning{false};
    std::atomic<bool> isConnected{false};
    // Counts successful connects, so completions of an earlier connection cannot tear down a newer one.
    unsigned int connection = 0;
    asio::steady_timer connectTimer{ioContext};
    // Armed by open() alone, so reconnecting after a loss has no time limit.
    asio::steady_timer openTimer{ioContext};
    // Keeps setBaudrate and clearBuffers from posting to an I/O thread that close() is ending.
    std::mutex controlMutex;
};

void AsyncSerialImpl::open()
{
    if (isRunning)
        close();
    isConnected = false;
    isRunning = true;

    openTimer.expires_after(std::chrono::milliseconds(connectTimeoutMs));
    openTimer.async_wait([this](const error_code& error) { openDeadline(error); });
    connectStep();
    // Handlers run on the calling thread here, one per turn. The loop ends when attempt() connects
    // or openDeadline() clears isRunning, so the read begun by attempt() completes only later, on
    // the I/O thread.
    while (!isConnected && isRunning)
    {
        if (ioContext.run_one() == 0)
            break;
    }

    if (!isConnected)
    {
        abandonFailedOpen();
        throw boost::system::system_error(make_error_code(boost::system::errc::timed_out), "Unable to connect");
    }

    ::tcflush(port.native_handle(), TCIOFLUSH);
    openTimer.cancel();
    // Longer than the system's 15 characters: refused, and the refusal is of no consequence.
    asio::post(ioContext, [] { nameCurrentThread("AsyncSerial IoService", LongThreadName::Offered); });
    ioThread = std::thread([this] { runIoThread(); });
}

void AsyncSerialImpl::abandonFailedOpen()
{
    // Cleared first so that the handlers run by poll() return without starting anything. The
    // restart() is needed because a context that has run out of work does not run again without
    // it.
    isRunning = false;
    connectTimer.cancel();
    openTimer.cancel();
    error_code ignored;
    port.close(ignored);
    ioContext.poll(); // the cancelled waits end here
    ioContext.restart();
}

void AsyncSerialImpl::runIoThread()
{
    for (;;)
    {
        try
        {
            // Returns when no work is left, which close() brings about; until then a pending read
            // or connect timer keeps it going. After an exception run() may simply be called
            // again.
            ioContext.run();
            return;
        }
        catch (const std::exception& error)
        {
            // A throwing read callback must not end the process; the port goes on.
            Logging() << "AsyncSerial: exception on the I/O thread: " << error.what();
        }
    }
}

void AsyncSerialImpl::close()
{
    std::lock_guard<std::mutex> lock(controlMutex);
    if (ioThread.joinable())
    {
        // Tested before anything is posted, so a refused call leaves the port running.
        if (ioThread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "boost thread: trying joining itself");
        // Shutting down on the I/O thread keeps these steps in order with the handlers. Closing
        // the port aborts the pending read and write, and with the timers cancelled run() has
        // nothing left and the join can finish.
        asio::post(ioContext, [this] {
            isRunning = false;
            connectTimer.cancel();
            openTimer.cancel();
            disconnect();
        });
        ioThread.join();
    }
    isRunning = false;
    ioContext.restart();
}

void AsyncSerialImpl::connectStep()
{
    if (!isRunning)
        return;
    // A zero-length wait instead of a direct call, so the attempt runs as its own handler after
    // the current one has returned.
    connectTimer.expires_after(std::chrono::milliseconds(0));
    connectTimer.async_wait([this](const error_code& error) { attempt(error); });
}

void AsyncSerialImpl::attempt(const error_code& error)
{
    if (error || !isRunning || isConnected)
        return;
    try
    {
        port.open(devicePath);
        port.set_option(baudRate);
        port.set_option(parity);
        port.set_option(characterSize);
        port.set_option(flowControl);
        port.set_option(stopBits);
    }
    catch (const std::exception&)
    {
        // Missing, busy, no terminal, or a rate the platform lacks: all are retried until the deadline.
        error_code ignored;
        // The device may be open with an option refused; left open, it would make the next
        // port.open() fail.
        port.close(ignored);
        connectTimer.expires_after(std::chrono::milliseconds(10));
        connectTimer.async_wait([this](const error_code& next) { attempt(next); });
        return;
    }
    // Raised before startRead and writeStep, whose completions carry this number.
    ++connection;
    isConnected = true;
    openTimer.cancel();
    startRead();
    // Output queued while the device was away goes out now.
    writeStep();
}

void AsyncSerialImpl::openDeadline(const error_code& error)
{
    // The isConnected test covers a timer that had already expired when the connection came up,
    // because cancelling no longer stops that handler.
    if (error || !isRunning || isConnected)
        return;
    isRunning = false;
}

void AsyncSerialImpl::startRead()
{
    const unsigned int current = connection;
    port.async_read_some(asio::buffer(readBuffer), [this, current](const error_code& error, std::size_t length) {
        readDone(current, error, length);
    });
}

void AsyncSerialImpl::readDone(unsigned int readConnection, const error_code& error, std::size_t length)
{
    // After a reconnect the aborted read of the old connection can still report here; its number,
    // say 1 against 2, marks it as stale.
    if (!isRunning || readConnection != connection)
        return;
    if (error)
    {
        if (isConnected) // else a failed write already started reconnecting
            lostDevice();
        return;
    }
    try
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (readCallback)
            readCallback(readBuffer.data(), length);
    }
    catch (const std::exception& failure)
    {
        // The receiver's fault; reading goes on.
        Logging() << "AsyncSerial: read callback failed: " << failure.what();
    }
    startRead();
}

bool AsyncSerialImpl::write(const std::vector<char>& data)
{
    // Checked without a lock: if the device is lost right afterwards, the bytes stay queued for
    // the next connection. True means accepted, not sent.
    if (!isConnected)
        return false;
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        writeQueue.insert(writeQueue.end(), data.begin(), data.end());
    }
    asio::post(ioContext, [this] { writeStep(); });
    return true;
}

void AsyncSerialImpl::writeStep()
{
    if (!isRunning || !isConnected)
        return;
    std::lock_guard<std::mutex> lock(writeMutex);
    // One write at a time, since two overlapping writes could mix their bytes. What arrives
    // meanwhile is gathered: 4 and 5 bytes queued behind a write of 3 go out as one write of 9.
    if (writeBuffer || writeQueue.empty())
        return;
    writeBuffer = std::make_shared<std::vector<char>>(std::move(writeQueue));
    writeQueue.clear();
    startWrite(writeBuffer);
}

void AsyncSerialImpl::startWrite(const std::shared_ptr<std::vector<char>>& buffer)
{
    // The handler's copy of buffer keeps the bytes alive until completion. Callers hold
    // writeMutex, which writeDone takes too; this works because Asio does not run the handler from
    // inside the starting call.
    const unsigned int current = connection;
    asio::async_write(port, asio::buffer(*buffer), [this, current, buffer](const error_code& error, std::size_t) {
        writeDone(current, error);
    });
}

void AsyncSerialImpl::writeDone(unsigned int writeConnection, const error_code& error)
{
    if (!error)
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (writeQueue.empty())
        {
            writeBuffer.reset();
            return;
        }
        writeBuffer = std::make_shared<std::vector<char>>(std::move(writeQueue));
        writeQueue.clear();
        startWrite(writeBuffer);
        return;
    }

    // The bytes of the failed write are dropped; what is queued behind them goes out once connected.
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        writeBuffer.reset();
    }
    if (!isRunning)
        return;
    // If this connection is still up, the write is the first to notice the loss. Otherwise a
    // reconnect may have happened while writeBuffer was still set, so that the writeStep in
    // attempt() did nothing; now that the buffer is released, output is started again from here.
    if (writeConnection == connection && isConnected)
        lostDevice();
    else
        writeStep();
}

void AsyncSerialImpl::lostDevice()
{
    // Must come first: attempt() gives up while isConnected is still set.
    disconnect();
    connectStep();
}

void AsyncSerialImpl::disconnect()
{
    isConnected = false;
    error_code error;
    port.close(error);
    if (error)
        Logging() << "AsyncSerial: closing " << devicePath << " failed: " << error.message();
}

template <typename Job>
auto AsyncSerialImpl::onIoThread(Job job) -> decltype(job())
{
    // The task lives on this stack and is posted by reference, so get() has to wait for it; get()
    // also rethrows what the job threw. The I/O thread must be running and must not be the caller,
    // or the wait would not end.
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    asio::post(ioContext, [&task] { task(); });
    return result.get();
}

bool AsyncSerialImpl::setBaudrate(unsigned int rate)
{
    std::lock_guard<std::mutex> lock(controlMutex);
    if (!isRunning || !ioThread.joinable())
        return false;
    return onIoThread([this, rate] {
        if (!port.is_open())
            throw boost::system::system_error(asio::error::bad_descriptor, "Unable to set baudrate");
        const asio::serial_port_base::baud_rate option(rate);
        port.set_option(option); // throws when refused
        // Stored only after the device took the rate, so reconnecting uses the last accepted one.
        baudRate = option;
        return true;
    });
}

bool AsyncSerialImpl::clearBuffers(bool input, bool output)
{
    if (!input && !output)
        return true;
    std::lock_guard<std::mutex> lock(controlMutex);
    if (!isRunning || !ioThread.joinable())
        return false;
    const int queues = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
    // Flushes the system's queues only; bytes still waiting in writeQueue are sent later.
    return onIoThread([this, queues] { return port.is_open() && ::tcflush(port.native_handle(), queues) == 0; });
}

void AsyncSerialImpl::setReadCallback(AsyncSerial::ReadCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    // Swapping leaves the old callback in the parameter, which is destroyed after the lock is
    // released.
    readCallback.swap(callback);
}

AsyncSerial::AsyncSerial(const std::string& devicePath, int connectTimeoutMs, LogFile& log,
                         asio::serial_port_base::baud_rate baudRate, asio::serial_port_base::parity parity,
                         asio::serial_port_base::character_size characterSize,
                         asio::serial_port_base::flow_control flowControl, asio::serial_port_base::stop_bits stopBits)
    : mImpl(std::make_shared<AsyncSerialImpl>(devicePath, connectTimeoutMs, log, baudRate, parity, characterSize,
                                              flowControl, stopBits))
{
    mImpl->open();
}

AsyncSerial::~AsyncSerial()
{
    try
    {
        mImpl->close();
    }
    catch (...)
    {
    }
}

void AsyncSerial::open()
{
    mImpl->open();
}

void AsyncSerial::close()
{
    mImpl->close();
}

bool AsyncSerial::write(const std::vector<char>& data)
{
    return mImpl->write(data);
}

bool AsyncSerial::setBaudrate(unsigned int rate) const
{
    return mImpl->setBaudrate(rate);
}

bool AsyncSerial::setEventChar(char) const
{
    return false;
}

bool AsyncSerial::clearBuffers(bool input, bool output)
{
    return mImpl->clearBuffers(input, output);
}

void AsyncSerial::setReadCallback(ReadCallback callback)
{
    mImpl->setReadCallback(std::move(callback));
}

void AsyncSerial::clearReadCallback()
{
    mImpl->setReadCallback(ReadCallback());
}

CallbackAsyncSerial::~CallbackAsyncSerial()
{
    // Runs before the base destructor closes the port, and waits for a callback in progress, so
    // the receiver is not called once this returns.
    clearCallback();
}

void CallbackAsyncSerial::setCallback(ReadCallback callback)
{
    setReadCallback(std::move(callback));
}

void CallbackAsyncSerial::clearCallback()
{
    clearReadCallback();
}
