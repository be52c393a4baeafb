#include "comm/can_bridge/CanTransfers.h"

#include <boost/asio/error.hpp>

namespace
{
constexpr std::int64_t kNanosecondsPerMs = 1000000;

// The pass's port, or why the operation ends before calling it.
boost::system::error_code checkPass(std::int64_t slice, const boost::shared_ptr<CanAdapter>& locked,
                                    const std::atomic<bool>& canceled)
{
    if (!locked || canceled.load())
        return boost::asio::error::operation_aborted;
    if (slice < 1)
        return boost::asio::error::timed_out;
    return {};
}
} // namespace

CanDeadline canNow()
{
    return boost::chrono::steady_clock::now();
}

std::int64_t canSliceMs(CanDeadline deadline, CanDeadline now)
{
    if (deadline == kNoCanDeadline)
        return kCanSliceMs;
    const std::int64_t left = boost::chrono::duration_cast<boost::chrono::nanoseconds>(deadline - now).count();
    if (left > (kCanSliceMs + 1) * kNanosecondsPerMs - 1)
        return kCanSliceMs;
    return left / kNanosecondsPerMs;
}

CanReadResult runCanRead(CanDeadline deadline, const boost::weak_ptr<CanAdapter>& port,
                         const std::atomic<bool>& canceled, const CanClock& now)
{
    for (;;)
    {
        const std::int64_t slice = canSliceMs(deadline, now());
        const boost::shared_ptr<CanAdapter> locked = port.lock();
        if (const boost::system::error_code stop = checkPass(slice, locked, canceled))
            return {stop, {}};

        boost::shared_ptr<CanMessage> frame;
        // A port that claims a frame but hands over none has delivered nothing.
        if (locked->getReceivedMessage(frame, static_cast<unsigned int>(slice)) && frame)
            return {{}, frame};
    }
}

boost::system::error_code runCanWrite(const boost::shared_ptr<CanMessage>& frame, CanDeadline deadline,
                                      const boost::weak_ptr<CanAdapter>& port, const std::atomic<bool>& canceled,
                                      const CanClock& now)
{
    bool taken = false;
    for (;;)
    {
        const std::int64_t slice = canSliceMs(deadline, now());
        const boost::shared_ptr<CanAdapter> locked = port.lock();
        if (const boost::system::error_code stop = checkPass(slice, locked, canceled))
            return stop;

        if (!taken)
        {
            taken = locked->sendMessage(frame, static_cast<unsigned int>(slice));
            continue;
        }
        boost::shared_ptr<CanMessage> echo;
        if (!locked->getSentMessage(echo, static_cast<unsigned int>(slice)) || !echo)
            continue;
        // Only the identifier is compared: the port confirms frames in the order it sent them.
        if (echo->mId == frame->mId)
            return {};
        return boost::asio::error::fault;
    }
}
