/*
 * Bridges caller threads, which open, read, send and close, and the I/O thread of the TCP stream,
 * which pushes arriving bytes through rxCallback into a ring that getReceived empties. The two
 * sides meet under mRxMutex, and mRxChanged wakes a waiting reader. mCloseMutex keeps the stream
 * and the ring in place during a read, mSendMutex keeps the stream in place during a send, and
 * open and close take both in that order. Parameters are set before open, which builds a new
 * stream from them each time.
 */
#include "kxserial/serial/socket_serial/SocketSerialAdapter.h"

#include "image/Logging.h"
#include "kxserial/serial/plugin/ParameterText.h"
#include "kxserial/serial/socket_serial/AsyncSocket.h"
#include "kxserial/serial/socket_serial/SocketChannelName.h"

#include <algorithm>
#include <chrono>
#include <iostream>

SocketSerialAdapter::SocketSerialAdapter(std::string channelName, unsigned int)
    : mChannelName(std::move(channelName))
{
}

SocketSerialAdapter::~SocketSerialAdapter()
{
    // mSocket is declared first and so destroyed last, after the mutexes and the ring that its I/O
    // thread uses in rxCallback; closing here ends that thread while they still exist. An
    // exception leaving a destructor would end the process, hence the catch-all.
    try
    {
        close();
    }
    catch (...)
    {
        Logging() << "~SocketSerialAdapter EXCEPTION!";
    }
}

bool SocketSerialAdapter::open()
{
    std::lock_guard<std::mutex> closeLock(mCloseMutex);
    std::lock_guard<std::mutex> sendLock(mSendMutex);
    if (mIsOpen)
        return false;

    SocketChannelName channel;
    std::string invalid;
    if (!SocketChannelName::parse(mChannelName, channel, invalid))
    {
        Logging() << invalid;
        // Callers show the error description as the reason of a failed open.
        std::lock_guard<std::mutex> errorLock(mErrorMutex);
        mErrorDescription = invalid;
        return false;
    }

    {
        // Each opening starts with an empty ring and no pending loss notice, so nothing unread
        // from an earlier connection reaches the new one's readers.
        std::lock_guard<std::mutex> rxLock(mRxMutex);
        mReceiveBuffer = std::make_unique<ReceiveQueue>();
        mReceivedCount = 0;
        mClosedNotices = 0;
        mReadHeld = false;
    }

    mSocket.reset();
    auto socket = std::make_unique<CallbackAsyncSocket>(mConnectTimeoutMs.load(), mLog);
    socket->setCallback([this](const char* data, std::size_t length) { return rxCallback(data, length); });
    socket->setReconnect(mReconnect);
    {
        // open holds mCloseMutex and mSendMutex while it connects, so cancelOpen reaches the
        // stream through this pointer under mCancelMutex alone. The pointer is cleared before the
        // stream is destroyed or moved.
        std::lock_guard<std::mutex> cancelLock(mCancelMutex);
        mOpeningSocket = socket.get();
    }
    bool opened = true;
    try
    {
        socket->open(channel.host, channel.port, channel.listenAddress);
    }
    catch (const std::exception&)
    {
        opened = false;
    }
    {
        std::lock_guard<std::mutex> cancelLock(mCancelMutex);
        mOpeningSocket = nullptr;
    }
    if (!opened)
    {
        {
            std::lock_guard<std::mutex> errorLock(mErrorMutex);
            mErrorDescription = "Unable to open socket connection.";
        }
        socket.reset();
        return false;
    }
    mSocket = std::move(socket);

    // The stream's I/O thread may be tracing already.
    mSocket->withLog([this](LogFile& log) {
        if (!log.mFileName.empty())
        {
            auto file = std::make_unique<std::ofstream>(log.mFileName, std::ios::out | std::ios::trunc);
            if (file->is_open())
            {
                mLogStream = std::move(file);
                log.mOwnedFileStream = mLogStream.get();
                log.mDebugStream = mLogStream.get();
            }
        }
        log.mStartTime = std::chrono::system_clock::now();
    });
    mIsOpen = true;
    return true;
}

void SocketSerialAdapter::close()
{
    std::lock_guard<std::mutex> closeLock(mCloseMutex);
    std::lock_guard<std::mutex> sendLock(mSendMutex);
    if (!mIsOpen)
        return;
    mIsOpen = false;
    mRxChanged.change();
    // mRxMutex must not be held here: the thread being joined may be inside rxCallback waiting for
    // it.
    mSocket.reset(); // closes the stream and joins its I/O thread
    mReceivedCount = 0;
    // Only after the join, since the I/O thread traces into this file.
    releaseLogFile();
}

void SocketSerialAdapter::releaseLogFile()
{
    if (!mLogStream)
        return;
    if (mLog.mDebugStream == mLogStream.get())
        mLog.mDebugStream = &mLog.mFileStream;
    mLog.mOwnedFileStream = nullptr;
    mLogStream->close();
    mLogStream.reset();
}

void SocketSerialAdapter::cancelOpen()
{
    std::lock_guard<std::mutex> cancelLock(mCancelMutex);
    if (mOpeningSocket)
        mOpeningSocket->cancelConnect();
}

std::size_t SocketSerialAdapter::rxCallback(const char* data, std::size_t length)
{
    std::size_t taken = length;
    {
        std::lock_guard<std::mutex> rxLock(mRxMutex);
        if (length == 0)
        {
            if (mClosedNotices == 0)
                mClosedNotices = 1;
        }
        else if (mClosedNotices == 0 && mReceiveBuffer)
        {
            // What does not fit stays with the stream until a read makes room.
            taken = mReceiveBuffer->push(data, length);
            mReceivedCount += static_cast<int>(taken);
            // With 4000 bytes in the ring, only 96 of a 512-byte chunk fit; the answer 96 leaves
            // 416 with the stream, and mReadHeld tells getReceived to ask for them.
            mReadHeld = taken < length;
        }
    }
    mRxChanged.change();
    return taken;
}

bool SocketSerialAdapter::atleastNumCharsAvailableOrClosed(int count) const
{
    return mReceivedCount >= count || mClosedNotices > 0 || !mIsOpen;
}

bool SocketSerialAdapter::getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs)
{
    std::lock_guard<std::mutex> closeLock(mCloseMutex);
    if (!mIsOpen)
        return false;

    std::unique_lock<std::mutex> rxLock(mRxMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!atleastNumCharsAvailableOrClosed(count))
    {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        // Read before the lock is released: bytes arriving between the unlock and the sleep change
        // the word, so the sleep ends at once instead of missing them. The lock has to go because
        // rxCallback needs it to deliver.
        const std::uint32_t seen = mRxChanged.value();
        rxLock.unlock();
        mRxChanged.sleepWhile(seen, left);
        rxLock.lock();
    }

    if (!mIsOpen || !mReceiveBuffer)
        return false;
    // Waiting bytes go out before a loss notice. With count 10 and 4 bytes received when the peer
    // leaves, this call appends the 4 and the next returns true with nothing appended.
    if (mReceivedCount > 0)
    {
        const std::size_t held = buffer.size();
        buffer.resize(held + std::min<std::size_t>(count, static_cast<std::size_t>(mReceivedCount.load())));
        const std::size_t taken = mReceiveBuffer->pop(buffer.data() + held, buffer.size() - held);
        buffer.resize(held + taken);
        mReceivedCount -= static_cast<int>(taken);
        const bool resume = mReadHeld && taken > 0;
        if (resume)
            mReadHeld = false;
        // Released first, since the bytes offered again pass through rxCallback, which takes this
        // mutex.
        rxLock.unlock();
        // Under closeMutex the stream stays.
        if (resume)
            mSocket->resumeReading();
        return true;
    }
    if (mClosedNotices > 0)
    {
        --mClosedNotices;
        return true;
    }
    return false;
}

bool SocketSerialAdapter::send(const std::vector<char>& data)
{
    std::lock_guard<std::mutex> sendLock(mSendMutex);
    if (!mIsOpen || !mSocket)
        return false;
    return mSocket->write(data);
}

bool SocketSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int)
{
    return false;
}

unsigned int SocketSerialAdapter::numReceivedCharsAvailable() const
{
    std::lock_guard<std::mutex> rxLock(mRxMutex);
    return unsigned(mReceivedCount.load());
}

int SocketSerialAdapter::getErrorCode()
{
    return 0;
}

void SocketSerialAdapter::getErrorDescription(int, std::string& text, int* extra)
{
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        text = mErrorDescription;
    }
    if (extra)
        *extra = 0;
}

std::string SocketSerialAdapter::getName()
{
    return mChannelName;
}

SerialAdapter::SerialAdapterType SocketSerialAdapter::getType()
{
    return SocketSerial;
}

bool SocketSerialAdapter::setParameter(std::string name, std::string value)
{
    if (name == "log_file")
    {
        // A console stream takes effect at once and clears the file name so that open leaves it in
        // place; a file name only waits for open.
        if (value == "std::cout" || value == "std::cerr")
        {
            mLog.mDebugStream = value == "std::cout" ? &std::cout : &std::cerr;
            mLog.mFileName.clear();
        }
        else
        {
            mLog.mFileName = value;
        }
        return true;
    }
    if (name == "reconnect")
    {
        // Any value but "0", even an empty one, turns reconnecting on.
        mReconnect = value != "0";
        return true;
    }
    if (name == "connect_timeout_ms")
    {
        int number = 0;
        if (!parseDecimalInt(value, number) || number <= 0)
            return false;
        mConnectTimeoutMs = number;
        return true;
    }
    return false;
}

bool SocketSerialAdapter::setBaudRate(unsigned int)
{
    return true;
}

bool SocketSerialAdapter::setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity)
{
    return false;
}

int SocketSerialAdapter::getState()
{
    return 0;
}

void SocketSerialAdapter::destroy()
{
    // The object must come from new, and the caller's pointer is dead afterwards.
    delete this;
}
