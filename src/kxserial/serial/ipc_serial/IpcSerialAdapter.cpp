/*
 * Carries a byte stream between two processes through shared memory with one mailbox per
 * direction. After open, a timer tick on the I/O thread does all the regular work: the server
 * advances its counter, a client checks that the server is alive, then one waiting block is
 * received and one sent. Closing lets the last tick run out instead of cancelling it. A client
 * that loses its server queues a marker for the reader and stops ticking.
 */
#include "kxserial/serial/ipc_serial/IpcSerialAdapter.h"

#include "image/Logging.h"
#include "kxserial/serial/ipc_serial/IpcMailbox.h"
#include "kxserial/serial/plugin/BaudRates.h"


#include <algorithm>
#include <chrono>
#include <iostream>

namespace {

// Goes through signed char so the result does not depend on the platform's plain char: byte 0xFF
// gives -1.
std::int16_t widen(char byte)
{
    return static_cast<std::int16_t>(static_cast<signed char>(byte));
}

} // namespace

IpcSerialAdapter::IpcSerialAdapter(std::string channelName, unsigned int)
    : PolledSerialAdapter(std::move(channelName), "IpcSerialAdapter IoService", "[IPC]:")
{
}

IpcSerialAdapter::~IpcSerialAdapter()
{
    try
    {
        close();
    }
    catch (...)
    {
        Logging() << "~IpcSerialAdapter EXCEPTION!";
    }
}

bool IpcSerialAdapter::open()
{
    std::lock_guard<std::mutex> lock(mLifecycleMutex);
    if (mIsOpen)
        return false;
    if (mPoll.joinable())
        mPoll.join();

    std::string error;
    if (!IpcChannel::openAnew(mSharedMemory, mSettings.isServer, mChannelName, error))
    {
        setError(std::move(error));
        return false;
    }

    // A new session starts with nothing left over from an earlier one.
    mSendQueue.clear();
    mReceiveQueue.clear();
    mDisconnectPending = false;
    mMarkerWaiting = false;

    // Must be set before the thread starts, or the first tick would find the adapter closed and
    // end the loop.
    mIsOpen.exchange(true);
    mPoll.start([this](const boost::system::error_code& error) { tick(error); });
    return true;
}

void IpcSerialAdapter::close()
{
    std::lock_guard<std::mutex> lock(mLifecycleMutex);
    stopIoThread();
}

void IpcSerialAdapter::stopIoThread()
{
    mIsOpen.exchange(false);
    // The pending tick sees the adapter closed, writes the server's last counter value and ends the loop.
    if (mPoll.joinable())
        mPoll.join();
}

void IpcSerialAdapter::armTick()
{
    // The period is read each time, so a changed setting applies from the next rearm.
    mPoll.rearm(std::chrono::milliseconds(mSettings.pollPeriodMs));
}

void IpcSerialAdapter::tick(const boost::system::error_code& error)
{
    if (error)
        return;
    auto& shared = *mSharedMemory;
    // Read once, so that the counter update and the decision to stop agree. With two reads, a
    // close in between could end the loop without the server's closing update.
    const bool open = mIsOpen.load();
    if (shared.isServer)
        shared.beat(open);
    if (!open)
        return;

    // Once the server is given up, the waiting marker alone leads here: a server that comes back
    // does not revive the session.
    if (!shared.isServer && (mMarkerWaiting || !shared.serverAlive(std::chrono::steady_clock::now(), kServerTimeout)))
    {
        if (!mMarkerWaiting)
            std::cout << "Server disconnected." << std::endl;
        // The marker must reach the reader: while the queue is full it is offered again next tick.
        mMarkerWaiting = !mReceiveQueue.push(kDisconnectMarker, 0);
        if (mMarkerWaiting)
            armTick();
        // With the marker queued, no further tick is armed; mIsOpen is left as it is.
        return;
    }

    receiveBlock();
    doSend();
    armTick();
}

void IpcSerialAdapter::receiveBlock()
{
    auto& mailbox = *mSharedMemory->readBuffer();
    std::uint64_t length = 0;
    switch (ipc_mailbox::peek(mailbox, mBlock, length))
    {
    case ipc_mailbox::Peek::Empty:
        return;
    case ipc_mailbox::Peek::BadLength:
        Logging() << "[IPC]:dropped a block of invalid length " << length << " on " << mChannelName;
        // Released although nothing was taken, since the peer could not send again while the flag
        // is up.
        ipc_mailbox::release(mailbox);
        return;
    case ipc_mailbox::Peek::Block:
        break;
    }
    std::vector<std::int16_t> entries(mBlock.size());
    std::transform(mBlock.begin(), mBlock.end(), entries.begin(), widen);
    // Taken only when the whole block fits; otherwise it stays in the mailbox and the peer waits.
    if (mReceiveQueue.pushAll(entries.begin(), entries.end(), 0))
        ipc_mailbox::release(mailbox);
}

void IpcSerialAdapter::sendQueued()
{
    doSend();
}

void IpcSerialAdapter::doSend()
{
    // sendQueued can lead here outside a tick, so the channel is checked before use.
    if (!mSharedMemory || !mSharedMemory->writeBuffer() || mSendQueue.size() == 0)
        return;
    auto& mailbox = *mSharedMemory->writeBuffer();
    // Tested before any byte leaves the queue, so nothing is lost while the peer has yet to take
    // the previous block.
    if (!ipc_mailbox::isFree(mailbox))
        return;
    char block[IpcSerialAdapterSharedMemory::kBlockSize];
    std::size_t count = 0;
    // Takes what is there without waiting: 600 queued bytes go out as a block of 512 and, once the
    // peer has taken it, one of 88.
    while (count < sizeof(block) && mSendQueue.pop(block[count], 0))
        ++count;
    if (count > 0)
        ipc_mailbox::fill(mailbox, block, count);
}

SerialAdapter::SerialAdapterType IpcSerialAdapter::getType()
{
    return IpcSerial;
}

bool IpcSerialAdapter::setParameter(std::string name, std::string value)
{
    return mSettings.set(name, value);
}

bool IpcSerialAdapter::setBaudRate(unsigned int bitsPerSecond)
{
    // Recorded only: the rate means nothing on this channel.
    const bool accepted = isAcceptedBaudRate(bitsPerSecond);
    // A refused rate is recorded as 0 and does not leave the previous one standing.
    mBaudRate = accepted ? bitsPerSecond : 0;
    return accepted;
}

bool IpcSerialAdapter::setParameters(unsigned int bitsPerSecond, unsigned short, unsigned short, SerialAdapterParity)
{
    setBaudRate(bitsPerSecond);
    // False even when the rate was accepted and recorded, because framing is not applied.
    return false;
}

// There is no list of channels to walk; the name is left untouched.
bool IpcSerialAdapter::getFirstChannelName(std::string&)
{
    mPortIndex = 0;
    return false;
}

bool IpcSerialAdapter::getNextChannelName(std::string&)
{
    return false;
}
