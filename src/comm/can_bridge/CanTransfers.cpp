/*
 * Carries one CAN read or write to its end on the calling thread, as a loop of passes. Each pass
 * takes its slice from the deadline, locks the port, lets checkPass end the operation, and then
 * makes at most one port call. The two functions for the bridge run these loops and put the
 * outcome into a tuple holding the completion handler's arguments.
 */
#include "comm/can_bridge/CanTransfers.h"

#include "comm/bridge/BridgePass.h"

#include <boost/asio/error.hpp>

namespace
{
// The pass's port, or why the operation ends before calling it.
boost::system::error_code checkPass(const BridgePass& pass, const boost::shared_ptr<CanAdapter>& locked,
                                    const std::atomic<bool>& canceled)
{
    // Tested before the time, so an operation that is both cancelled and out of time reports
    // operation_aborted.
    if (!locked || canceled.load())
        return boost::asio::error::operation_aborted;
    // Also keeps zero and negative slices away from the callers' casts to unsigned, where -1 would
    // become a wait of 4294967295 ms.
    if (pass.sliceMs() < 1)
        return boost::asio::error::timed_out;
    return {};
}
} // namespace

CanReadResult runCanRead(CanDeadline deadline, const boost::weak_ptr<CanAdapter>& port,
                         const std::atomic<bool>& canceled, const CanClock& now)
{
    for (;;)
    {
        const BridgePass pass(deadline, now);
        const boost::shared_ptr<CanAdapter> locked = port.lock();
        if (const boost::system::error_code stop = checkPass(pass, locked, canceled))
            return {stop, {}};

        boost::shared_ptr<CanMessage> frame;
        // A port that claims a frame but hands over none has delivered nothing.
        if (locked->getReceivedMessage(frame, static_cast<unsigned int>(pass.sliceMs())) && frame)
            return {{}, frame};
        pass.paceRest();
    }
}

boost::system::error_code runCanWrite(const boost::shared_ptr<CanMessage>& frame, CanDeadline deadline,
                                      const boost::weak_ptr<CanAdapter>& port, const std::atomic<bool>& canceled,
                                      const CanClock& now)
{
    // Splits the loop into two phases: once set it stays set, so a frame the port took is not
    // offered again.
    bool taken = false;
    for (;;)
    {
        const BridgePass pass(deadline, now);
        const boost::shared_ptr<CanAdapter> locked = port.lock();
        if (const boost::system::error_code stop = checkPass(pass, locked, canceled))
            return stop;

        const auto slice = static_cast<unsigned int>(pass.sliceMs());
        if (!taken)
        {
            taken = locked->sendMessage(frame, slice);
            // Taken: its confirmation is waited for at once.
            if (!taken)
                pass.paceRest();
            // The next pass checks port, flag and time again. Both phases share one deadline: of
            // 1000 ms, a frame taken after 300 leaves 700 for its confirmation.
            continue;
        }
        boost::shared_ptr<CanMessage> echo;
        if (!locked->getSentMessage(echo, slice) || !echo)
        {
            pass.paceRest();
            continue;
        }
        // Only the identifier is compared: the port confirms frames in the order it sent them.
        if (echo->mId == frame->mId)
            return {};
        // A foreign confirmation ends the write instead of being skipped: 0x101 coming back for a
        // frame sent as 0x100 is a fault.
        return boost::asio::error::fault;
    }
}

std::tuple<boost::system::error_code, boost::shared_ptr<CanMessage>>
canReadForBridge(const CanDeadline& deadline, const boost::weak_ptr<CanAdapter>& port, const std::atomic<bool>& canceled)
{
    CanReadResult result = runCanRead(deadline, port, canceled);
    return {result.code, std::move(result.frame)};
}

std::tuple<boost::system::error_code> canWriteForBridge(const boost::shared_ptr<CanMessage>& frame,
                                                        const CanDeadline& deadline,
                                                        const boost::weak_ptr<CanAdapter>& port,
                                                        const std::atomic<bool>& canceled)
{
    return {runCanWrite(frame, deadline, port, canceled)};
}
