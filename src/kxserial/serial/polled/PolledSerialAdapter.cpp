/*
 * Passes bytes between callers and the I/O thread through two bounded queues: send fills one and
 * posts sendQueued to the poll thread, while getReceived drains the other. A disconnect travels in
 * the receive queue as an entry outside the byte range, so it stays behind the bytes queued before
 * it. Both calls return false while the adapter is closed.
 */
#include "kxserial/serial/polled/PolledSerialAdapter.h"

#include <boost/chrono/system_clocks.hpp>

#include <utility>

PolledSerialAdapter::PolledSerialAdapter(std::string channelName, std::string threadName, std::string logTag)
    : mChannelName(std::move(channelName)), mPoll(std::move(threadName), std::move(logTag))
{
}

bool PolledSerialAdapter::getReceived(std::vector<char>& data, unsigned short count, unsigned int timeoutMs)
{
    using Clock = boost::chrono::steady_clock;
    if (!mIsOpen)
        return false;
    // One deadline covers the whole call, so a slow trickle of bytes cannot extend the wait.
    const auto deadline = Clock::now() + boost::chrono::milliseconds(timeoutMs);
    if (count == 0)
        return !data.empty();
    // Reading and clearing in one step reports a held-over disconnect once.
    if (mDisconnectPending.exchange(false))
        return true;

    unsigned short appended = 0;
    for (;;)
    {
        std::int16_t entry = 0;
        if (!mReceiveQueue.popUntil(entry, deadline))
            break;
        if (entry == kDisconnectMarker)
        {
            // Bytes taken in this call are returned now; the marker answers the next call.
            if (appended > 0)
                mDisconnectPending = true;
            return true;
        }
        // The marker test must come first: 256 masked to 8 bits is 0 and would pass for a byte. An
        // entry of -1 becomes 0xFF.
        data.push_back(static_cast<char>(entry & 0xFF));
        if (++appended >= count || Clock::now() > deadline)
            break;
    }
    return !data.empty();
}

bool PolledSerialAdapter::send(const std::vector<char>& data)
{
    if (!mIsOpen)
        return false;
    // A frame goes whole or not at all: a cut frame would reach the peer as garbage.
    if (!mSendQueue.pushAll(data.begin(), data.end(), kSendWaitMs))
        return false;
    mPoll.post([this] { sendQueued(); });
    return true;
}

bool PolledSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int)
{
    return false;
}

unsigned int PolledSerialAdapter::numReceivedCharsAvailable() const
{
    // A held-over disconnect counts as one entry, just as it did in the queue.
    return static_cast<unsigned int>(mReceiveQueue.size()) + (mDisconnectPending ? 1u : 0u);
}

int PolledSerialAdapter::getErrorCode()
{
    return 0;
}

void PolledSerialAdapter::getErrorDescription(int, std::string& text, int* extra)
{
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        text = mErrorDescription;
    }
    if (extra)
        *extra = 0;
}

std::string PolledSerialAdapter::getName()
{
    return mChannelName;
}

int PolledSerialAdapter::getState()
{
    return 0;
}

void PolledSerialAdapter::destroy()
{
    // Needs an adapter made with new; the caller must not touch it afterwards.
    delete this;
}

void PolledSerialAdapter::setError(std::string text)
{
    std::lock_guard<std::mutex> lock(mErrorMutex);
    mErrorDescription = std::move(text);
}
