#include "IsoFixture.h"

#include <random>

namespace
{
// Feeds a seeded random mix of whole messages and bad frames to the receive path: stray, repeated and
// out-of-order consecutive frames, first frames announcing no more than they carry, flow controls, reserved
// types, truncated single frames and empty frames. Only whole messages, in order, may come up.
class IsoBadInput : public IsoFixture
{
public:
    struct Message
    {
        Bytes data;
        bool broken = false; // a bad consecutive frame went in between its frames
    };

    void run(unsigned seed, std::size_t maxPacketSize)
    {
        random.seed(seed);
        make(maxPacketSize, 0);
        messages.clear();
        received.clear();
        capacity = maxPacketSize;
        armCollector();
        settle();
        for (int step = 0; step < 150; ++step)
        {
            if (chance(0.5))
            {
                feedMessage();
            }
            else
            {
                feedJunk(false, 0);
            }
        }
        confirmFlowControls(1.0);
        check();
    }

private:
    bool chance(double probability) { return std::uniform_real_distribution<double>(0, 1)(random) < probability; }
    std::size_t upTo(std::size_t limit) { return std::uniform_int_distribution<std::size_t>(0, limit)(random); }
    unsigned char byte() { return static_cast<unsigned char>(upTo(255)); }

    void armCollector()
    {
        net->asyncGetIndication(0,
                                [this](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit)
                                {
                                    if (code)
                                    {
                                        return; // cancelled at tear-down: no new wait
                                    }
                                    received.push_back(unit);
                                    armCollector();
                                });
    }

    void frame(const Bytes& data)
    {
        feed(data);
        confirmFlowControls(0.7);
    }

    void confirmFlowControls(double probability)
    {
        while (packets->pendingRequests() > 0 && chance(probability))
        {
            ASSERT_TRUE(
                packets->confirm(success(), PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                                              PacketDataUnit::Ok, kPeer, kLocal)));
            settle();
        }
    }

    void feedMessage()
    {
        // A message has at least one byte: a single frame announcing none is no message to the receiver.
        const std::size_t length = 1 + (chance(0.05) ? upTo(4094) : upTo(3 * capacity));
        Message message;
        message.data.resize(length);
        for (auto& value : message.data)
        {
            value = byte();
        }
        if (length >= 2)
        {
            message.data[0] = static_cast<unsigned char>(messages.size() >> 8); // makes every message unique
            message.data[1] = static_cast<unsigned char>(messages.size());
        }
        const Bytes& data = message.data;
        const std::size_t index = messages.size();
        messages.push_back(message);

        if (length <= 7)
        {
            frame(concat({static_cast<unsigned char>(length)}, data));
            return;
        }
        if (capacity > 8 && length <= capacity - 2)
        {
            frame(concat({0x00, static_cast<unsigned char>(length)}, data));
            return;
        }
        std::size_t offset = capacity - 2;
        frame(concat({static_cast<unsigned char>(0x10 | (length >> 8)), static_cast<unsigned char>(length & 0xFF)},
                     Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(offset))));
        unsigned char sequence = 1;
        Bytes previous;
        while (offset < length)
        {
            if (chance(0.05))
            {
                messages[index].broken |= feedJunk(true, sequence, previous);
            }
            const std::size_t count = std::min(capacity - 1, length - offset);
            previous = concat({static_cast<unsigned char>(0x20 | sequence)},
                              Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                    data.begin() + static_cast<std::ptrdiff_t>(offset + count)));
            frame(previous);
            offset += count;
            sequence = static_cast<unsigned char>((sequence + 1) & 0x0F);
        }
    }

    // Feeds one bad frame; true when it breaks a message under way (a consecutive frame out of sequence).
    bool feedJunk(bool inMessage, unsigned char nextSequence, const Bytes& previous = Bytes())
    {
        switch (upTo(7))
        {
        case 0: // a consecutive frame: stray between messages, out of order or repeated inside one
        {
            if (inMessage && !previous.empty() && chance(0.5))
            {
                frame(previous);
                return true;
            }
            unsigned char sequence = static_cast<unsigned char>(upTo(15));
            if (inMessage && sequence == nextSequence)
            {
                sequence = static_cast<unsigned char>((sequence + 1) & 0x0F);
            }
            Bytes bytes{static_cast<unsigned char>(0x20 | sequence)};
            for (std::size_t i = upTo(capacity - 1); i > 0; --i)
            {
                bytes.push_back(byte());
            }
            frame(bytes);
            return inMessage;
        }
        case 1: // a first frame announcing no more than it carries
        {
            const std::size_t carried = upTo(capacity - 2);
            Bytes bytes{0x10, static_cast<unsigned char>(upTo(carried))};
            bytes.resize(2 + carried, 0xEE);
            frame(bytes);
            return false;
        }
        case 2: // a flow control of any kind
            frame({static_cast<unsigned char>(0x30 | upTo(15)), byte(), byte()});
            return false;
        case 3: // a reserved frame type
        {
            Bytes bytes{static_cast<unsigned char>(0x40 + upTo(0xBF))};
            bytes.resize(1 + upTo(capacity - 1), 0xAB);
            frame(bytes);
            return false;
        }
        case 4: // a single frame announcing more than it carries
        {
            const std::size_t carried = upTo(6);
            Bytes bytes{static_cast<unsigned char>(carried + 1 + upTo(6 - carried))};
            bytes.resize(1 + carried, 0xCD);
            frame(bytes);
            return false;
        }
        case 5: // an escaped single frame in too short a frame, or announcing no data
            frame(chance(0.5) ? Bytes{0x00, 0x05, 1, 2, 3, 4, 5} : Bytes{0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
            return false;
        case 6:
            frame({});
            return false;
        default:
            EXPECT_TRUE(packets->indicate(success(), nullptr));
            settle();
            return false;
        }
    }

    void check()
    {
        std::size_t next = 0;
        for (const auto& unit : received)
        {
            ASSERT_TRUE(unit);
            if (unit->mType == NetDataUnit::Confirmation)
            {
                EXPECT_EQ(unit->mResult, NetDataUnit::Error);
                continue;
            }
            ASSERT_EQ(unit->mType, NetDataUnit::Indication);
            ASSERT_LE(unit->mData.size(), 4095u);
            // Whole messages only, each once and in order; an unbroken one is never skipped.
            while (next < messages.size() && messages[next].data != unit->mData)
            {
                EXPECT_TRUE(messages[next].broken) << "message " << next << " was lost";
                ++next;
            }
            ASSERT_LT(next, messages.size()) << "a message that was never sent came up";
            EXPECT_FALSE(messages[next].broken) << "message " << next << " came up although broken";
            ++next;
        }
        for (; next < messages.size(); ++next)
        {
            EXPECT_TRUE(messages[next].broken) << "message " << next << " was lost";
        }
        EXPECT_LE(received.size(), messages.size() * 2);
    }

    std::mt19937 random;
    std::size_t capacity = 8;
    std::vector<Message> messages;
    std::vector<boost::shared_ptr<NetDataUnit>> received;
};
} // namespace

TEST_F(IsoBadInput, ClassicFramesInRandomOrder)
{
    for (unsigned seed = 1; seed <= 12; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        run(seed, 8);
        if (HasFatalFailure())
        {
            return;
        }
    }
}

TEST_F(IsoBadInput, CanFdFramesInRandomOrder)
{
    for (unsigned seed = 101; seed <= 112; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        run(seed, 64);
        if (HasFatalFailure())
        {
            return;
        }
    }
}
