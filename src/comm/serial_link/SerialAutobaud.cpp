/*
 * Runs the handshake as a chain of completions: an attempt writes the sync bytes, the end of the
 * write starts a one-byte read, and the end of the read finishes the run, reads again or starts
 * the next attempt. One deadline, set before the write, covers the write and the echo reads of its
 * attempt. Each pending step holds a shared pointer to the run, which is what keeps it alive
 * between callbacks.
 */
#include "comm/serial_link/SerialAutobaud.h"

#include "comm/packet/ParameterMessage.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

namespace
{
// An echo read is worth starting only while at least a whole millisecond of the attempt is left.
constexpr std::int64_t kShortestEchoWaitNs = 999999;

std::string withNumber(const std::string& text, std::int64_t number)
{
    boost::format line(text);
    // Too many arguments would otherwise throw, so a text without a placeholder could not be
    // logged.
    line.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
    return (line % number).str();
}
} // namespace

// The division rounds down: 1000 ms in attempts of 300 ms gives 3. A result of 0 still runs one
// attempt, because the count is checked only after a read has failed.
void SerialAutobaud::start(boost::shared_ptr<SerialBridge> bridge, const LinkLog& log, const AutobaudTexts& texts,
                           const AutobaudSettings& settings, boost::shared_ptr<PacketDataUnit> request,
                           PacketHandler handler)
{
    // Without an attempt time the attempts cannot be counted; one attempt of no time sends the sync bytes
    // once and gives up.
    const std::int64_t attempts = settings.attemptMs == 0 ? 1 : settings.totalMs / settings.attemptMs;
    auto run = boost::make_shared<SerialAutobaud>(std::move(bridge), log, texts, settings, std::move(request),
                                                  std::move(handler));
    run->startAttempt(attempts);
}

SerialAutobaud::SerialAutobaud(boost::shared_ptr<SerialBridge> bridge, const LinkLog& log, const AutobaudTexts& texts,
                               const AutobaudSettings& settings, boost::shared_ptr<PacketDataUnit> request,
                               PacketHandler handler)
    : mBridge(std::move(bridge)), mLog(log), mTexts(texts), mSettings(settings), mRequest(std::move(request)),
      mHandler(std::move(handler))
{
}

void SerialAutobaud::startAttempt(std::int64_t attempts)
{
    // Counts the attempts left after this one, so 0 or less means this is the last.
    mRemaining = attempts - 1;
    mAttemptDeadline = serialNow() + boost::chrono::milliseconds(mSettings.attemptMs);
    log(mTexts.beforeWrite);
    auto self = shared_from_this();
    mBridge->asyncWrite(mSettings.syncBytes, [self](const boost::system::error_code& code) { self->writeEnd(code); });
    log(mTexts.afterWriteStarted);
}

void SerialAutobaud::writeEnd(const boost::system::error_code& code)
{
    if (code)
    {
        log(mTexts.writeFailed);
        // Only an abort reaches the handler as an error code; other write failures become an Error
        // confirmation and are not retried.
        if (code == boost::asio::error::operation_aborted)
        {
            mHandler(code, boost::shared_ptr<PacketDataUnit>());
            return;
        }
        finish(false);
        return;
    }
    // A write that used up the attempt's time ends the whole handshake, even with attempts left.
    if (!attemptTimeLeft())
    {
        log(mTexts.attemptTimedOut);
        finish(false);
        return;
    }
    log(mTexts.waitingForEcho);
    readEcho();
}

void SerialAutobaud::readEcho()
{
    auto self = shared_from_this();
    mBridge->asyncRead(1, mAttemptDeadline,
                       [self](const boost::system::error_code& code, std::vector<char> data)
                       { self->readEnd(code, data); });
}

void SerialAutobaud::readEnd(const boost::system::error_code& code, const std::vector<char>& data)
{
    if (code == boost::asio::error::operation_aborted)
    {
        mHandler(code, boost::shared_ptr<PacketDataUnit>());
        return;
    }
    // A time-out or any other read failure costs one attempt.
    if (code || data.empty())
    {
        if (mRemaining < 1)
        {
            finish(false);
            return;
        }
        log(withNumber(mTexts.noResponse, mRemaining));
        startAttempt(mRemaining);
        return;
    }
    // Where char is signed, a byte such as 0xC0 would be -64 and never equal the expected echo.
    const auto echo = static_cast<unsigned char>(data.front());
    if (echo == mSettings.expectedEcho)
    {
        log(mTexts.validEcho);
        finish(true);
        return;
    }
    log(withNumber(mTexts.invalidEcho, echo));
    // The deadline is not renewed by a wrong byte, so a noisy line cannot stretch the attempt.
    if (!attemptTimeLeft())
    {
        log(mTexts.invalidGiveUp);
        finish(false);
        return;
    }
    log(mTexts.invalidWaitMore);
    readEcho();
}

// Exactly 1000000 ns left still counts as time; 999999 ns does not.
bool SerialAutobaud::attemptTimeLeft() const
{
    const auto left = boost::chrono::duration_cast<boost::chrono::nanoseconds>(mAttemptDeadline - serialNow());
    return left.count() > kShortestEchoWaitNs;
}

// The error code is success even when not accepted; the confirmation carries the outcome.
void SerialAutobaud::finish(bool accepted)
{
    mHandler(boost::system::error_code(), parameterConfirmation(*mRequest, accepted));
}

void SerialAutobaud::log(const std::string& text) const
{
    if (!text.empty())
        mLog.log(text, 1);
}
