/*
 * Puts a blocking, count-based receive interface over a serial port that delivers bytes by
 * callback. open() creates the port and connects it to receive(), which fills a queue on the
 * port's I/O thread; getReceived() waits on that queue and empties it, while send() hands bytes
 * straight to the port. Locks are taken in the order mStateMutex, mTxMutex, mRxMutex, and
 * receive() takes only the last. Baud rate, timeout and event character are remembered while
 * closed and used by the next open().
 */
#include "kxserial/serial/boost_serial/BoostSerialAdapter.h"

#include "image/Logging.h"
#include "kxserial/serial/boost_serial/AsyncSerial.h"
#include "kxserial/serial/plugin/BaudRates.h"
#include "kxserial/serial/plugin/ParameterText.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

namespace {

const char* const kUnableToSetBaudrate = "Unable to set baudrate.";

} // namespace

BoostSerialAdapter::BoostSerialAdapter(std::string channelName, unsigned int baudRate)
    : mChannelName(std::move(channelName))
{
    setBaudRate(baudRate);
}

BoostSerialAdapter::~BoostSerialAdapter()
{
    try
    {
        close();
    }
    catch (...)
    {
        Logging() << "Exception in destructor ~BoostSerialAdapter.";
    }
}

bool BoostSerialAdapter::open()
{
    std::lock_guard<std::mutex> stateLock(mStateMutex);
    std::lock_guard<std::mutex> txLock(mTxMutex);
    if (mIsOpen)
        return false;

    mLogFile.mStartTime = std::chrono::system_clock::now();
    std::unique_ptr<CallbackAsyncSerial> port;
    try
    {
        using Options = boost::asio::serial_port_base;
        // The constructor connects and can take the whole connect timeout, during which both locks
        // are held and send() and getReceived() wait.
        port = std::make_unique<CallbackAsyncSerial>(
            mChannelName, mConnectTimeoutMs.load(), mLogFile, Options::baud_rate(mBaudRate.load()),
            Options::parity(Options::parity::none), Options::character_size(8),
            Options::flow_control(Options::flow_control::none), Options::stop_bits(Options::stop_bits::one));
    }
    catch (const std::exception&)
    {
        setErrorDescription("Unable to open port.");
        mPort.reset();
        return false;
    }
    mPort = std::move(port);

    {
        // Queue and counter start fresh before the callback is installed, since receive() may run
        // at once afterwards.
        std::lock_guard<std::mutex> rxLock(mRxMutex);
        mRxBuffer = std::make_unique<ReceiveQueue>();
        mRxCount = 0;
    }
    mPort->setCallback([this](const char* data, std::size_t length) { receive(data, length); });

    // A negative value skips this step. A refusal is logged and does not fail the open.
    const int eventChar = mEventChar;
    if (eventChar >= 0 && !mPort->setEventChar(char(eventChar)))
        Logging() << "Unable to set event character on " << mChannelName << ".";

    mIsOpen = true;
    return true;
}

void BoostSerialAdapter::close()
{
    // Waits for a getReceived() in progress, which holds mStateMutex for its whole wait.
    std::lock_guard<std::mutex> stateLock(mStateMutex);
    std::lock_guard<std::mutex> txLock(mTxMutex);
    if (!mIsOpen)
        return;
    mIsOpen = false;
    mRxCondition.notify_one();
    // mRxMutex must not be held here: the I/O thread may be in receive() waiting for it while this
    // call waits for that thread. The counter is reset after the join, when receive() can no
    // longer raise it.
    mPort.reset(); // closes the device and joins its I/O thread
    mRxCount = 0;
}

void BoostSerialAdapter::receive(const char* data, std::size_t length)
{
    {
        std::lock_guard<std::mutex> rxLock(mRxMutex);
        if (!mRxBuffer)
            return;
        for (std::size_t i = 0; i < length; ++i)
        {
            if (!mRxBuffer->push(data[i]))
                break; // full: the rest of this chunk is lost
            // Counts stored bytes only, so the counter matches the queue: 5 bytes arriving with
            // room for 3 raise it by 3.
            ++mRxCount;
        }
    }
    mRxCondition.notify_one();
}

// Appends to buffer without clearing it. A timeout with some data is a success: asked for 4 with 2
// on hand, it appends 2 and returns true; with none it returns false. A timeout of 0 takes what is
// there without waiting.
bool BoostSerialAdapter::getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs)
{
    std::lock_guard<std::mutex> stateLock(mStateMutex);
    if (!mIsOpen)
        return false;

    std::unique_lock<std::mutex> rxLock(mRxMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (mRxCount < int(count) && mIsOpen)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // Waits in slices of at most 100 ms, so 250 ms becomes 100, 100 and 50 when nothing
        // arrives, with the loop condition checked again after each.
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
        mRxCondition.wait_for(rxLock, slice);
    }

    if (!mIsOpen || mRxCount == 0 || !mRxBuffer)
        return false;
    char byte = 0;
    for (unsigned short moved = 0; moved < count && mRxBuffer->pop(byte); ++moved)
    {
        buffer.push_back(byte);
        --mRxCount;
    }
    return true;
}

bool BoostSerialAdapter::send(const std::vector<char>& data)
{
    // Taking only mTxMutex lets a send proceed while another thread sits in getReceived(), and
    // still keeps close() from destroying the port meanwhile.
    std::lock_guard<std::mutex> txLock(mTxMutex);
    if (!mIsOpen || !mPort)
        return false;
    return mPort->write(data);
}

bool BoostSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int)
{
    return false;
}

unsigned int BoostSerialAdapter::numReceivedCharsAvailable() const
{
    std::lock_guard<std::mutex> rxLock(mRxMutex);
    return unsigned(mRxCount.load());
}

int BoostSerialAdapter::getErrorCode()
{
    return 0;
}

void BoostSerialAdapter::getErrorDescription(int, std::string& text, int* extra)
{
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        text = mErrorDescription;
    }
    if (extra)
        *extra = 0;
}

void BoostSerialAdapter::setErrorDescription(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mErrorMutex);
    mErrorDescription = text;
}

std::string BoostSerialAdapter::getName()
{
    return mChannelName;
}

SerialAdapter::SerialAdapterType BoostSerialAdapter::getType()
{
    return BoostSerial;
}

bool BoostSerialAdapter::setParameter(std::string name, std::string value)
{
    if (name == "log_file")
    {
        if (value == "std::cout" || value == "std::cerr")
        {
            mLogFile.mDebugStream = value == "std::cout" ? &std::cout : &std::cerr;
            mLogFile.mFileName.clear();
        }
        else
        {
            mLogFile.mFileName = value;
        }
        return true;
    }
    int number = 0;
    if (name == "connect_timeout_ms")
    {
        if (!parseDecimalInt(value, number) || number <= 0)
            return false;
        mConnectTimeoutMs = number;
        return true;
    }
    if (name == "event_char")
    {
        if (!parseDecimalInt(value, number) || number < 0 || number > 255)
            return false;
        // Stored before the port is asked, so the value stays for the next open() even when the
        // port refuses it.
        mEventChar = number;
        std::lock_guard<std::mutex> txLock(mTxMutex);
        if (mIsOpen && mPort)
            return mPort->setEventChar(char(number));
        return true;
    }
    return false;
}

bool BoostSerialAdapter::checkAndRecordBaudRate(unsigned int bitsPerSecond)
{
    if (!isAcceptedBaudRate(bitsPerSecond))
    {
        // A refused rate does not leave the previous one in place.
        mBaudRate = 0;
        return false;
    }
    mBaudRate = bitsPerSecond;
    return true;
}

bool BoostSerialAdapter::setBaudRate(unsigned int bitsPerSecond)
{
    if (!checkAndRecordBaudRate(bitsPerSecond))
        return false;
    std::lock_guard<std::mutex> txLock(mTxMutex);
    // While closed, recording the rate is enough, because open() passes it to the new port.
    if (!mIsOpen || !mPort)
        return true;
    try
    {
        return mPort->setBaudrate(bitsPerSecond);
    }
    catch (const std::exception&)
    {
        // Callers change rates on their worker threads, where an escaping exception would end the process.
        setErrorDescription(kUnableToSetBaudrate);
        return false;
    }
}

bool BoostSerialAdapter::setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short,
                                       SerialAdapterParity parity)
{
    if (mIsOpen)
        return false;
    // The rate is recorded before the data bits are checked, so a size outside 5 to 8 throws with
    // the new rate already in place.
    if (!checkAndRecordBaudRate(bitsPerSecond))
    {
        setErrorDescription(kUnableToSetBaudrate);
        return false;
    }
    if (dataBits < 5 || dataBits > 8)
        throw std::out_of_range("invalid character_size value");
    mParity = parity == EvenParity || parity == OddParity ? int(parity) : int(NoParity);
    mDataBits = dataBits;
    return true;
}

int BoostSerialAdapter::getState()
{
    return 0;
}

void BoostSerialAdapter::destroy()
{
    // The object must have been created with new, and the caller must not use it afterwards.
    delete this;
}
