// The channel's segment as another program sees it, the client's checks of it, and the adapter's lifecycle.
#include "IpcCanFixture.h"
#include "support/ThreadIds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ipc_can_test {
namespace {

namespace bip = boost::interprocess;

TEST(IpcCanChannel, AnIndependentOpenFindsTheVersionTheCounterAndTwoSlotsOwnerOnly)
{
    Channel channel;
    // With an empty umask the file's mode is exactly what the server asked for; a stricter mask
    // from the environment could hide a mode that is too wide.
    const auto previousMask = ::umask(0);
    auto server = openOnBus(channel.name(), true, 1);
    ::umask(previousMask);

    struct stat info{};
    ASSERT_EQ(::stat(channel.shmPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 2048);

    // The names, types and sizes are spelled out here instead of taken from the adapter's
    // constants, so a change to the layout that would cut off other programs fails this test.
    bip::managed_shared_memory view(bip::open_only, ("/" + channel.name()).c_str());
    const auto version = view.find<std::uint16_t>("Version");
    ASSERT_NE(version.first, nullptr);
    EXPECT_EQ(*version.first, 0x0100);
    const auto counter = view.find<std::int32_t>("HeartBeat");
    ASSERT_NE(counter.first, nullptr);
    for (const char* name : {"ClientReadData", "ServerReadData"})
    {
        // A slot is viewed as 96 raw bytes; a count of 1 means the stored object is exactly that
        // large. Byte 0 is the one that tells a free slot from a full one.
        const auto slot = view.find<std::array<unsigned char, 96>>(name);
        ASSERT_NE(slot.first, nullptr) << name;
        EXPECT_EQ(slot.second, 1u) << name;
        EXPECT_EQ(slot.first->at(0), 0) << name << " starts free";
    }
    // The server counts while its bus is on.
    const auto first = *counter.first;
    EXPECT_TRUE(eventually([&] { return *counter.first != first; }));

    server->close();
    server.reset();
    EXPECT_FALSE(channel.exists()) << "the server's segment goes with it";
}

// One segment layout a client may meet, and what its open must answer. The label becomes part of
// the test's name, and the error is empty where the open succeeds.
struct ClientOpenCase
{
    const char* label;
    TestSegment::Layout layout;
    bool opens;
    std::string error;
};

class IpcCanClientOpen : public ::testing::TestWithParam<ClientOpenCase>
{
};

TEST_P(IpcCanClientOpen, ChecksTheServersSegment)
{
    Channel channel;
    // The segment has to exist before the client opens. Being declared after the channel, it is
    // also unmapped before the channel removes the name.
    TestSegment segment(channel.name(), GetParam().layout);
    auto client = makeAdapter(channel.name(), false, 1);
    EXPECT_EQ(client->open(), GetParam().opens);
    // An opened client that was not put on the bus stands at 3; a refused open leaves it at 0,
    // closed.
    EXPECT_EQ(client->getState(), GetParam().opens ? 3 : 0);
    EXPECT_EQ(errorText(*client), GetParam().error);
}

// The high byte of the version decides: 0x0103 is accepted like 0x0100, while 0x0200 and 0x00FF
// are refused. A slot stored as an array of two is reported just like one that is absent.
INSTANTIATE_TEST_SUITE_P(Layouts, IpcCanClientOpen,
    ::testing::Values(ClientOpenCase{"v1_0", {0x0100, "", ""}, true, ""},
        ClientOpenCase{"v1_3", {0x0103, "", ""}, true, ""},
        ClientOpenCase{"v2_0", {0x0200, "", ""}, false, "Client/server versions do not match."},
        ClientOpenCase{"v0_ff", {0x00FF, "", ""}, false, "Client/server versions do not match."},
        ClientOpenCase{"noVersion", {0x0100, "Version", ""}, false, "Unable to open shared memory (no object 'Version')."},
        ClientOpenCase{"noCounter", {0x0100, "HeartBeat", ""}, false,
            "Unable to open shared memory (no object 'HeartBeat')."},
        ClientOpenCase{"noClientSlot", {0x0100, "ClientReadData", ""}, false,
            "Unable to open shared memory (no object 'ClientReadData')."},
        ClientOpenCase{"twoServerSlots", {0x0100, "", "ServerReadData"}, false,
            "Unable to open shared memory (no object 'ServerReadData')."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IpcCanChannel, AClientBeforeAnyServerFailsWithTheSystemsText)
{
    Channel channel;
    auto client = makeAdapter(channel.name(), false, 1);
    EXPECT_FALSE(client->open());
    EXPECT_EQ(errorText(*client), "Unable to open shared memory (No such file or directory).");
    EXPECT_EQ(client->getState(), 0);
    // The failure shows in the return value and the text alone; the error code stays 0.
    EXPECT_EQ(client->getErrorCode(), 0);
}

TEST(IpcCanChannel, ANameWithASlashOrAControlCharacterNeverReachesASegment)
{
    Channel base;
    // The lone "/" and the empty name get the same answer as the names with a bad character in
    // them.
    for (const auto& name : {base.name() + "/x", base.name() + "\n", std::string("a\tb"), std::string("/"),
             std::string("")})
    {
        auto server = makeAdapter(name, true, 1);
        EXPECT_FALSE(server->open()) << name;
        EXPECT_EQ(errorText(*server),
            "Unable to create shared memory ('the channel name holds \"/\" or a control character').");
        auto client = makeAdapter(name, false, 1);
        EXPECT_FALSE(client->open()) << name;
        EXPECT_EQ(errorText(*client), "Unable to open shared memory (the channel name holds \"/\" or a control character).");
    }
    // The name with "/x" behind it must not have been cut down to the part before the slash and
    // created under that.
    EXPECT_FALSE(base.exists());
    // One leading "/" is the segment's own prefix.
    auto server = makeAdapter("/" + base.name(), true, 1);
    EXPECT_TRUE(server->open()) << errorText(*server);
    EXPECT_TRUE(base.exists());
}

TEST(IpcCanChannel, ParametersAndAnswersWithoutAChannel)
{
    Channel channel;
    auto adapter = makeAdapter(channel.name(), false, 100);
    // The period must be a whole positive number: a unit behind it, an empty text and 0 are
    // refused, as is 99999999999, which does not fit a 32-bit int. A leading plus sign is
    // accepted.
    EXPECT_FALSE(adapter->setParameter("poll_period_ms", "10ms"));
    EXPECT_FALSE(adapter->setParameter("poll_period_ms", ""));
    EXPECT_FALSE(adapter->setParameter("poll_period_ms", "0"));
    EXPECT_FALSE(adapter->setParameter("poll_period_ms", "99999999999"));
    EXPECT_TRUE(adapter->setParameter("poll_period_ms", "+7"));
    EXPECT_FALSE(adapter->setParameter("bit_timing", "500000"));
    EXPECT_FALSE(adapter->setParameter("other", "1"));
    EXPECT_TRUE(adapter->setBaudRate(500000));
    EXPECT_EQ(adapter->getNumberOfFilters(), 1);
    // There is one filter, so 0 is the only valid index.
    EXPECT_FALSE(adapter->setAcceptanceFilter(1, 0x123, 0xFFFFFFFF, false));
    EXPECT_TRUE(adapter->setAcceptanceFilter(0, 0x123, 0xFFFFFFFF, false));
    // Both start at 0 so that the -1 expected below proves the call wrote them, rather than
    // leaving them alone.
    int transmitErrors = 0;
    int receiveErrors = 0;
    adapter->getErrorCounters(&transmitErrors, &receiveErrors);
    EXPECT_EQ(transmitErrors, -1);
    EXPECT_EQ(receiveErrors, -1);
    EXPECT_FALSE(adapter->goBusOn()) << "closed: nothing changes";
    EXPECT_EQ(adapter->getState(), 0);
    EXPECT_FALSE(adapter->sendMessage(frame(0x1, false, 1), 0));
    Frame received;
    EXPECT_FALSE(adapter->getReceivedMessage(received, 0));
    EXPECT_FALSE(adapter->getSentMessage(received, 0));
    adapter->close(); // closed: nothing to do
    EXPECT_EQ(adapter->getState(), 0);
}

TEST(IpcCanChannel, OpenOnAnOpenAdapterChangesNothingAndOpenAfterCloseWorks)
{
    Channel channel;
    auto server = openOnBus(channel.name(), true, 1);
    auto client = openOnBus(channel.name(), false, 1);
    // The second open answers false, yet the adapter stays usable: the server is still on the bus
    // at state 1, and the frame sent below still crosses.
    EXPECT_FALSE(server->open());
    EXPECT_FALSE(client->open());
    EXPECT_EQ(server->getState(), 1);

    ASSERT_TRUE(client->sendMessage(frame(0x10, false, 3), 0));
    Frame received;
    ASSERT_TRUE(server->getReceivedMessage(received, kGenerousMs));
    EXPECT_EQ(received->mId, 0x10u);

    // Two rounds show that the same adapter objects can be reopened more than once. The
    // identifiers 0x20 and 0x21 tell the rounds apart, so a frame left over from the first would
    // be noticed in the second.
    for (int round = 0; round < 2; ++round)
    {
        client->close();
        server->close();
        EXPECT_EQ(client->getState(), 0);
        // The server goes on the bus first: until then its counter stands at -1, which a client's first poll
        // takes for a server gone.
        ASSERT_TRUE(server->open()) << errorText(*server);
        EXPECT_TRUE(server->goBusOn());
        ASSERT_TRUE(heartBeatRuns(channel.name()));
        ASSERT_TRUE(client->open()) << errorText(*client);
        EXPECT_TRUE(client->goBusOn());
        ASSERT_TRUE(server->sendMessage(frame(0x20 + round, true, 8), 0));
        ASSERT_TRUE(client->getReceivedMessage(received, kGenerousMs)) << "round " << round;
        EXPECT_EQ(received->mId, 0x20u + round);
        EXPECT_TRUE(received->mExtended);
        ASSERT_TRUE(server->getSentMessage(received, kGenerousMs));
    }
}

TEST(IpcCanChannel, ASecondServerUnderTheNameReplacesTheFirstsSegment)
{
    Channel channel;
    auto first = openOnBus(channel.name(), true, 1);
    // The inode number tells the two segments apart although their name is the same. The first
    // server still maps its segment here, so that number cannot have been given to the new file.
    struct stat before{};
    ASSERT_EQ(::stat(channel.shmPath().c_str(), &before), 0);
    auto second = openOnBus(channel.name(), true, 1);
    struct stat after{};
    ASSERT_EQ(::stat(channel.shmPath().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);

    // A client finds the segment by name, so one opened now reaches the second server; the first
    // still polls its own segment, which no client can open any more.
    auto client = openOnBus(channel.name(), false, 1);
    ASSERT_TRUE(client->sendMessage(frame(0x33, false, 2), 0));
    Frame received;
    ASSERT_TRUE(second->getReceivedMessage(received, kGenerousMs));
    EXPECT_EQ(received->mId, 0x33u);
    EXPECT_FALSE(first->getReceivedMessage(received, 50));

    // The first server's view, released, must not take the second's name with it.
    first->close();
    first.reset();
    EXPECT_TRUE(channel.exists());
}

TEST(IpcCanChannel, AHundredCyclesLeaveNoThreadAndNoSegment)
{
    Channel channel;
    // Taken before any adapter exists, so threads that the test program already had are not
    // counted as leftovers.
    const auto threadsBefore = threadIds();
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        auto server = openOnBus(channel.name(), true, 1);
        auto client = openOnBus(channel.name(), false, 1);
        // The frame may still be queued or lying in the slot when the two sides close, so close is
        // also tried with work pending.
        ASSERT_TRUE(client->sendMessage(frame(0x7, false, 1), 0));
        client->close();
        server->close();
    }
    // A joined thread may stay listed in /proc for a moment after the join returns.
    EXPECT_TRUE(eventually([&] { return threadsSince(threadsBefore).empty(); }))
        << threadsSince(threadsBefore).size();
    EXPECT_FALSE(channel.exists());
}

} // namespace
} // namespace ipc_can_test
