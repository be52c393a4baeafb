#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// The I/O thread of a polled adapter: an event loop on a thread of its own and a timer that runs the
// adapter's step at a fixed rate. The owner joins it before it goes; everything it posts or arms runs on
// that thread.
class PollThread : private boost::noncopyable
{
public:
    using Step = std::function<void(const boost::system::error_code&)>;

    // `threadName` is offered to the system as it stands (longer than its 15 characters: refused, and the
    // refusal is of no consequence); `logTag` begins the record of a loop that ended by an exception.
    PollThread(std::string threadName, std::string logTag);

    boost::asio::io_context& context() { return mContext; }

    // Runs the loop afresh on a new thread, the first step 1 ms from now.
    void start(Step step);
    // The next step one period after the previous expiry, so that a late step does not push the later
    // ones back; a wait still pending is cancelled and its step sees the error.
    void rearm(std::chrono::milliseconds period);
    // Ends the pending wait now instead of at its expiry: its step sees the cancel.
    void cancelStep();
    void post(std::function<void()> work);

    // Waits for the loop to run out of work; throws when called on the thread itself.
    void join();
    // Lets the thread go on alone (an owner destroyed on its own thread).
    void detach();
    bool joinable() const { return mThread.joinable(); }

private:
    void wait();

    const std::string mThreadName;
    const std::string mLogTag;
    boost::asio::io_context mContext;
    boost::asio::steady_timer mTimer{mContext};
    Step mStep;
    std::thread mThread;
};
