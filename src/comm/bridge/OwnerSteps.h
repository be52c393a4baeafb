#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

// The steps of a link's layers on their owner io_context: the bridge's completions and the packet adapters'
// and network layers' own steps, each posted to run later on the owner's thread, after the step under way.
//
// A loop that also waits for timers asks its reactor for ready events, without waiting, before each handler
// it runs while more are queued: a frame passing through the layers as a chain of posted steps would pay one
// such system call per step. So the owner keeps one queue of steps, in the order they were posted from any
// thread, and one handler of the loop runs them one after another, those posted meanwhile included. After
// kOwnerStepBurst steps it hands the loop back (the rest follows as a new handler), so that timers and other
// handlers still get their turns. A step posted while the queue is being run wakes nobody.
//
// A bridge worker's completion (postOwnerCompletion: it holds work on the owner until it has run) wakes an
// idle owner through an event descriptor of the queue that the owner's loop watches, written after every
// lock is let go: the loop posts to itself under its own lock, and the owner, woken on the same processor,
// would otherwise stop at that lock at once and hand the processor back twice. The watch alone does not keep
// the loop running.

inline constexpr std::size_t kOwnerStepBurst = 64;

namespace owner_steps
{

class Step
{
public:
    virtual void run() = 0;
    // Destroys the step (its handler with it) and frees its memory.
    virtual void release() = 0;
    Step* next = nullptr;

protected:
    ~Step() = default;
};

template <typename Handler> class HandlerStep final : public Step
{
public:
    using Allocator = boost::asio::recycling_allocator<HandlerStep>;

    static Step* make(Handler&& handler)
    {
        Allocator allocator;
        HandlerStep* step = allocator.allocate(1);
        try
        {
            return ::new (static_cast<void*>(step)) HandlerStep(std::move(handler));
        }
        catch (...)
        {
            allocator.deallocate(step, 1);
            throw;
        }
    }

    void run() override { mHandler(); }

    void release() override
    {
        this->~HandlerStep();
        Allocator().deallocate(this, 1);
    }

private:
    explicit HandlerStep(Handler&& handler) : mHandler(std::move(handler)) {}

    Handler mHandler;
};

// The queue of one owner io_context, an asio service of it.
class Queue : public boost::asio::execution_context::service
{
public:
    static inline boost::asio::execution_context::id id;

    explicit Queue(boost::asio::io_context& owner);
    ~Queue() override;

    // Any thread. `holdsWork`: the step keeps the owner's loop from running dry until it has run, so that
    // an idle owner may be woken through the watch.
    void post(Step* step, bool holdsWork);

private:
    // Steps that never ran are released with their handlers, as a loop destroys the handlers it never ran.
    void shutdown() override;
    void releaseAll();
    void run();
    // The next step; none ends the run and tells whether the wake-up watch is to be set again.
    Step* take(bool& watchAgain);
    void watch();
    void woken(const boost::system::error_code& code);

    boost::asio::io_context& mOwner;
    std::mutex mMutex;
    Step* mHead = nullptr;
    Step* mTail = nullptr;
    // A handler that runs the queue is posted or running; guarded by mMutex.
    bool mRunning = false;
    // Wakes an idle owner for the steps of other threads; invalid when the system gave none.
    boost::asio::posix::stream_descriptor mWake;
    // The owner's loop watches mWake; guarded by mMutex.
    bool mWatching = false;
    bool mShutDown = false;
};

} // namespace owner_steps

// Runs `handler()` later on `owner`, after the step under way, in the order of posting; see above.
template <typename Handler> void postOwnerStep(boost::asio::io_context& owner, Handler&& handler)
{
    using Stored = std::decay_t<Handler>;
    owner_steps::Step* step = owner_steps::HandlerStep<Stored>::make(Stored(std::forward<Handler>(handler)));
    boost::asio::use_service<owner_steps::Queue>(owner).post(step, false);
}

// The same for a completion that holds work on `owner` until it has run (a bridge operation's).
template <typename Handler> void postOwnerCompletion(boost::asio::io_context& owner, Handler&& handler)
{
    using Stored = std::decay_t<Handler>;
    owner_steps::Step* step = owner_steps::HandlerStep<Stored>::make(Stored(std::forward<Handler>(handler)));
    boost::asio::use_service<owner_steps::Queue>(owner).post(step, true);
}
