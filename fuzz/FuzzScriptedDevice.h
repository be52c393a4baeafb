#pragma once

#include "FuzzInput.h"
#include "comm/support/ScriptedPacketAdapter.h"

#include <boost/asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// The far end of a loader's scripted packet adapter, played from a harness's input: each request takes a
// control byte (% 8: 6 confirms it with an error result, 7 fails the put, anything else confirms it; bits
// 3-4 the number of answer units that follow), each unit a length byte (% 24) and its bytes. A wait with
// no unit left ends with timed_out at once.
class FuzzScriptedDevice
{
public:
    FuzzScriptedDevice(ScriptedPacketAdapter& packets, FuzzInput& input) : mPackets(packets), mInput(input) {}

    // Completes what is pending; true when there was anything.
    bool serve()
    {
        bool served = false;
        while (mPackets.pendingRequests() > 0)
        {
            const auto& request = mPackets.requests()[mServed++];
            const std::uint8_t control = mInput.byte();
            boost::system::error_code code;
            auto result = PacketDataUnit::Ok;
            if (control % 8 == 6)
                result = PacketDataUnit::Error;
            else if (control % 8 == 7)
                code = boost::asio::error::connection_reset;
            const auto type = request->mType == PacketDataUnit::ChangeParameterRequest
                                  ? PacketDataUnit::ChangeParameterConfirmation
                                  : PacketDataUnit::Confirmation;
            mPackets.confirm(code, code ? nullptr : PacketDataUnit::getSharedInstance(type, result, request->mTA, 0));
            for (int unit = (control >> 3) % 4; unit > 0 && !mInput.empty(); --unit)
                mReplies.push_back(mInput.bytes(mInput.byte() % 24));
            served = true;
        }
        while (mPackets.pendingIndications() > 0)
        {
            if (mReplies.empty())
            {
                mPackets.indicate(boost::asio::error::timed_out, nullptr);
            }
            else
            {
                mPackets.indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, mReplies.front(), 0, 1));
                mReplies.pop_front();
            }
            served = true;
        }
        return served;
    }

private:
    ScriptedPacketAdapter& mPackets;
    FuzzInput& mInput;
    std::deque<std::vector<unsigned char>> mReplies;
    std::size_t mServed = 0;
};
