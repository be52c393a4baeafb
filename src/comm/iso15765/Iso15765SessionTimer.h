#pragma once

#include "comm/iso15765/Iso15765NetMessageSpec.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

// One N_As, N_Bs, N_Ar or N_Cr watch of a session. Stopping or restarting it voids the wait before, even
// one whose expiry is already queued to run, so a stale expiry can never end a message that went on.
class Iso15765SessionTimer
{
public:
    explicit Iso15765SessionTimer(boost::asio::io_context& io) : mTimer(io) {}

    // Runs `onEnd(expired)` once: true when the full time passed with no stop or restart since. The
    // handler must keep the owning session alive, which also keeps this timer alive.
    template <class Handler> void start(Handler onEnd)
    {
        const std::uint64_t generation = ++mGeneration;
        mTimer.expires_after(std::chrono::milliseconds(iso15765::kTimeoutMs));
        mTimer.async_wait([this, generation, onEnd = std::move(onEnd)](const boost::system::error_code& code) mutable
                          { onEnd(!code && generation == mGeneration); });
    }

    void stop()
    {
        ++mGeneration;
        mTimer.cancel();
    }

private:
    boost::asio::steady_timer mTimer;
    std::uint64_t mGeneration = 0;
};
