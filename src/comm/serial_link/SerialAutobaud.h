#pragma once

#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

// The log lines of one boot ROM's auto-baud handshake; an empty text is not logged. The two formatted
// texts take one number as %1% (a text without %1% ignores it).
struct AutobaudTexts
{
    std::string beforeWrite;
    std::string afterWriteStarted;
    std::string writeFailed;
    std::string waitingForEcho;
    std::string attemptTimedOut;
    std::string noResponse; // %1%: the attempts left
    std::string validEcho;
    std::string invalidEcho; // %1%: the byte received, 0 to 255
    std::string invalidGiveUp;
    std::string invalidWaitMore;
};

// How one handshake runs: the sync bytes written at each attempt, the byte the device answers with, the
// length of one attempt and the whole time the attempts share.
struct AutobaudSettings
{
    std::vector<char> syncBytes;
    unsigned char expectedEcho = 0;
    std::uint32_t attemptMs = 0;
    std::uint32_t totalMs = 0;
};

// The auto-baud handshake that follows a bit-rate change: write the sync bytes and wait up to one attempt's
// time for the expected echo, as many times as the attempts fit into the whole time (at least once). A wrong
// byte does not use up an attempt; the handshake keeps reading until the attempt's time is out.
//
// It ends in exactly one call of the handler, on the bridge's owner io_context: success with a
// ChangeParameterConfirmation (Ok on the echo, Error otherwise), or operation_aborted with no unit once the
// port is gone. It keeps itself alive through its pending steps; `log` must outlive them (its adapter is
// destroyed only once the io_context has run dry).
class SerialAutobaud : public boost::enable_shared_from_this<SerialAutobaud>
{
public:
    static void start(boost::shared_ptr<SerialBridge> bridge, const LinkLog& log, const AutobaudTexts& texts,
                      const AutobaudSettings& settings, boost::shared_ptr<PacketDataUnit> request,
                      PacketHandler handler);

    SerialAutobaud(boost::shared_ptr<SerialBridge> bridge, const LinkLog& log, const AutobaudTexts& texts,
                   const AutobaudSettings& settings, boost::shared_ptr<PacketDataUnit> request, PacketHandler handler);

private:
    void startAttempt(std::int64_t attempts);
    void writeEnd(const boost::system::error_code& code);
    void readEcho();
    void readEnd(const boost::system::error_code& code, const std::vector<char>& data);
    bool attemptTimeLeft() const;
    void finish(bool accepted);
    void log(const std::string& text) const;

    boost::shared_ptr<SerialBridge> mBridge;
    const LinkLog& mLog;
    AutobaudTexts mTexts;
    AutobaudSettings mSettings;
    boost::shared_ptr<PacketDataUnit> mRequest;
    PacketHandler mHandler;
    std::int64_t mRemaining = 0;
    SerialDeadline mAttemptDeadline;
};
