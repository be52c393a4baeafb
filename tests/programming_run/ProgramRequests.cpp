/*
 * Recognises program requests in the bytes a relay carries, and builds the hold condition that
 * turns true on the first of them.
 */
#include "ProgramRequests.h"

#include "comm/ra_packet/RaPacketCodec.h"

#include <memory>

bool isProgramRequest(const std::vector<std::uint8_t>& payload)
{
    // Two command bytes and a four-byte address make six, the least a request can have.
    return payload.size() >= 6 && payload[0] == 0x00 && payload[1] == 0x23;
}

RecordingRelay::HoldCondition afterFirstProgramRequest()
{
    auto decoder = std::make_shared<RaPacketCodec>(false, RaPacketCodec::LogFunction());
    auto seen = std::make_shared<std::size_t>(0);
    return [decoder, seen](const RecordingRelay::Bytes& bytes) {
        bool programmed = false;
        // `seen` outlives the call, so no byte is decoded twice.
        for (; *seen < bytes.size(); ++*seen)
        {
            boost::shared_ptr<PacketDataUnit> unit;
            unsigned short rawRemaining = 0;
            int errors = 0;
            if (!decoder->decode(bytes[*seen], unit, rawRemaining, errors))
                continue;
            *decoder = RaPacketCodec(false, RaPacketCodec::LogFunction());
            programmed = programmed || isProgramRequest(unit->mData);
        }
        return programmed;
    };
}
