/*
 * Sent frames pass through one queue: sendMessage appends under the mutex and wakes waiters, and
 * getSentMessage hands the same pointers back in sending order. The received-side reads only sleep
 * on the calling thread and never look at that queue.
 */
#include "BenchPorts.h"

#include <chrono>
#include <thread>

bool SilentSerialPort::getReceived(std::vector<char>&, unsigned short, unsigned int timeoutMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
}

bool EchoCanPort::sendMessage(boost::shared_ptr<CanMessage> message, unsigned int)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSent.push_back(std::move(message));
    mChanged.notify_all();
    return true;
}

bool EchoCanPort::getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is tested before any waiting, so a frame queued earlier is returned at once
    // and a spurious wake-up does not end the wait.
    if (!mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mSent.empty(); }))
        return false;
    message = mSent.front();
    mSent.pop_front();
    return true;
}

bool EchoCanPort::getReceivedMessage(boost::shared_ptr<CanMessage>&, unsigned int timeoutMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
}
