#include "kxcan/can/ipc_can/IpcCanAdapter.h"

#include "image/Logging.h"

#include <iostream>

int IpcCanAdapter::mPortIndex = 0;

IpcCanAdapter::IpcCanAdapter(std::string channelName) : mChannelName(std::move(channelName)) {}

IpcCanAdapter::~IpcCanAdapter()
{
    try
    {
        close();
    }
    catch (...)
    {
        Logging() << "~IpcCanAdapter EXCEPTION!";
    }
}

bool IpcCanAdapter::getFirstChannelName(std::string&)
{
    mPortIndex = 0;
    return false;
}

bool IpcCanAdapter::getNextChannelName(std::string&)
{
    return false;
}

bool IpcCanAdapter::open()
{
    std::lock_guard<std::mutex> lock(mLifecycleMutex);
    // A second loop thread over the running one would end the process.
    if (mIsOpen)
        return false;

    std::string error;
    if (!IpcChannel::openAnew(mSharedMemory, mSettings.isServer, mChannelName, error))
    {
        std::lock_guard<std::mutex> errorLock(mErrorMutex);
        mErrorDescription = std::move(error);
        return false;
    }

    // A new session starts with nothing left over from an earlier one.
    mTransmitQueue.clear();
    mSentQueue.clear();
    mReceiveQueue.clear();
    mAwaitingConfirmation.clear();
    mConfirmationArmed = false;
    mServerGone = false;

    mIsOpen.exchange(true);
    mPoll.start([this](const boost::system::error_code& error) { tick(error); });
    return true;
}

void IpcCanAdapter::close()
{
    std::lock_guard<std::mutex> lock(mLifecycleMutex);
    if (!mIsOpen.exchange(false))
        return;
    mIsBusOn.exchange(false);
    // The timers belong to the loop's thread: they are cancelled there.
    mPoll.cancelStep();
    mPoll.post([this] { mConfirmationTimer.cancel(); });
    stopIoThread();
}

void IpcCanAdapter::stopIoThread()
{
    if (mPoll.joinable())
        mPoll.join();
    // A client that found its server gone ended its loop early; what was posted since runs now, so that
    // nothing of this session is left for the next one.
    mPoll.context().restart();
    mPoll.context().run();
}

void IpcCanAdapter::armTick()
{
    mPoll.rearm(std::chrono::milliseconds(mSettings.pollPeriodMs));
}

void IpcCanAdapter::tick(const boost::system::error_code& error)
{
    if (error)
        return;
    auto& shared = *mSharedMemory;
    if (shared.isServer)
        shared.beat(mIsBusOn.load());
    if (!mIsOpen.load())
        return;
    if (!shared.isServer && !shared.serverAlive(Clock::now(), kKeepAliveTimeout))
    {
        // Standard error: a program's standard output carries its progress records. Written before the bus
        // goes off, so that whoever sees the state change finds the line.
        std::cerr << "Server disconnected." << std::endl;
        mServerGone = true;
        mIsBusOn.exchange(false);
        return;
    }
    receiveFrame();
    doSend();
    armTick();
}

void IpcCanAdapter::receiveFrame()
{
    CanMessagePtr frame;
    if (mSharedMemory->takeFrame(frame) != IpcCanAdapterSharedMemory::Take::Frame)
        return;
    // Refused by the filter or finding the queue full: dropped, as on a bus.
    if (passesFilter(*frame))
        mReceiveQueue.push(frame, 0);
}

bool IpcCanAdapter::passesFilter(const CanMessage& frame) const
{
    if (!mFilter)
        return true;
    return frame.mExtended == mFilter->extended && ((frame.mId ^ mFilter->code) & mFilter->mask) == 0;
}

void IpcCanAdapter::doSend()
{
    if (!mIsOpen.load() || mServerGone || mTransmitQueue.size() == 0)
        return;
    auto& shared = *mSharedMemory;
    if (!shared.isWriteSlotFree())
        return;
    CanMessagePtr frame;
    if (!mTransmitQueue.pop(frame, 0))
        return;
    shared.putFrame(*frame);
    mAwaitingConfirmation.push_back({frame, Clock::now() + kConfirmationDelay});
    armConfirmation();
}

void IpcCanAdapter::armConfirmation()
{
    if (mConfirmationArmed || mAwaitingConfirmation.empty())
        return;
    mConfirmationArmed = true;
    mConfirmationTimer.expires_at(mAwaitingConfirmation.front().due);
    mConfirmationTimer.async_wait([this](const boost::system::error_code& error) { confirmDue(error); });
}

void IpcCanAdapter::confirmDue(const boost::system::error_code& error)
{
    mConfirmationArmed = false;
    if (error)
        return;
    // Every written frame once, in the order of writing, none before its delay has passed.
    const auto now = Clock::now();
    while (!mAwaitingConfirmation.empty() && mAwaitingConfirmation.front().due <= now)
    {
        auto frame = std::move(mAwaitingConfirmation.front().frame);
        mAwaitingConfirmation.pop_front();
        if (mIsBusOn.load())
            mSentQueue.push(std::move(frame), 0);
    }
    armConfirmation();
}

bool IpcCanAdapter::sendMessage(CanMessagePtr message, unsigned int)
{
    if (!message || message->mLength > IpcCanAdapterSharedMemory::kMaxDataLength || !mIsBusOn.load())
        return false;
    if (!mTransmitQueue.push(std::move(message), 0))
        return false;
    mPoll.post([this] { doSend(); });
    return true;
}

int IpcCanAdapter::numReceivedMessagesAvailable()
{
    return static_cast<int>(mReceiveQueue.size());
}

bool IpcCanAdapter::getReceivedMessage(CanMessagePtr& message, unsigned int timeoutMs)
{
    return mIsOpen.load() && mReceiveQueue.pop(message, timeoutMs);
}

int IpcCanAdapter::numSentMessagesAvailable()
{
    return static_cast<int>(mSentQueue.size());
}

bool IpcCanAdapter::getSentMessage(CanMessagePtr& message, unsigned int timeoutMs)
{
    return mIsOpen.load() && mSentQueue.pop(message, timeoutMs);
}

int IpcCanAdapter::getErrorCode()
{
    return 0;
}

void IpcCanAdapter::getErrorDescription(int, std::string& text, int* output)
{
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        text = mErrorDescription;
    }
    if (output)
        *output = 0;
}

void IpcCanAdapter::getErrorCounters(int* transmitErrors, int* receiveErrors)
{
    if (transmitErrors)
        *transmitErrors = -1;
    if (receiveErrors)
        *receiveErrors = -1;
}

std::string IpcCanAdapter::getName()
{
    return mChannelName;
}

bool IpcCanAdapter::setParameter(std::string name, std::string value)
{
    return mSettings.set(name, value);
}

bool IpcCanAdapter::setBaudRate(unsigned int bitsPerSecond)
{
    // Kept only: the channel has no bit rate.
    mBaudRate = bitsPerSecond;
    return true;
}

int IpcCanAdapter::getNumberOfFilters()
{
    return 1;
}

bool IpcCanAdapter::setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended)
{
    if (filter != 0)
        return false;
    mFilter = Filter{code, mask, extended};
    return true;
}

bool IpcCanAdapter::goBusOn()
{
    // A client whose server went away stays off: nothing it queued would ever be written.
    if (mIsOpen.load() && !mServerGone)
    {
        mIsBusOn.exchange(true);
        // The I/O thread may have found the server gone meanwhile.
        if (mServerGone)
            mIsBusOn.exchange(false);
    }
    return mIsBusOn.load();
}

bool IpcCanAdapter::goBusOff()
{
    mIsBusOn.exchange(false);
    return true;
}

int IpcCanAdapter::getState()
{
    if (!mIsOpen.load())
        return 0;
    return mIsBusOn.load() ? 1 : 3;
}

void IpcCanAdapter::destroy()
{
    delete this;
}
