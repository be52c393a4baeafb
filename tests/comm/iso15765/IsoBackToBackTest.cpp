/*
 * Runs two complete protocol stacks against each other over an in-process CAN bus, both on one
 * io_context, and checks that every message arrives unchanged. The loader speaks first and the
 * device answers each message it gets. Received messages and confirmations both lead to
 * sendWhenReady, which decides from the counters whether the next message may go out. For each
 * frame length the address mapping must be confirmed on both sides before traffic starts, and both
 * layers are cancelled and drained before they are destroyed.
 */
#include "comm/can_packet/CanPacketAdapter.h"
#include "comm/iso15765/Iso15765NetAdapter.h"
#include "comm/support/InProcessCanBus.h"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;
using Unit = boost::shared_ptr<NetDataUnit>;

constexpr unsigned char kLoader = 0x0F;
constexpr unsigned char kDevice = 0x01;
// The id one side sends with is the id the other receives with, so the two configure calls pass
// these in opposite order.
constexpr unsigned int kLoaderToDeviceId = 0x7E0;
constexpr unsigned int kDeviceToLoaderId = 0x7E8;
constexpr std::size_t kMessagesPerDirection = 6;

// The id is written in decimal: canId(15, 1, 0x7E0) gives "sa":15,"ta":1,"id":2016.
std::string canId(unsigned int sa, unsigned int ta, unsigned int id)
{
    return "{\"param\":\"canid\",\"sa\":" + std::to_string(sa) + ",\"ta\":" + std::to_string(ta) +
           ",\"id\":" + std::to_string(id) + ",\"isext\":false}";
}

// One side of the link: an ISO 15765-2 layer over a CAN packet adapter on an endpoint of the bus. UDS
// talks in request and response: each side sends its next message once it has its turn (`mayStart`), and
// once the previous message it sent was confirmed.
class Side
{
public:
    // The handlers capture this object's address, so a Side must stay in place and outlive every
    // pending operation.
    Side(boost::asio::io_context& io, InProcessCanBus& bus, const std::string& name, std::size_t frameLength,
         unsigned char local, unsigned char peer)
        : mLocal(local), mPeer(peer)
    {
        auto bridge = boost::make_shared<CanBridge>(io);
        bridge->setAdapter(bus.makeEndpoint(name, frameLength > 8));
        net = std::make_unique<Iso15765NetAdapter>(boost::make_shared<CanPacketAdapter>(bridge, frameLength));
    }

    void configure(unsigned int sendId, unsigned int receiveId)
    {
        // One mapping per direction, the second with the addresses swapped, so `configured`
        // reaches 2 when both are answered.
        for (const std::string& text : {canId(mLocal, mPeer, sendId), canId(mPeer, mLocal, receiveId)})
        {
            net->asyncPutRequest(
                NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, text, 0x15, mLocal),
                [this](const boost::system::error_code& code, Unit unit)
                {
                    EXPECT_FALSE(code) << code.message();
                    // A refused parameter can arrive with a clear code and result Error, so the
                    // unit is checked as well.
                    EXPECT_TRUE(unit && unit->mResult == NetDataUnit::Ok);
                    ++configured;
                });
        }
    }

    // `answers`: this side speaks after each message it receives rather than first.
    void start(std::vector<Bytes> messages, bool answers)
    {
        toSend = std::move(messages);
        mAnswers = answers;
        // Listening comes before the first send, so that an answer finds a wait pending.
        collect();
        sendWhenReady();
    }

    std::unique_ptr<Iso15765NetAdapter> net;
    int configured = 0;
    std::vector<Bytes> toSend;
    std::vector<Unit> confirmations;
    std::vector<Unit> received;

private:
    // One wait delivers one message, so the handler starts the next itself. It must not do so
    // after an error: a wait on a cancelled layer ends with an error again, and the io_context
    // would never run dry.
    void collect()
    {
        net->asyncGetIndication(0,
                                [this](const boost::system::error_code& code, Unit unit)
                                {
                                    if (code)
                                    {
                                        return; // cancelled at the end
                                    }
                                    received.push_back(unit);
                                    collect();
                                    sendWhenReady();
                                });
    }

    // The turn is how many messages this side may have sent by now. The loader starts at 0 + 1 =
    // 1, sends one, and reaches 2 with the first answer; the device starts at 0 and reaches 1 with
    // the first request. The confirmation check keeps a second message from being refused while
    // the first is under way. Either event may come last, so both handlers call this.
    void sendWhenReady()
    {
        const std::size_t turn = received.size() + (mAnswers ? 0 : 1);
        if (mSent == toSend.size() || mSent >= turn || confirmations.size() < mSent)
        {
            return;
        }
        const Bytes& data = toSend[mSent++];
        net->asyncPutRequest(NetDataUnit::getSharedInstance(NetDataUnit::Request, data, mPeer, mLocal),
                             [this](const boost::system::error_code& code, Unit unit)
                             {
                                 EXPECT_FALSE(code) << code.message();
                                 confirmations.push_back(unit);
                                 sendWhenReady();
                             });
    }

    unsigned char mLocal;
    unsigned char mPeer;
    bool mAnswers = false;
    std::size_t mSent = 0;
};

std::vector<Bytes> randomMessages(std::mt19937& random)
{
    std::vector<Bytes> messages;
    // Drawn as int because the standard does not allow a character type for this distribution.
    std::uniform_int_distribution<int> value(0, 255);
    for (std::size_t i = 0; i < kMessagesPerDirection; ++i)
    {
        // Sizes of every kind: single frames, a few frames, and up to the longest message, which comes first.
        // A message of no bytes is left out: its single frame 00 is no message to a receiver, and UDS never
        // sends one.
        const std::size_t limit = i % 3 == 0 ? 4095 : (i % 3 == 1 ? 200 : 70);
        Bytes data(i == 0 ? 4095 : std::uniform_int_distribution<std::size_t>(1, limit)(random));
        for (auto& byte : data)
        {
            byte = static_cast<unsigned char>(value(random));
        }
        messages.push_back(std::move(data));
    }
    return messages;
}

void expectDelivered(const std::vector<Bytes>& sent, const Side& receiver, const Side& sender, unsigned char ta,
                     unsigned char sa)
{
    // The sizes are asserted before anything is indexed. A failed ASSERT leaves only this
    // function, so the caller still compares the other direction.
    ASSERT_EQ(sender.confirmations.size(), sent.size());
    for (const Unit& confirmation : sender.confirmations)
    {
        ASSERT_TRUE(confirmation);
        EXPECT_EQ(confirmation->mType, NetDataUnit::Confirmation);
        EXPECT_EQ(confirmation->mResult, NetDataUnit::Ok);
    }
    ASSERT_EQ(receiver.received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        ASSERT_TRUE(receiver.received[i]);
        EXPECT_EQ(receiver.received[i]->mType, NetDataUnit::Indication) << "message " << i;
        EXPECT_EQ(receiver.received[i]->mTA, ta);
        EXPECT_EQ(receiver.received[i]->mSA, sa);
        EXPECT_EQ(receiver.received[i]->mData, sent[i]) << "message " << i << " of " << sent[i].size() << " bytes";
    }
}
} // namespace

TEST(IsoBackToBack, RequestsAndResponsesOfRandomSizeArriveWholeAtEveryFrameLength)
{
    // A fixed seed makes a failure repeatable. The generator lives outside the loop, so each frame
    // length gets different messages.
    std::mt19937 random(15765);
    for (std::size_t frameLength : {8u, 12u, 16u, 20u, 24u, 32u, 48u, 64u})
    {
        SCOPED_TRACE("frame length " + std::to_string(frameLength));
        boost::asio::io_context io;
        InProcessCanBus bus;
        Side loader(io, bus, "loader", frameLength, kLoader, kDevice);
        Side device(io, bus, "device", frameLength, kDevice, kLoader);
        loader.configure(kLoaderToDeviceId, kDeviceToLoaderId);
        device.configure(kDeviceToLoaderId, kLoaderToDeviceId);

        const auto runUntil = [&io](const std::function<bool()>& done)
        {
            // An io_context that ran out of work stays stopped, and without restart the next run
            // would return at once.
            io.restart();
            while (!done())
            {
                // The 30 seconds limit each single step, not the whole exchange.
                if (io.run_one_for(std::chrono::seconds(30)) == 0)
                {
                    return done();
                }
            }
            return true;
        };
        ASSERT_TRUE(runUntil([&] { return loader.configured == 2 && device.configured == 2; }));

        const std::vector<Bytes> toDevice = randomMessages(random);
        const std::vector<Bytes> toLoader = randomMessages(random);
        // The device starts first so that it is already listening when the loader's first message
        // goes out.
        device.start(toLoader, true);
        loader.start(toDevice, false);
        const bool finished = runUntil(
            [&]
            {
                // Received counts use >= so that a surplus message still ends the run;
                // expectDelivered then fails on the size.
                return loader.confirmations.size() == toDevice.size() &&
                       device.confirmations.size() == toLoader.size() && loader.received.size() >= toLoader.size() &&
                       device.received.size() >= toDevice.size();
            });
        EXPECT_TRUE(finished);
        expectDelivered(toDevice, device, loader, kDevice, kLoader);
        expectDelivered(toLoader, loader, device, kLoader, kDevice);

        // Handlers still queued would point into the two sides, so both are cancelled and the
        // context is drained before the scope ends.
        loader.net->cancel();
        device.net->cancel();
        io.restart();
        io.run_for(std::chrono::seconds(30));
        EXPECT_TRUE(io.stopped()) << "nothing keeps running after cancel";
        // A report after the end would have been collected here.
        EXPECT_EQ(loader.confirmations.size(), toDevice.size());
        EXPECT_EQ(device.received.size(), toDevice.size());
    }
}
