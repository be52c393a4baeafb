#pragma once

#include "comm/c29_boot_packet/TiC29BootPacketAdapter.h"
#include "comm/serial_link/AdapterFixture.h"

namespace linktest
{
inline const std::string kRawOn = R"({"param":"enable_raw_mode", "value":true})";
inline const std::string kRawOff = R"({"param":"enable_raw_mode", "value":false})";

// The packet of the payload 12 34 AA BB: command 0x1234, data AA BB, checksum 0x01AB.
inline std::vector<char> samplePacket()
{
    return bytes({0xE4, 0x1B, 0x02, 0x00, 0x34, 0x12, 0xAA, 0xBB, 0xAB, 0x01, 0x1B, 0xE4});
}

class C29Fixture : public AdapterFixture<TiC29BootPacketAdapter>
{
public:
    C29Fixture() { setLogLevel(1); }

    // The device answers every write with `answer`.
    void answerWith(std::vector<char> answer)
    {
        port->setDevice([this, answer](const std::vector<char>&) { port->deliver(answer); });
    }

    // The device echoes every write.
    void echo()
    {
        port->setDevice([this](const std::vector<char>& data) { port->deliver(data); });
    }

    PacketDataUnit::PacketDataUnitResult parameterResult(const std::string& json)
    {
        const Outcome outcome = putAndWait(parameter(json));
        EXPECT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::ChangeParameterConfirmation);
        return outcome.unit->mResult;
    }

    // A packet request goes through again: the adapter is Idle.
    void expectIdle()
    {
        answerWith(bytes({0x2D}));
        const Outcome outcome = putAndWait(request(ubytes({0x00, 0x01})));
        EXPECT_FALSE(outcome.code) << "the adapter did not return to Idle";
        port->setDevice({});
    }
};
} // namespace linktest
