#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

class VirtualSerialAdapter;

// What the virtual adapters of one process share: the line's one I/O thread, the register of open
// adapters and the handle pool. Hosts create, open, close and destroy virtual adapters from one thread
// at a time, so starting and stopping the thread and the handle pool need no lock; the register is
// touched only on the I/O thread.
class VirtualSerialLine
{
public:
    static constexpr std::uint64_t kMaxHandles = 1024;

    // The process's line. Never destroyed: an adapter left open at exit must not meet a destroyed line.
    static VirtualSerialLine& instance();

    // The oldest returned handle, else a fresh one below kMaxHandles, else 0.
    std::uint64_t takeHandle();
    void returnHandle(std::uint64_t handle);
    std::uint64_t nextFreshHandle() const { return mNextFreshHandle; }
    std::size_t recycledHandles() const { return mRecycledHandles.size(); }

    // Starts the I/O thread when no adapter is open, then registers the adapter there.
    void attach(std::uint64_t handle, VirtualSerialAdapter* adapter);
    // Unregisters the adapter; the last one out stops and joins the I/O thread.
    void detach(std::uint64_t handle);
    int numPortsOpen() const { return mNumPortsOpen.load(); }

    // Asks the I/O thread to move the adapter's queued bytes onto the line.
    void scheduleSend(std::uint64_t handle);

private:
    VirtualSerialLine() = default;

    void startThread();
    void sendStep(std::uint64_t handle);
    void handOver(std::uint64_t handle, std::shared_ptr<std::vector<char>> bytes);
    void deliver(std::uint64_t sender, const std::vector<char>& bytes);

    // Steps find their adapter here by handle, so a step still queued after an adapter left finds nothing.
    std::map<std::uint64_t, VirtualSerialAdapter*> mInstances;
    boost::asio::io_context mIoService;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::thread mThread;
    std::atomic<int> mNumPortsOpen{0};
    std::deque<std::uint64_t> mRecycledHandles;
    std::uint64_t mNextFreshHandle = 1;
};
