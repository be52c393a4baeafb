/*
 * Relays bytes between open adapters as a chain of short steps on one I/O thread: scheduleSend
 * queues sendStep, which empties one adapter's send queue, handOver queues the delivery and
 * another sendStep, and deliver feeds the other adapters. The first attach starts the thread and
 * the last detach ends it.
 */
#include "kxserial/serial/virtual_serial/VirtualSerialLine.h"

#include "image/Logging.h"
#include "kxserial/serial/virtual_serial/VirtualSerialAdapter.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>

#include <future>
#include <string>


VirtualSerialLine& VirtualSerialLine::instance()
{
    static VirtualSerialLine* const line = new VirtualSerialLine;
    return *line;
}

std::uint64_t VirtualSerialLine::takeHandle()
{
    if (!mRecycledHandles.empty())
    {
        const auto handle = mRecycledHandles.front();
        mRecycledHandles.pop_front();
        return handle;
    }
    if (mNextFreshHandle < kMaxHandles)
        return mNextFreshHandle++;
    // Fresh handles run from 1 to 1023, so 0 marks an exhausted pool.
    return 0;
}

void VirtualSerialLine::returnHandle(std::uint64_t handle)
{
    // The newest handle just steps the counter back: with 1 to 3 taken, returning 3 makes 3 the
    // next fresh one, while returning 1 queues it for reuse.
    if (handle + 1 == mNextFreshHandle)
        mNextFreshHandle = handle;
    else
        mRecycledHandles.push_back(handle);
}

void VirtualSerialLine::startThread()
{
    // Without the guard run() would return as soon as the queue is empty, and the thread would end
    // between sends.
    mWork = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        mIoService.get_executor());
    // Longer than the system's 15 characters: refused, and the refusal is of no consequence.
    boost::asio::post(mIoService,
                      [] { nameCurrentThread("VirtualSerialAdapter IoService", LongThreadName::Offered); });
    std::thread thread([this] {
        try
        {
            mIoService.run();
        }
        catch (const std::exception& error)
        {
            Logging() << "[VirtualSerial]:I/O thread stopped: " << error.what();
        }
    });
    // Assigning to a std::thread that is still joinable terminates the process.
    if (mThread.joinable())
        mThread.detach();
    mThread = std::move(thread);
}

void VirtualSerialLine::attach(std::uint64_t handle, VirtualSerialAdapter* adapter)
{
    if (mNumPortsOpen.load() == 0)
        startThread();
    std::promise<bool> registered;
    auto done = registered.get_future();
    boost::asio::post(mIoService, [this, handle, adapter, &registered] {
        mInstances.emplace(handle, adapter);
        ++mNumPortsOpen;
        registered.set_value(true);
    });
    // The handler refers to the promise on this stack, so the wait also keeps it alive.
    done.get();
}

void VirtualSerialLine::detach(std::uint64_t handle)
{
    std::promise<int> unregistered;
    auto done = unregistered.get_future();
    boost::asio::post(mIoService, [this, handle, &unregistered] {
        mInstances.erase(handle);
        unregistered.set_value(--mNumPortsOpen);
    });
    if (done.get() != 0)
        return;
    // Dropping the guard lets run() return once the queued steps are done.
    mWork.reset();
    // std::thread refuses to join itself with resource_deadlock_would_occur.
    mThread.join();
    // A context that ran out of work stays stopped, and the next run() would return at once
    // without this.
    mIoService.restart();
}

void VirtualSerialLine::scheduleSend(std::uint64_t handle)
{
    boost::asio::post(mIoService, [this, handle] { sendStep(handle); });
}

void VirtualSerialLine::sendStep(std::uint64_t handle)
{
    const auto found = mInstances.find(handle);
    if (found == mInstances.end() || !found->second->isOpen())
        return;
    auto bytes = std::make_shared<std::vector<char>>();
    found->second->drainSendQueue(*bytes);
    if (!bytes->empty())
        boost::asio::post(mIoService, [this, handle, bytes] { handOver(handle, bytes); });
}

void VirtualSerialLine::handOver(std::uint64_t handle, std::shared_ptr<std::vector<char>> bytes)
{
    const auto found = mInstances.find(handle);
    if (found == mInstances.end() || !found->second->isOpen())
        return;
    // Queued before the next sendStep, so batches from one sender arrive in the order sent.
    boost::asio::post(mIoService, [this, handle, bytes] { deliver(handle, *bytes); });
    // Drains whatever arrived meanwhile; it stops by itself once the queue is empty.
    boost::asio::post(mIoService, [this, handle] { sendStep(handle); });
}

void VirtualSerialLine::deliver(std::uint64_t sender, const std::vector<char>& bytes)
{
    for (const auto& [handle, adapter] : mInstances)
    {
        if (handle != sender && adapter->isOpen())
            adapter->deliver(bytes);
    }
}
