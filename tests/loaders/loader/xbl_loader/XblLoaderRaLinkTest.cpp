// One whole stage over RA frames: loader, pass-through network layer, RA packet adapter, serial bridge and a
// scripted serial port whose device side decodes each frame and answers as the XBL kernel.
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include "comm/ra_packet/RaPacketAdapter.h"
#include "comm/ra_packet/RaPacketCodec.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "comm/serial_bridge/support/ScriptedSerialPort.h"

#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <thread>

using namespace xbltest;

namespace {

// Decodes the frames the host writes and answers each request as the kernel would.
class KernelDevice
{
public:
    explicit KernelDevice(ScriptedSerialPort& port) : mPort(port), mDecoder(std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction())) {}

    void received(const std::vector<char>& bytes)
    {
        std::vector<Bytes> answers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const char byte : bytes)
            {
                boost::shared_ptr<PacketDataUnit> unit;
                unsigned short rawRemaining = 0;
                int errors = 0;
                if (!mDecoder->decode(static_cast<unsigned char>(byte), unit, rawRemaining, errors))
                    continue;
                mDecoder = std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
                const Sent request{PacketDataUnit::Request, 1, unit->mData};
                mRequests.push_back(request);
                for (const auto& reply : mKernel.defaultAnswer(request).replies)
                    answers.push_back(reply);
            }
        }
        for (const auto& reply : answers)
        {
            std::vector<char> frame;
            ASSERT_TRUE(RaPacketCodec::encode(PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, reply, 1, 0),
                                              0, frame));
            mPort.deliver(frame);
        }
    }

    std::vector<Sent> requests() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

    KernelData mKernel;

private:
    ScriptedSerialPort& mPort;
    mutable std::mutex mMutex;
    std::unique_ptr<RaPacketCodec> mDecoder;
    std::vector<Sent> mRequests;
};

TEST(XblLoaderRaLink, WholeStageInFramesOnTheWire)
{
    boost::asio::io_context owner;
    auto work = std::make_optional(boost::asio::make_work_guard(owner));
    std::thread ownerThread([&] { owner.run(); });

    auto port = boost::make_shared<ScriptedSerialPort>();
    KernelDevice device(*port);
    port->setDevice([&device](const std::vector<char>& bytes) { device.received(bytes); });
    auto bridge = boost::make_shared<SerialBridge>(owner);
    {
        std::promise<void> attached;
        boost::asio::post(owner, [&] { bridge->setAdapter(port), attached.set_value(); });
        attached.get_future().wait();
    }

    std::promise<void> finished;
    std::vector<Report> reports;
    {
        auto loader = std::make_unique<XblLoader>();
        configure(*loader, R"("mode":"xbl","do_unlock":true,"baudrate":[115200])",
                  accessJson("DefaultTargetAccess") + R"(,"sector_mask":[[false,true]])");
        std::unique_ptr<NetAdapter> net =
            std::make_unique<NoNetAdapter>(boost::make_shared<RaPacketAdapter>(bridge));
        loader->setAdapter(net);
        loader->start([&](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            reports.push_back({int(state), progress, event->type, event->data});
            if (state != Loader::Running)
                finished.set_value();
        });
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        loader->cancel();
        work.reset();
        ownerThread.join();
    }

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    EXPECT_EQ(reports.size(), 13u);

    std::vector<std::uint16_t> codes;
    for (const auto& request : device.requests())
        codes.push_back(request.words().at(0));
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x3E, 0x02, 0x03, 0x04, 0x20, 0x21, 0x26, 0x23, 0x23, 0x23, 0x23,
                                                 0x11, 0x11}));
    // The wire starts with the ping frame, in RA framing, command byte first.
    const auto sends = port->sendCalls();
    ASSERT_FALSE(sends.empty());
    std::vector<char> ping;
    ASSERT_TRUE(RaPacketCodec::encode(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, Bytes{0x00, 0x3E}, 1, 0),
                                      39, ping));
    EXPECT_EQ(sends[0].data, ping);
    EXPECT_EQ(ping.front(), 0x3E);
}

} // namespace
