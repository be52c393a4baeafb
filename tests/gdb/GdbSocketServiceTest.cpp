/*
 * Drives the GDB socket server through its boost I/O object, as an owner with an event loop of its
 * own would, and checks the thread, the packet and the error with which asynchronous reads end.
 * The fixture runs the owner io_context on one thread while the test body starts reads from
 * another; a promise brings each completion back as a future. The server has to be open on the
 * reserved port before a client connects. The last case does without the fixture, runs the
 * io_context itself and compares the process's threads before and after.
 */
#include "GdbServerFixture.h"
#include "gdb/GdbOverSocketIoObject.h"
#include "support/ThreadIds.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// One completion of asyncGetPacket as the owner's thread saw it.
struct Delivery
{
    boost::system::error_code error;
    boost::shared_ptr<GdbTransaction> transaction;
    std::thread::id thread;
};

// The command processor's side: an owner io_context run by a thread of its own, holding the server through
// the I/O object.
class GdbServiceTest : public ::testing::Test
{
protected:
    GdbServiceTest() : ownerThread([this] { owner.run(); }) {}

    ~GdbServiceTest() override
    {
        // The order counts. Dropping the I/O object ends reads that are still pending, and the
        // owner's thread must still be there to run their handlers. Releasing the work guard then
        // lets run() return, without which join() would wait forever.
        io.reset();
        ownerWork.reset();
        ownerThread.join();
    }

    // Needs io to hold its object; after io.reset() there is nothing to dereference.
    GdbOverSocketServer& server() { return *io->get_implementation(); }

    std::future<Delivery> read()
    {
        // Shared because a promise can be moved but not copied, while a handler may be copied, and
        // because it has to live on after this call until the completion comes.
        auto promise = std::make_shared<std::promise<Delivery>>();
        io->get_service().asyncGetPacket(io->get_implementation(),
                                         [promise](const boost::system::error_code& error,
                                                   boost::shared_ptr<GdbTransaction> transaction)
                                         { promise->set_value({error, transaction, std::this_thread::get_id()}); });
        return promise->get_future();
    }

    static bool ready(std::future<Delivery>& delivery)
    {
        // The wait is bounded, so a completion that never comes fails the test instead of hanging
        // it.
        return delivery.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    PortReservation reservation;
    boost::asio::io_context owner;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ownerWork{owner.get_executor()};
    std::unique_ptr<GdbSocketIoObject> io = std::make_unique<GdbSocketIoObject>(owner);
    // Declared last: members are built in this order, so the thread enters run() when owner and
    // its work guard already exist. Without the guard run() could return at once for lack of work.
    std::thread ownerThread;
};

TEST_F(GdbServiceTest, DeliversEachPacketOnTheOwnersThreadAndRepliesGoBack)
{
    ASSERT_TRUE(server().open("", reservation.port()));
    // Both reads wait before any packet exists, and they are served in the order they were
    // started: the first gets a, the second b.
    auto first = read();
    auto second = read();
    GdbRawClient client(reservation.port());
    client.send(gdbClientFrame("a") + gdbClientFrame("b"));
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(ready(second));
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_FALSE(a.error);
    ASSERT_TRUE(a.transaction && b.transaction);
    EXPECT_EQ(a.transaction->request, "a");
    EXPECT_EQ(b.transaction->request, "b");
    EXPECT_EQ(a.thread, ownerThread.get_id());
    EXPECT_EQ(b.thread, ownerThread.get_id());

    a.transaction->reply = "A";
    io->putPacket(a.transaction, 0);
    // One plus acknowledges each of the two frames, then comes the reply to a. Packet b gets no
    // reply here.
    EXPECT_TRUE(receives(client, "++" + gdbClientFrame("A")));
}

// Reads started as an owner starts them, one after each packet it has handled: soon after a delivery, with the
// packet already queued, and long after it, before the packet comes.
TEST_F(GdbServiceTest, EachReadStartedAfterADeliveryGetsTheNextPacket)
{
    ASSERT_TRUE(server().open("", reservation.port()));
    GdbRawClient client(reservation.port());
    auto first = read();
    client.send(gdbClientFrame("a"));
    ASSERT_TRUE(ready(first));
    EXPECT_EQ(first.get().transaction->request, "a");

    client.send(gdbClientFrame("b"));
    // The second plus shows that the server has taken b while no read was pending, so the next
    // read has to find it in the queue.
    ASSERT_TRUE(receives(client, "++"));
    auto second = read();
    ASSERT_TRUE(ready(second));
    EXPECT_EQ(second.get().transaction->request, "b");

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto third = read();
    // Still pending after 50 ms, so neither a nor b is handed out a second time.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    client.send(gdbClientFrame("c"));
    ASSERT_TRUE(ready(third));
    const auto c = third.get();
    EXPECT_FALSE(c.error);
    ASSERT_TRUE(c.transaction);
    EXPECT_EQ(c.transaction->request, "c");
    EXPECT_EQ(c.thread, ownerThread.get_id());
}

TEST_F(GdbServiceTest, PendingReadIsAbortedWhenTheServerCloses)
{
    ASSERT_TRUE(server().open("", reservation.port()));
    auto pending = read();
    // Shows that the read really is waiting, so that the error below comes from close() and not
    // from the start of the read.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    server().close();
    ASSERT_TRUE(ready(pending));
    const auto delivery = pending.get();
    EXPECT_EQ(delivery.error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(delivery.transaction);

    // A read started on a closed server must not wait for a packet; it completes with the same
    // error.
    auto onClosed = read();
    ASSERT_TRUE(ready(onClosed));
    EXPECT_EQ(onClosed.get().error, boost::asio::error::operation_aborted);
}

TEST_F(GdbServiceTest, PendingReadIsAbortedWhenTheServerGoes)
{
    ASSERT_TRUE(server().open("", reservation.port()));
    auto pending = read();
    // The owner's thread keeps running under its work guard, so the abort can still be delivered
    // after the server is gone. The destructor's own reset then finds an empty pointer, which is
    // harmless.
    io.reset();
    ASSERT_TRUE(ready(pending));
    EXPECT_EQ(pending.get().error, boost::asio::error::operation_aborted);
}

// The names the system holds for this process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread can end between the directory listing and this read; its name is then left out.
        if (std::getline(comm, name))
            names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

TEST(GdbServiceThreads, NoThreadOutlivesTheOwner)
{
    // Taken before anything is created, so threads the test program already had do not count as
    // left over.
    const auto before = threadIds();
    {
        PortReservation reservation;
        boost::asio::io_context owner;
        {
            GdbSocketIoObject io(owner);
            ASSERT_TRUE(io.get_implementation()->open("", reservation.port()));
            GdbRawClient client(reservation.port());
            client.send(gdbClientFrame("a"));
            EXPECT_TRUE(receives(client, "+"));
            // The I/O thread names itself before it accepts, so it has once the client is answered.
            const auto names = threadNames();
            // Linux keeps at most 15 characters of a thread name, and this text is exactly that
            // long. A longer one would never match.
            EXPECT_EQ(std::count(names.begin(), names.end(), "GdbOverSocketSe"), 1);
            bool delivered = false;
            io.get_service().asyncGetPacket(io.get_implementation(),
                                            [&](const boost::system::error_code& error,
                                                boost::shared_ptr<GdbTransaction> transaction)
                                            { delivered = !error && transaction && transaction->request == "a"; });
            // No work guard here, so run() returns once the read has completed. The handler runs
            // on this thread, which is why a plain bool captured by reference is enough.
            owner.run();
            EXPECT_TRUE(delivered);
            EXPECT_FALSE(threadsSince(before).empty());
        }
    }
    EXPECT_TRUE(waitUntilNoThreadSince(before, std::chrono::seconds(20))) << threadsSince(before).size() << " left";
}
} // namespace
