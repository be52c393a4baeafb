#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <deque>
#include <iterator>

// A bounded first-in first-out queue shared between threads. Pops wait on the monotonic clock and are
// interruption points of boost::thread. A single push never waits; a batch push is whole or nothing and
// may wait for room, which every pop and clear frees.
template <typename T, std::size_t N = 1024>
class BlockingBufferWithTimeout
{
public:
    explicit BlockingBufferWithTimeout(unsigned long capacity = N) : mCapacity(capacity) {}
    BlockingBufferWithTimeout(const BlockingBufferWithTimeout&) = delete;
    BlockingBufferWithTimeout& operator=(const BlockingBufferWithTimeout&) = delete;

    // False at once (the item dropped) while `capacity` items wait; the timeout is not used.
    bool push(T item, unsigned int /*timeoutMs*/)
    {
        {
            boost::lock_guard<boost::mutex> lock(mMutex);
            if (mItems.size() >= mCapacity)
                return false;
            mItems.push_back(std::move(item));
        }
        mNotEmpty.notify_one();
        return true;
    }

    // Appends [first, last) whole once there is room for all of it, waiting at most timeoutMs (0: only
    // if there is room now). An empty queue takes a range longer than the capacity. False: nothing added.
    template <typename Iterator>
    bool pushAll(Iterator first, Iterator last, unsigned int timeoutMs)
    {
        const auto count = static_cast<std::size_t>(std::distance(first, last));
        if (count == 0)
            return true;
        {
            boost::unique_lock<boost::mutex> lock(mMutex);
            const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs);
            const auto fits = [&] { return mItems.empty() || mItems.size() + count <= mCapacity; };
            if (!mRoom.wait_until(lock, deadline, fits))
                return false;
            mItems.insert(mItems.end(), first, last);
        }
        mNotEmpty.notify_all();
        return true;
    }

    // Takes the oldest item, waiting at most timeoutMs for one (0: only if one waits already).
    bool pop(T& item, unsigned int timeoutMs)
    {
        return popUntil(item, boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs));
    }

    // Takes the oldest item, waiting for one until `deadline` (one already passed: only if one waits
    // already). A reader with a deadline of its own waits to it exactly, where whole milliseconds left
    // would end its wait up to one short of it.
    bool popUntil(T& item, boost::chrono::steady_clock::time_point deadline)
    {
        {
            boost::unique_lock<boost::mutex> lock(mMutex);
            if (!mNotEmpty.wait_until(lock, deadline, [this] { return isNotEmpty(); }))
                return false;
            item = std::move(mItems.front());
            mItems.pop_front();
        }
        mRoom.notify_all();
        return true;
    }

    // Waits at most timeoutMs until an item is queued, taking none; false when none came. A push wakes one
    // waiter, which may be this one: wait here only on a thread that also takes the items.
    bool waitForItem(unsigned int timeoutMs)
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        return mNotEmpty.wait_until(lock, boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs),
                                    [this] { return isNotEmpty(); });
    }

    // Takes the oldest item if one waits; never waits, nor asks the system to (a wait whose deadline has
    // passed would).
    bool tryPop(T& item)
    {
        {
            boost::lock_guard<boost::mutex> lock(mMutex);
            if (!isNotEmpty())
                return false;
            item = std::move(mItems.front());
            mItems.pop_front();
        }
        mRoom.notify_all();
        return true;
    }

    void clear()
    {
        {
            boost::lock_guard<boost::mutex> lock(mMutex);
            mItems.clear();
        }
        mRoom.notify_all();
    }

    std::size_t size() const
    {
        boost::lock_guard<boost::mutex> lock(mMutex);
        return mItems.size();
    }

    std::size_t capacity() const { return mCapacity; }

private:
    // The wait predicate; the caller holds mMutex.
    bool isNotEmpty() const { return !mItems.empty(); }

    mutable boost::mutex mMutex;
    boost::condition_variable mNotEmpty;
    boost::condition_variable mRoom;
    std::deque<T> mItems;
    const std::size_t mCapacity;
};
