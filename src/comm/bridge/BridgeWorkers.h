#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/thread.hpp>

// The private side of a bridge: its own io_context, run by two threads that make the blocking port calls.
// Reads go to the loop; writes go through one strand, so they reach the port one at a time in the order
// they were started, while a read runs beside them on the other thread.
class BridgeWorkers : private boost::noncopyable
{
public:
    BridgeWorkers();
    ~BridgeWorkers();

    boost::asio::io_context& loop() { return mLoop; }
    boost::asio::strand<boost::asio::io_context::executor_type>& writeLane() { return mWriteLane; }

    // Lets the loop run dry, stops it and waits for both threads; operations still queued never run and are
    // destroyed with the loop. Safe to call twice.
    void stop();

private:
    boost::asio::io_context mLoop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mIdleWork;
    boost::asio::strand<boost::asio::io_context::executor_type> mWriteLane;
    boost::thread mFirstThread;
    boost::thread mSecondThread;
    bool mStopped = false;
};
