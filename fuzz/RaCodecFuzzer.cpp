// The RA frame decoder fed the bytes one at a time and in runs, and the encoder's frame decoded again.
// Byte 0: bit 0 the decoder's address direction, bit 1 a round trip of the rest as a payload (bits 2-7: the
// raw threshold in units of 8); otherwise the rest is a received byte stream.
#include "comm/ra_packet/RaPacketCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void decodeStream(const uint8_t* data, size_t size, bool addressIsTarget)
{
    RaPacketCodec decoder(addressIsTarget, [](std::string, int) {});
    int errors = 0;
    for (size_t i = 0; i < size; ++i)
    {
        boost::shared_ptr<PacketDataUnit> unit;
        unsigned short rawRemaining = 0;
        const int errorsBefore = errors;
        if (decoder.decode(data[i], unit, rawRemaining, errors) && !unit)
            abort();
        if (errors < errorsBefore)
            abort();
    }
    // The codec trims its trace in steps, so it holds the latest kMaxTraceChars and at most twice that.
    if (decoder.trace().size() > 2 * RaPacketCodec::kMaxTraceChars)
        abort();
}

// The frames of a stream, each with its addresses.
using Frames = std::vector<std::vector<unsigned char>>;

std::vector<unsigned char> frameOf(const PacketDataUnit& unit)
{
    std::vector<unsigned char> frame{unit.mTA, unit.mSA};
    frame.insert(frame.end(), unit.mData.begin(), unit.mData.end());
    return frame;
}

// The same stream fed in runs, as the packet adapter feeds its reads (run lengths from the stream's own
// bytes): the frames and the error count must be those of the decoder fed byte by byte.
void decodeInRuns(const uint8_t* data, size_t size, bool addressIsTarget)
{
    RaPacketCodec byByte(addressIsTarget, RaPacketCodec::LogFunction());
    Frames expected;
    int expectedErrors = 0;
    for (size_t i = 0; i < size; ++i)
    {
        boost::shared_ptr<PacketDataUnit> unit;
        unsigned short rawRemaining = 0;
        if (byByte.decode(data[i], unit, rawRemaining, expectedErrors))
            expected.push_back(frameOf(*unit));
    }
    RaPacketCodec inRuns(addressIsTarget, RaPacketCodec::LogFunction());
    Frames frames;
    int errors = 0;
    for (size_t at = 0; at < size;)
    {
        const size_t run = std::min<size_t>(size - at, 1 + data[at] % 300);
        size_t used = 0;
        boost::shared_ptr<PacketDataUnit> unit;
        unsigned short rawRemaining = 0;
        const bool complete =
            inRuns.decode(reinterpret_cast<const char*>(data + at), run, used, unit, rawRemaining, errors);
        if (used == 0 || used > run || (complete != static_cast<bool>(unit)) || (!complete && used != run))
            abort();
        if (complete)
            frames.push_back(frameOf(*unit));
        at += used;
    }
    if (frames != expected || errors != expectedErrors)
        abort();
}

void roundTrip(const uint8_t* data, size_t size, unsigned short rawThreshold)
{
    if (size < 1)
        return;
    // The first byte is the sender's address; the encoder carries 1 to 255 (0 goes out as node 0).
    const unsigned char address = data[0] == 0 ? 1 : data[0];
    std::vector<unsigned char> payload{0};
    payload.insert(payload.end(), data + 1, data + size);
    const auto unit = PacketDataUnit::getSharedInstance(PacketDataUnit::Request, payload, 0, address);
    std::vector<char> frame;
    const bool encodable = payload.size() >= 2 && payload[1] != 0xFF;
    if (RaPacketCodec::encode(unit, rawThreshold, frame) != encodable)
        abort();
    if (!encodable)
        return;

    RaPacketCodec decoder(false, RaPacketCodec::LogFunction());
    int errors = 0;
    boost::shared_ptr<PacketDataUnit> decoded;
    for (size_t i = 0; i < frame.size(); ++i)
    {
        unsigned short rawRemaining = 0;
        boost::shared_ptr<PacketDataUnit> unitOut;
        if (decoder.decode(static_cast<unsigned char>(frame[i]), unitOut, rawRemaining, errors))
        {
            if (decoded || i + 1 != frame.size())
                abort(); // one frame, complete at its last byte
            decoded = unitOut;
        }
    }
    if (!decoded || decoded->mData != payload || decoded->mSA != address)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if ((data[0] & 2) != 0)
        roundTrip(data + 1, size - 1, static_cast<unsigned short>((data[0] >> 2) * 8));
    else
    {
        decodeStream(data + 1, size - 1, (data[0] & 1) != 0);
        decodeInRuns(data + 1, size - 1, (data[0] & 1) != 0);
    }
    return 0;
}
