#pragma once

#include "comm/units/PacketDataUnit.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <vector>

// The RA frame of the XBL boot loaders. An escaped frame doubles every 0xFF and ends with 0xFF 0xFE (no node
// byte) or 0xFF 0xF3 (node byte present); a raw frame announces its length in an escaped header ended by
// 0xFF 0xF6 and then carries its data unescaped. Both carry a CRC-16/CCITT-FALSE, high byte first.
//
// A payload is 0, a command byte (not 0xFF) and a body; on the wire the body comes first, then the command
// byte, then the node byte (the address minus 1).
//
// The encoder is static; a decoder instance serves one indication wait at a time (restart begins the next)
// and takes the received bytes one at a time.
class RaPacketCodec
{
public:
    // Receives the trace and event texts with their level. An empty function turns the trace off, so a
    // caller that would drop the lines anyway pays nothing for them.
    using LogFunction = boost::function<void(std::string, int)>;

    // The trace keeps at most this many of its latest characters.
    static constexpr std::size_t kMaxTraceChars = 4096;
    // The escape byte: doubled inside a frame, followed by the frame's end code at its end.
    static constexpr unsigned char kEscape = 0xFF;
    // Longest unescaped frame collected; longer runs are dropped as broken (bounds memory on a noisy line).
    static constexpr std::size_t kMaxCollectedBytes = 65536 + 8;

    RaPacketCodec(bool receivedAddressIsTarget, LogFunction log);

    // Starts over for the next frame search with an empty trace and `log` as its trace sink; the buffer
    // keeps its room.
    void restart(LogFunction log);

    // Appends the frame for the unit's payload and address to `frame`; `rawThreshold` 0 means never raw.
    // False, with nothing appended, when the payload is shorter than 2 bytes, does not start with 0, or has
    // 0xFF as its command byte.
    static bool encode(const boost::shared_ptr<PacketDataUnit>& unit, unsigned short rawThreshold,
                       std::vector<char>& frame);

    // Takes one received byte. True when it completed a good frame; `unit` then holds a new Indication.
    // `rawRemaining` receives the raw data bytes still expected (0 outside raw data); `errorCount` grows by
    // one for every counted error event.
    bool decode(unsigned char byte, boost::shared_ptr<PacketDataUnit>& unit, unsigned short& rawRemaining,
                int& errorCount);
    // The same for the received bytes in order, up to the first that completes a good frame (true);
    // `used` receives how many it took. Raw data is taken in runs, not byte by byte, while the trace is off.
    bool decode(const char* bytes, std::size_t count, std::size_t& used, boost::shared_ptr<PacketDataUnit>& unit,
                unsigned short& rawRemaining, int& errorCount);

    // The trace text kept so far (empty while the trace is off).
    const std::string& trace() const { return mTrace; }

private:
    bool endEscapedFrame(bool withNodeByte, boost::shared_ptr<PacketDataUnit>& unit, int& errorCount);
    void startRawData(unsigned short& rawRemaining, int& errorCount);
    bool endRawFrame(boost::shared_ptr<PacketDataUnit>& unit, int& errorCount);
    void collect(unsigned char byte);
    void makeIndication(boost::shared_ptr<PacketDataUnit>& unit);
    void event(const char* text);
    void countedEvent(const char* text, int& errorCount);
    void appendTrace(const std::string& text);
    void reset();

    bool mEscapePending = false;
    unsigned short mCrc = 0xFFFF;
    LogFunction mLog;
    std::vector<unsigned char> mCollected;
    bool mReceivedAddressIsTarget;
    unsigned char mNodeByte = 0;
    unsigned short mRawRemaining = 0;
    std::string mTrace;
};
