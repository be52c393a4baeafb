#pragma once

#include "kxcan/can/CanMessage.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

// The frames a CAN socket has written and not yet seen echoed back by the kernel. Decides for each written
// frame whether its confirmation waits for the echo (no echo came recently) or is given when the write
// completes, matches echoes to frames, and tells the sender when too many frames go unanswered. Used from
// the sending host thread and the adapter's I/O thread; the caller passes the steady clock's "now".
class CanTxTracker
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kEchoFreshness = std::chrono::milliseconds(200);
    static constexpr std::size_t kMaxOutstanding = 32;
    static constexpr Clock::duration kMaxEchoWait = std::chrono::seconds(1);

    enum WriteCheck : int
    {
        WriteAllowed = 0,
        TooManyOutstanding = 1,
        OldestExpired = 2, // every record has been dropped
    };

    struct TxInFlight_t
    {
        boost::shared_ptr<CanMessage> message;
        Clock::time_point written;
        bool confirmOnEcho;
    };

    // Records a frame being written; true when its confirmation must wait for its echo.
    bool add(const boost::shared_ptr<CanMessage>& message, Clock::time_point now);
    // One echo: drops every record up to the first that matches it and appends, oldest first, those of them
    // whose confirmation was waiting for it.
    void acknowledge(const boost::shared_ptr<CanMessage>& echo, Clock::time_point now,
        std::vector<boost::shared_ptr<CanMessage>>& confirmed);
    int checkWrite(Clock::time_point now);
    void removeLast();
    void clear();
    std::size_t size() const;

    // Same identifier, identifier kind, length and bytes over that length.
    static bool matches(const boost::shared_ptr<CanMessage>& a, const boost::shared_ptr<CanMessage>& b);

private:
    mutable std::mutex mutex_;
    std::deque<TxInFlight_t> records_;
    std::optional<Clock::time_point> lastEcho_;
};
