/*
 * Turns data units into escaped or raw RA frames and received bytes back into indications.
 * Encoding keeps no state, while decoding is driven byte by byte: collect gathers bytes and their
 * CRC, an escape makes the next byte a code, and the code ends the frame, starts raw data or drops
 * what was gathered. A good raw header switches to counting through mRawRemaining, and the data
 * then ends by length instead of by code. Both kinds of frame finish in makeIndication, which
 * restores the payload's order.
 */
#include "comm/ra_packet/RaPacketCodec.h"

#include "comm/serial_link/SerialLink.h"
#include "image/Crc16.h"

#include <algorithm>
#include <array>

namespace
{
constexpr unsigned char kEndWithoutNode = 0xFE;
constexpr unsigned char kEndWithNode = 0xF3;
constexpr unsigned char kRawHeaderEnd = 0xF6;
constexpr unsigned char kOverflowNotice = 0xFC;
constexpr unsigned char kCrcNotice = 0xFD;

// A byte equal to kEscape is sent twice and the decoder collects the pair as one. The CRC covers
// the single byte, so callers update it themselves.
void putEscaped(std::vector<char>& frame, unsigned char byte)
{
    frame.push_back(static_cast<char>(byte));
    if (byte == RaPacketCodec::kEscape)
        frame.push_back(static_cast<char>(byte));
}

// The high byte goes first. The decoder runs its CRC over these two bytes as well and takes a
// result of 0 as a good frame. Raw data is read by count, so its CRC needs no escaping.
void putCrc(std::vector<char>& frame, unsigned short crc, bool escaped)
{
    const auto high = static_cast<unsigned char>(crc >> 8);
    const auto low = static_cast<unsigned char>(crc & 0xFF);
    if (escaped)
    {
        putEscaped(frame, high);
        putEscaped(frame, low);
        return;
    }
    frame.push_back(static_cast<char>(high));
    frame.push_back(static_cast<char>(low));
}
} // namespace

RaPacketCodec::RaPacketCodec(bool receivedAddressIsTarget, LogFunction log)
    : mLog(std::move(log)), mReceivedAddressIsTarget(receivedAddressIsTarget)
{
}

// mRawRemaining is cleared here because reset() leaves it alone; otherwise a wait that ended
// inside raw data would make the next one count its first bytes as data.
void RaPacketCodec::restart(LogFunction log)
{
    mLog = std::move(log);
    mTrace.clear();
    mNodeByte = 0;
    mRawRemaining = 0;
    reset();
}

bool RaPacketCodec::encode(const boost::shared_ptr<PacketDataUnit>& unit, unsigned short rawThreshold,
                           std::vector<char>& frame)
{
    if (!unit)
        return false;
    const std::vector<unsigned char>& payload = unit->mData;
    const std::size_t n = payload.size();
    // The leading 0 is not sent; the decoder puts it back. The command goes out unescaped, so it
    // must not equal kEscape.
    if (n < 2 || payload[0] != 0 || payload[1] == kEscape)
        return false;

    // mSA wins when both addresses are set. Address 5 travels as node 4, and the decoder adds the
    // 1 again.
    const unsigned char address = unit->mSA != 0 ? unit->mSA : unit->mTA;
    // Address 0 (both addresses unset) goes out as node 0: a node byte of 0xFF would read as an escape.
    const unsigned char node = address > 0 ? static_cast<unsigned char>(address - 1) : 0;
    const unsigned char command = payload[1];
    // Room for the frame without escapes; a frame's bytes are appended one by one.
    frame.reserve(frame.size() + n + 16);

    // Threshold 0 keeps every frame escaped. n counts the two leading payload bytes too: with
    // threshold 10, a payload of 9 bytes goes escaped and one of 10 goes raw.
    if (rawThreshold == 0 || n < rawThreshold)
    {
        unsigned short crc = 0;
        Crc16::init(crc);
        for (std::size_t i = 2; i < n; ++i)
        {
            putEscaped(frame, payload[i]);
            Crc16::update(payload[i], crc);
        }
        frame.push_back(static_cast<char>(command));
        Crc16::update(command, crc);
        // Node 0 is left out and the end code tells so. Payload 0, c, a, b for address 5 goes out
        // as a, b, c, 4, the CRC, kEscape and kEndWithNode.
        if (node > 0)
        {
            frame.push_back(static_cast<char>(node));
            Crc16::update(node, crc);
        }
        putCrc(frame, crc, true);
        frame.push_back(static_cast<char>(kEscape));
        frame.push_back(static_cast<char>(node > 0 ? kEndWithNode : kEndWithoutNode));
        return true;
    }

    // Counts what follows the header: n - 2 data bytes, the command and two CRC bytes. For n = 10
    // that is 8 + 1 + 2 = 11.
    const auto length = static_cast<unsigned short>(n + 1);
    const auto lengthHigh = static_cast<unsigned char>(length >> 8);
    const auto lengthLow = static_cast<unsigned char>(length & 0xFF);
    unsigned short headerCrc = 0;
    Crc16::init(headerCrc);
    Crc16::update(lengthHigh, headerCrc);
    Crc16::update(lengthLow, headerCrc);
    Crc16::update(node, headerCrc);
    putEscaped(frame, lengthHigh);
    putEscaped(frame, lengthLow);
    // Unlike an escaped frame, the raw header carries the node even when it is 0, because the
    // decoder takes the last byte before the CRC as the node.
    frame.push_back(static_cast<char>(node));
    putCrc(frame, headerCrc, true);
    frame.push_back(static_cast<char>(kEscape));
    frame.push_back(static_cast<char>(kRawHeaderEnd));

    unsigned short dataCrc = 0;
    Crc16::init(dataCrc);
    frame.insert(frame.end(), payload.begin() + 2, payload.end());
    for (std::size_t i = 2; i < n; ++i)
        Crc16::update(payload[i], dataCrc);
    frame.push_back(static_cast<char>(command));
    Crc16::update(command, dataCrc);
    putCrc(frame, dataCrc, false);
    return true;
}

bool RaPacketCodec::decode(unsigned char byte, boost::shared_ptr<PacketDataUnit>& unit, unsigned short& rawRemaining,
                           int& errorCount)
{
    if (!mLog.empty())
        appendTrace(byteDump('+', std::array<unsigned char, 1>{byte}));

    // Raw bytes are taken by count, so a value equal to kEscape is plain data here. The last one
    // triggers the CRC check.
    if (mRawRemaining > 0)
    {
        collect(byte);
        --mRawRemaining;
        rawRemaining = mRawRemaining;
        return mRawRemaining == 0 && endRawFrame(unit, errorCount);
    }

    rawRemaining = 0;
    if (!mEscapePending)
    {
        if (byte == kEscape)
            mEscapePending = true;
        else
            collect(byte);
        // An overlong frame counts as an error and is dropped; collecting starts again with the
        // next byte.
        if (mCollected.size() > kMaxCollectedBytes)
            countedEvent("[invalid msg length]", errorCount);
        return false;
    }

    mEscapePending = false;
    switch (byte)
    {
    case kEscape:
        collect(kEscape);
        return false;
    case kEndWithoutNode:
        return endEscapedFrame(false, unit, errorCount);
    case kEndWithNode:
        return endEscapedFrame(true, unit, errorCount);
    case kRawHeaderEnd:
        startRawData(rawRemaining, errorCount);
        return false;
    case kOverflowNotice:
        countedEvent("[received overflow notice]", errorCount);
        return false;
    case kCrcNotice:
        countedEvent("[received crc notice]", errorCount);
        return false;
    default:
        // An unknown code drops the collected bytes without counting an error.
        reset();
        return false;
    }
}

bool RaPacketCodec::decode(const char* bytes, std::size_t count, std::size_t& used,
                           boost::shared_ptr<PacketDataUnit>& unit, unsigned short& rawRemaining, int& errorCount)
{
    std::size_t& at = used;
    at = 0;
    while (at < count)
    {
        // A run of raw data but its last byte, which ends the frame: collected as decode() collects each.
        if (mRawRemaining > 1 && mLog.empty())
        {
            // With 11 raw bytes due and all at hand, the run is 10, and the last byte goes through
            // the single-byte decode, which ends the frame. When a log is set every byte takes
            // that path, so that the trace shows it.
            const std::size_t run = std::min<std::size_t>(count - at, mRawRemaining - 1u);
            const auto* first = reinterpret_cast<const unsigned char*>(bytes + at);
            mCollected.insert(mCollected.end(), first, first + run);
            for (std::size_t i = 0; i < run; ++i)
                Crc16::update(first[i], mCrc);
            mRawRemaining = static_cast<unsigned short>(mRawRemaining - run);
            rawRemaining = mRawRemaining;
            at += run;
            continue;
        }
        // `at` moves on before the byte is decoded, so on success `used` points just past the
        // frame and the caller can tell what is left.
        if (decode(static_cast<unsigned char>(bytes[at++]), unit, rawRemaining, errorCount))
            return true;
    }
    return false;
}

bool RaPacketCodec::endEscapedFrame(bool withNodeByte, boost::shared_ptr<PacketDataUnit>& unit, int& errorCount)
{
    if (mCrc != 0)
    {
        countedEvent("[crc error]", errorCount);
        return false;
    }
    // The minimum is the command and two CRC bytes, plus the node byte when the end code announces
    // one.
    if (mCollected.size() < (withNodeByte ? 4u : 3u))
    {
        countedEvent("[invalid msg length]", errorCount);
        return false;
    }
    mNodeByte = 0;
    mCollected.resize(mCollected.size() - 2);
    // Whole 16-bit words make the frame odd without a node byte and even with one; a frame of the wrong
    // parity is reported but still handed over.
    const bool odd = mCollected.size() % 2 == 1;
    if (withNodeByte == odd)
    {
        // countedEvent would reset the decoder and lose the frame, so the error is counted by
        // hand.
        ++errorCount;
        event("[invalid msg length]");
    }
    if (withNodeByte)
    {
        mNodeByte = mCollected.back();
        mCollected.pop_back();
    }
    event("[end of msg]");
    makeIndication(unit);
    return true;
}

void RaPacketCodec::startRawData(unsigned short& rawRemaining, int& errorCount)
{
    if (mCrc != 0)
    {
        countedEvent("[crc error]", errorCount);
        return;
    }
    // A header holds at least two length bytes, the node and two CRC bytes.
    if (mCollected.size() < 5)
    {
        countedEvent("[invalid msg length]", errorCount);
        return;
    }
    mCollected.resize(mCollected.size() - 2);
    mNodeByte = mCollected.back();
    // Length bytes 1 and 11 give 1 * 256 + 11 = 267 bytes to come, CRC included. This must be read
    // before reset() empties mCollected; reset() then starts the CRC afresh for the data.
    mRawRemaining = static_cast<unsigned short>(mCollected[0] * 256 + mCollected[1]);
    rawRemaining = mRawRemaining;
    reset();
}

bool RaPacketCodec::endRawFrame(boost::shared_ptr<PacketDataUnit>& unit, int& errorCount)
{
    if (mCrc != 0)
    {
        countedEvent("[raw msg crc error]", errorCount);
        return false;
    }
    // More than the two CRC bytes must be there, since makeIndication takes the last remaining
    // byte as the command.
    if (mCollected.size() <= 2)
    {
        countedEvent("[invalid raw msg length]", errorCount);
        return false;
    }
    mCollected.resize(mCollected.size() - 2);
    event("[end of raw msg]");
    makeIndication(unit);
    return true;
}

void RaPacketCodec::collect(unsigned char byte)
{
    mCollected.push_back(byte);
    Crc16::update(byte, mCrc);
}

// Undoes the wire order: collected a, b, c with node 4 becomes payload 0, c, a, b with address 5.
// mCollected must not be empty, and it is cleared only after the unit is built.
void RaPacketCodec::makeIndication(boost::shared_ptr<PacketDataUnit>& unit)
{
    std::vector<unsigned char> payload;
    payload.reserve(mCollected.size() + 1);
    payload.push_back(0);
    payload.push_back(mCollected.back());
    payload.insert(payload.end(), mCollected.begin(), mCollected.end() - 1);
    const auto address = static_cast<unsigned char>(mNodeByte + 1);
    unit = mReceivedAddressIsTarget
               ? PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, std::move(payload), address, 0)
               : PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, std::move(payload), 0, address);
    unit->mResult = PacketDataUnit::Ok;
    reset();
}

void RaPacketCodec::event(const char* text)
{
    if (mLog.empty())
        return;
    appendTrace(text);
    // The trace is not cleared after an event, so each message repeats the bytes and events of
    // this wait that came before, as far as the trimmed tail reaches.
    mLog(mTrace, 2);
}

void RaPacketCodec::countedEvent(const char* text, int& errorCount)
{
    ++errorCount;
    event(text);
    reset();
}

void RaPacketCodec::appendTrace(const std::string& text)
{
    mTrace += text;
    // Trim in large steps so that keeping the tail costs amortised constant time per byte.
    if (mTrace.size() > 2 * kMaxTraceChars)
        mTrace.erase(0, mTrace.size() - kMaxTraceChars);
}

// mRawRemaining and mNodeByte are left alone on purpose: startRawData sets both and then calls
// this, and the raw data that follows depends on them.
void RaPacketCodec::reset()
{
    mEscapePending = false;
    Crc16::init(mCrc);
    mCollected.clear();
}
