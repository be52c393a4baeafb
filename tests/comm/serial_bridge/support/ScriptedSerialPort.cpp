/*
 * Plays a serial line from memory. Deliveries wait in a schedule ordered by due time, move to the
 * arrived queue when a receive call finds them due, and leave it from the front. No thread drives
 * the schedule: a blocked receive call sleeps until the next due time or its own end, whichever is
 * earlier. One mutex guards the script, the settings and the records, and one condition variable
 * wakes both receive calls waiting for input and tests waiting for a number of calls.
 */
#include "comm/serial_bridge/support/ScriptedSerialPort.h"

#include <algorithm>
#include <set>
#include <utility>

ScriptedSerialPort::ScriptedSerialPort(std::string name) : mName(std::move(name)) {}

void ScriptedSerialPort::deliver(const std::vector<char>& bytes, std::chrono::milliseconds after)
{
    std::vector<Item> items(bytes.begin(), bytes.end());
    std::lock_guard<std::mutex> lock(mMutex);
    // The due time sets the order, not the order of the calls: bytes due in 10 ms overtake bytes
    // scheduled earlier for 50 ms. Equal times keep the order of insertion.
    mScheduled.emplace(Clock::now() + after, std::move(items));
    // A receive call already asleep must work out its wake time anew, since this delivery may be
    // due sooner.
    mChanged.notify_all();
}

void ScriptedSerialPort::deliverEmptyRead(std::chrono::milliseconds after)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // An item without a value is the marker; it travels through the same queues as the bytes and
    // so keeps its place among them.
    mScheduled.emplace(Clock::now() + after, std::vector<Item>{std::nullopt});
    mChanged.notify_all();
}

void ScriptedSerialPort::flood(char byte)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFlood = byte;
    mChanged.notify_all();
}

std::size_t ScriptedSerialPort::floodReads() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFloodReads;
}

void ScriptedSerialPort::setReceiveFault(ReceiveFault fault)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFault = fault;
    mChanged.notify_all();
}

void ScriptedSerialPort::setSendResult(bool result)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSendResult = result;
}

void ScriptedSerialPort::setDevice(Device device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDevice = std::move(device);
}

std::vector<ScriptedSerialPort::ReceiveCall> ScriptedSerialPort::receiveCalls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceiveCalls;
}

std::vector<ScriptedSerialPort::SendCall> ScriptedSerialPort::sendCalls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSendCalls;
}

std::size_t ScriptedSerialPort::waitingBytes() const
{
    const auto isByte = [](const Item& item) { return item.has_value(); };
    std::lock_guard<std::mutex> lock(mMutex);
    std::size_t count = static_cast<std::size_t>(std::count_if(mArrived.begin(), mArrived.end(), isByte));
    const Clock::time_point now = Clock::now();
    // Due deliveries stay in the schedule until a receive call moves them, so they are counted
    // here as well. Markers are left out of both counts.
    for (auto it = mScheduled.begin(); it != mScheduled.end() && it->first <= now; ++it)
        count += static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(), isByte));
    return count;
}

bool ScriptedSerialPort::waitForReceiveCalls(std::size_t calls, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The count runs from the port's construction, so calls made before this wait count too and it
    // may return at once.
    return mChanged.wait_for(lock, limit, [&] { return mReceiveCalls.size() >= calls; });
}

bool ScriptedSerialPort::waitForSendCalls(std::size_t calls, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mSendCalls.size() >= calls; });
}

bool ScriptedSerialPort::waitForReceivingThreads(std::size_t threads, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit,
                             [&]
                             {
                                 // Thread ids are gathered in a set, so one thread that calls ten
                                 // times counts once.
                                 std::set<std::thread::id> seen;
                                 for (const ReceiveCall& call : mReceiveCalls)
                                     seen.insert(call.thread);
                                 return seen.size() >= threads;
                             });
}

void ScriptedSerialPort::releaseDueLocked(Clock::time_point now)
{
    while (!mScheduled.empty() && mScheduled.begin()->first <= now)
    {
        const std::vector<Item>& items = mScheduled.begin()->second;
        mArrived.insert(mArrived.end(), items.begin(), items.end());
        // `items` refers into this entry, so it may be erased only after the copy.
        mScheduled.erase(mScheduled.begin());
    }
}

std::size_t ScriptedSerialPort::bytesBeforeMarkerLocked() const
{
    // Without a marker the search ends at the end of the queue, and the result is the whole
    // queue's size.
    const auto marker = std::find(mArrived.begin(), mArrived.end(), std::nullopt);
    return static_cast<std::size_t>(marker - mArrived.begin());
}

bool ScriptedSerialPort::getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Flooding goes before everything else: no wait, no record, and faults and scripted bytes are
    // not looked at.
    if (mFlood)
    {
        ++mFloodReads;
        buffer.insert(buffer.end(), count, *mFlood);
        return true;
    }
    const Clock::time_point start = Clock::now();
    mReceiveCalls.push_back({count, timeoutMs, start, std::this_thread::get_id()});
    // The call is announced before it blocks, so a test can wait for it and then deliver bytes to
    // a read that is under way.
    mChanged.notify_all();

    const Clock::time_point end = start + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const Clock::time_point now = Clock::now();
        releaseDueLocked(now);
        // Tested on every pass, so a fault set while the call sleeps ends it too. Bytes that have
        // arrived stay queued.
        if (mFault == ReceiveFault::FalseAtOnce)
            return false;
        if (mFault == ReceiveFault::TrueWithNothing)
            return true;
        if (!mArrived.empty() && !mArrived.front().has_value())
        {
            mArrived.pop_front();
            return true;
        }
        const std::size_t ready = bytesBeforeMarkerLocked();
        // Bytes behind a marker do not count. With a, b, marker, c queued and a count of 4, the
        // call waits out its time and returns a and b; the next one consumes the marker and
        // answers true with nothing.
        if (ready >= count || (ready > 0 && now >= end))
        {
            const std::size_t taken = std::min<std::size_t>(ready, count);
            for (std::size_t i = 0; i < taken; ++i)
            {
                buffer.push_back(*mArrived.front());
                mArrived.pop_front();
            }
            return true;
        }
        // Comes after the look at the queue, so that bytes due exactly at the end are still handed
        // over.
        if (now >= end)
            return false;
        Clock::time_point wakeAt = end;
        if (!mScheduled.empty())
            wakeAt = std::min(wakeAt, mScheduled.begin()->first);
        // Releases the lock while asleep. Why it woke does not matter, as the next pass checks
        // everything again.
        mChanged.wait_until(lock, wakeAt);
    }
}

bool ScriptedSerialPort::send(const std::vector<char>& data)
{
    Device device;
    bool result = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSendCalls.push_back({data, Clock::now(), std::this_thread::get_id()});
        mChanged.notify_all();
        // The device is copied under the lock and called after its release, because it may call
        // deliver, which takes the same non-recursive mutex.
        device = mDevice;
        result = mSendResult;
    }
    // The device sees the bytes even when the scripted result is false.
    if (device)
        device(data);
    return result;
}

bool ScriptedSerialPort::getSent(std::vector<char>&, unsigned short, unsigned int)
{
    return false;
}

unsigned int ScriptedSerialPort::numReceivedCharsAvailable() const
{
    {
        // This scope must end before waitingBytes is called, which locks the same mutex itself.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFlood)
            return kFloodWaiting;
    }
    return static_cast<unsigned int>(waitingBytes());
}

int ScriptedSerialPort::getErrorCode()
{
    return 0;
}

void ScriptedSerialPort::getErrorDescription(int, std::string& text, int* extra)
{
    text.clear();
    if (extra)
        *extra = 0;
}

std::string ScriptedSerialPort::getName()
{
    return mName;
}

SerialAdapter::SerialAdapterType ScriptedSerialPort::getType()
{
    return EchoSerial;
}

bool ScriptedSerialPort::setParameter(std::string, std::string)
{
    return false;
}

bool ScriptedSerialPort::setBaudRate(unsigned int)
{
    return true;
}

bool ScriptedSerialPort::setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity)
{
    return true;
}

bool ScriptedSerialPort::open()
{
    return true;
}

void ScriptedSerialPort::close() {}

int ScriptedSerialPort::getState()
{
    return 0;
}
