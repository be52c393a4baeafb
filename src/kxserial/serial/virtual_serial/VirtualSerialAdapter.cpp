/*
 * Sits between caller threads and the shared VirtualSerialLine: send fills a queue and schedules a
 * step, the line's I/O thread empties it with drainSendQueue and puts the bytes into the other
 * adapters with deliver, and getReceived pops them there. open and close hold mStateMutex, then
 * mIoMutex; a read takes only the first and a send only the second, so the two can overlap. The
 * I/O thread takes neither, which lets open and close wait for it while holding both.
 */
#include "kxserial/serial/virtual_serial/VirtualSerialAdapter.h"

#include "image/Logging.h"
#include "kxserial/serial/plugin/BaudRates.h"
#include "kxserial/serial/virtual_serial/VirtualSerialLine.h"

#include <boost/chrono/system_clocks.hpp>

#include <algorithm>
#include <chrono>

VirtualSerialAdapter::VirtualSerialAdapter(std::string channelName, unsigned int baudRate)
    : mHandle(VirtualSerialLine::instance().takeHandle()), mChannelName(std::move(channelName))
{
    setBaudRate(baudRate);
    Logging() << "Virtual serial adapter created: " << mHandle;
}

VirtualSerialAdapter::~VirtualSerialAdapter()
{
    try
    {
        Logging() << "Virtual serial adapter destroyed: " << mHandle;
        // The adapter must be off the register before its handle goes back, or the next adapter
        // given that handle could clash with it.
        close();
        VirtualSerialLine::instance().returnHandle(mHandle);
    }
    catch (...)
    {
        Logging() << "Exception in destructor ~VirtualSerialAdapter.";
    }
}

bool VirtualSerialAdapter::open()
{
    std::lock_guard<std::mutex> stateLock(mStateMutex);
    std::lock_guard<std::mutex> ioLock(mIoMutex);
    if (mIsOpen)
        return false;
    VirtualSerialLine::instance().attach(mHandle, this);
    // Set once the adapter is registered; until then the line's steps pass it over.
    mIsOpen.exchange(true);
    return true;
}

void VirtualSerialAdapter::close()
{
    std::lock_guard<std::mutex> stateLock(mStateMutex);
    std::lock_guard<std::mutex> ioLock(mIoMutex);
    if (!mIsOpen)
        return;
    // Cleared first, so steps still to run skip this adapter; when detach returns, none can find
    // it and it may be destroyed.
    mIsOpen.exchange(false);
    VirtualSerialLine::instance().detach(mHandle);
}

bool VirtualSerialAdapter::send(const std::vector<char>& data)
{
    std::lock_guard<std::mutex> ioLock(mIoMutex);
    if (!mIsOpen)
        return false;
    // A frame goes onto the line whole or not at all: a cut frame would reach the peer as garbage.
    if (!mSendQueue.pushAll(data.begin(), data.end(), kSendWaitMs))
        return false;
    VirtualSerialLine::instance().scheduleSend(mHandle);
    return true;
}

void VirtualSerialAdapter::drainSendQueue(std::vector<char>& bytes)
{
    char byte = 0;
    // A wait of 0 ends the loop at the first empty pop, as the I/O thread serves every open
    // adapter and must not block.
    while (mSendQueue.pop(byte, 0))
        bytes.push_back(byte);
}

void VirtualSerialAdapter::deliver(const std::vector<char>& bytes)
{
    // A full receiver loses the byte, as a serial line would.
    for (const char byte : bytes)
        (void)mReceiveQueue.push(byte, 0);
}

bool VirtualSerialAdapter::getReceived(std::vector<char>& data, unsigned short count, unsigned int timeoutMs)
{
    using Clock = boost::chrono::steady_clock;
    std::lock_guard<std::mutex> stateLock(mStateMutex);
    if (!mIsOpen)
        return false;
    // One deadline covers the whole call: asking for 10 bytes within 100 ms waits 100 ms in all,
    // not per byte, and the bytes got by then are kept.
    const auto deadline = Clock::now() + boost::chrono::milliseconds(timeoutMs);
    unsigned short appended = 0;
    while (appended < count)
    {
        if (Clock::now() > deadline)
            break;
        char byte = 0;
        if (!mReceiveQueue.popUntil(byte, deadline))
            break;
        data.push_back(byte);
        ++appended;
    }
    return !data.empty();
}

bool VirtualSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int)
{
    return false;
}

unsigned int VirtualSerialAdapter::numReceivedCharsAvailable() const
{
    return static_cast<unsigned int>(mReceiveQueue.size());
}

int VirtualSerialAdapter::getErrorCode()
{
    return 0;
}

void VirtualSerialAdapter::getErrorDescription(int, std::string& text, int* extra)
{
    text.clear();
    if (extra)
        *extra = 0;
}

std::string VirtualSerialAdapter::getName()
{
    return mChannelName;
}

SerialAdapter::SerialAdapterType VirtualSerialAdapter::getType()
{
    return VirtualSerial;
}

bool VirtualSerialAdapter::setParameter(std::string, std::string)
{
    return false;
}

bool VirtualSerialAdapter::setBaudRate(unsigned int bitsPerSecond)
{
    // Recorded only: the rate means nothing on this line.
    const bool accepted = isAcceptedBaudRate(bitsPerSecond);
    mBaudRate = accepted ? bitsPerSecond : 0;
    return accepted;
}

bool VirtualSerialAdapter::setParameters(unsigned int bitsPerSecond, unsigned short, unsigned short,
                                         SerialAdapterParity)
{
    // The rate is recorded although the answer is false.
    setBaudRate(bitsPerSecond);
    return false;
}

int VirtualSerialAdapter::getState()
{
    return 0;
}

void VirtualSerialAdapter::destroy()
{
    delete this;
}
