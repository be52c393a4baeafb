// The SocketCAN adapter on the real kernel: two adapters on a virtual CAN interface in a throwaway network
// namespace. Skipped where the kernel has no SocketCAN or namespaces are refused; passes without running
// where the namespace gets no vcan interface.
#include "NetworkNamespace.h"
#include "kxcan/can/socket_can/SocketCanAdapter.h"

#include <gtest/gtest.h>

#include <linux/can.h>

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool kernelHasSocketCan()
{
    const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

} // namespace

TEST(SocketCanKernel, FramesCrossAVirtualInterfaceAndComeBackAsEchoes)
{
    if (!kernelHasSocketCan())
        GTEST_SKIP() << "This kernel has no SocketCAN (PF_CAN); the adapter runs on the fake CAN kernel only.";

    TVX_IN_NETWORK_NAMESPACE([] {
        const auto added = netns::run("ip link add dev vcan0 type vcan");
        if (added.status != 0)
        {
            std::printf("vcan is not available (%s); nothing to run on\n", added.output.c_str());
            return;
        }
        // The interface is down: the first open starts it.
        SocketCanAdapter sender("vcan0", 500000, systemSocketCan(), {});
        SocketCanAdapter listener("vcan0", 500000, systemSocketCan(), {});
        ASSERT_TRUE(sender.open()) << sender.getErrorCode();
        ASSERT_TRUE(listener.open()) << listener.getErrorCode();
        EXPECT_EQ(netns::run("ip link show vcan0 | grep -c ',UP'").output, "1\n");

        auto message = CanMessage::getSharedInstance(0x123, 3, false);
        message->mData[0] = 1;
        message->mData[1] = 2;
        message->mData[2] = 3;
        ASSERT_TRUE(sender.sendMessage(message, 0));
        boost::shared_ptr<CanMessage> confirmed;
        ASSERT_TRUE(sender.getSentMessage(confirmed, 10000)) << "the echo confirms the frame";
        EXPECT_EQ(confirmed, message);
        boost::shared_ptr<CanMessage> received;
        ASSERT_TRUE(listener.getReceivedMessage(received, 10000));
        EXPECT_EQ(received->mId, 0x123u);
        EXPECT_EQ(received->mLength, 3u);
        EXPECT_EQ(received->mData[2], 3);
        EXPECT_EQ(sender.numReceivedMessagesAvailable(), 0) << "its own echo is not received";
        listener.close();
        sender.close();
    });
}
