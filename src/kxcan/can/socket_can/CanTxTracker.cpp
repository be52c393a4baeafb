/*
 * Queues written frames oldest first and settles them from the front as echoes arrive. add decides
 * from the time of the last echo how a frame is confirmed, acknowledge hands back the frames that
 * waited, and checkWrite limits the backlog. One mutex guards both the queue and the echo time.
 */
#include "kxcan/can/socket_can/CanTxTracker.h"

#include <algorithm>
#include <iterator>

bool CanTxTracker::add(const boost::shared_ptr<CanMessage>& message, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An echo 150 ms ago gives false; one 250 ms ago, or none yet, gives true.
    const bool confirmOnEcho = !lastEcho_ || now - *lastEcho_ > kEchoFreshness;
    records_.push_back({message, now, confirmOnEcho});
    return confirmOnEcho;
}

void CanTxTracker::acknowledge(const boost::shared_ptr<CanMessage>& echo, Clock::time_point now,
    std::vector<boost::shared_ptr<CanMessage>>& confirmed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An echo that matches no record still counts as recent.
    lastEcho_ = now;
    const auto match = std::find_if(
        records_.begin(), records_.end(), [&](const TxInFlight_t& record) { return matches(record.message, echo); });
    if (match == records_.end())
        return;
    const auto end = std::next(match);
    for (auto record = records_.begin(); record != end; ++record)
    {
        // With records A, B, C and an echo of B, A and B go and C stays; those with the flag unset
        // leave unreported.
        if (record->confirmOnEcho)
            confirmed.push_back(record->message);
    }
    records_.erase(records_.begin(), end);
}

int CanTxTracker::checkWrite(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!records_.empty() && now - records_.front().written > kMaxEchoWait)
    {
        records_.clear();
        return OldestExpired;
    }
    return records_.size() >= kMaxOutstanding ? TooManyOutstanding : WriteAllowed;
}

void CanTxTracker::removeLast()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!records_.empty())
        records_.pop_back();
}

void CanTxTracker::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    // Without a remembered echo, the next frame added waits for its own.
    lastEcho_.reset();
}

std::size_t CanTxTracker::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

bool CanTxTracker::matches(const boost::shared_ptr<CanMessage>& a, const boost::shared_ptr<CanMessage>& b)
{
    if (!a || !b)
        return false;
    if (a->mId != b->mId || a->mExtended != b->mExtended || a->mLength != b->mLength)
        return false;
    // Frames with mLength above kMaxLength are compared over kMaxLength bytes only.
    const auto length = std::min<unsigned int>(a->mLength, CanMessage::kMaxLength);
    return std::equal(a->mData, a->mData + length, b->mData);
}
