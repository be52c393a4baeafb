// The link: the adapter's parameters, the ping, the baud rate change and the activation run's pings.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <chrono>

namespace {

constexpr std::uint32_t kRawMessageBytesThreshold = 39;
constexpr int kActivationPingGapMs = 100;

bool confirmed(const boost::shared_ptr<NetDataUnit>& confirmation)
{
    return confirmation && confirmation->mResult == NetDataUnit::Ok;
}

} // namespace

void XblC29Loader::setLinkParameter(int step)
{
    if (step == 0)
    {
        if (mParams.baudRates.empty())
        {
            fail("No baud rate is configured.");
            return;
        }
        const std::string text = xbl::parameterJson("raw_msg_bytes_threshold", kRawMessageBytesThreshold);
        putUnit(xbl::parameterMessage(text),
                [this, text](const boost::system::error_code& code, const Unit& unit) {
                    onLinkParameterSet(code, unit, text);
                });
        return;
    }
    setAdapterBaudrate(mParams.baudRates.front());
}

void XblC29Loader::onLinkParameterSet(const boost::system::error_code& code, const Unit& unit, const std::string& text)
{
    if (code == boost::asio::error::operation_aborted)
        canceled();
    else if (code || !confirmed(unit))
        fail("Unable to set parameter: " + text);
    else
        setLinkParameter(1);
}

void XblC29Loader::setAdapterBaudrate(std::uint32_t rate)
{
    putUnit(xbl::parameterMessage(xbl::parameterJson("baudrate", rate)),
            [this](const boost::system::error_code& code, const Unit& unit) { onInitialBaudrateSet(code, unit); });
}

void XblC29Loader::onInitialBaudrateSet(const boost::system::error_code& code, const Unit& unit)
{
    if (code == boost::asio::error::operation_aborted)
    {
        canceled();
        return;
    }
    if (code || !confirmed(unit))
    {
        fail("Unable to set baudrate.");
        return;
    }
    if (mParams.runMode == 1)
    {
        info("Please reset target...\nClose window once target is running.");
        sendActivationPing(boost::system::error_code());
        return;
    }
    // A spacing above the window still pings once.
    const int attempts = std::max(1, mParams.pingWindowMs / mParams.pingSpacingMs);
    sendPing(static_cast<unsigned>(mParams.pingSpacingMs), attempts);
}

void XblC29Loader::sendActivationPing(const boost::system::error_code& code)
{
    if (code)
        return;
    putUnit(xbl::request({xblc29::Ping}, targetAddress()),
            [this](const boost::system::error_code& sent, const Unit& unit) { onActivationPingSent(sent, unit); });
}

void XblC29Loader::onActivationPingSent(const boost::system::error_code& code, const Unit& unit)
{
    if (code == boost::asio::error::operation_aborted)
        return;
    if (code)
    {
        fail("Unexpected error: " + code.to_string());
        return;
    }
    if (!confirmed(unit))
        info("Transmit error.");
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard<std::mutex> lock(mHold->mutex);
        timer = mHold->timer;
    }
    if (!timer)
        return;
    timer->expires_after(std::chrono::milliseconds(kActivationPingGapMs));
    timer->async_wait([this](const boost::system::error_code& expired) { sendActivationPing(expired); });
}

void XblC29Loader::sendPing(unsigned timeoutMs, int attempts)
{
    sendRequest({xblc29::Ping}, timeoutMs, [this, timeoutMs, attempts](const boost::system::error_code& code,
                                                                       const Unit& unit) {
        onPingResponse(code, unit, timeoutMs, attempts - 1);
    });
}

void XblC29Loader::onPingResponse(const boost::system::error_code& code, const Unit& unit, unsigned timeoutMs,
                                  int attemptsLeft)
{
    if (code == boost::asio::error::timed_out)
    {
        if (attemptsLeft > 0)
        {
            sendPing(timeoutMs, attemptsLeft);
            return;
        }
        std::string text = (boost::format("No response to ping. The flasher was downloaded but did not answer within "
                                          "%1% ms (%2% attempts, %3% ms apart), so the device booted and accepted the "
                                          "download but the flasher did not start or could not reply.") %
                            mParams.pingWindowMs % (mParams.pingWindowMs / mParams.pingSpacingMs) %
                            mParams.pingSpacingMs)
                               .str();
        if (mParams.topMode == ModeCp && mParams.mode == ModeHsmRt)
        {
            const std::string revision =
                mParams.kernelSwrv == 0
                    ? std::string("whose software revision")
                    : (boost::format("whose software revision (%1% in this container, dared-cp --swrv)") %
                       mParams.kernelSwrv)
                          .str();
            text += (boost::format(" A secured device refuses a kernel signed with a keyset other than the one it was "
                                   "provisioned with, or one %1% is below the device's SBL minimum. If neither "
                                   "applies, check the cable and the port, and load again.") %
                     revision)
                        .str();
            fail(text);
            return;
        }
        fail(text, true);
        return;
    }
    if (endsOnError(code, {"", true, "No response.", true}))
        return;
    const Words reply = wordsOf(unit);
    if (reply.empty() || reply[0] != xblc29::Ping + xblc29::kReplyOffset)
    {
        fail("Invalid ping response.");
        return;
    }
    report(LoaderEvent::makeConnectionEstablished());
    if (mParams.baudRates.size() >= 2)
        sendChangeBaudrate(mParams.baudRates[1]);
    else
        sendGetLongProgramSize(xblc29::kCommandTimeoutMs);
}

void XblC29Loader::sendChangeBaudrate(std::uint32_t rate)
{
    sendRequest({xblc29::ChangeBaudRate, xblc29::high(rate), xblc29::low(rate)}, xblc29::kCommandTimeoutMs,
                [this](const boost::system::error_code& code, const Unit& unit) {
                    onChangeBaudrateResponse(code, unit, 0);
                });
}

void XblC29Loader::onChangeBaudrateResponse(const boost::system::error_code& code, const Unit& unit, int stage)
{
    const char* const failed = "Baudrate change request failed.";
    if (endsOnError(code, {failed, false, failed, false}))
        return;
    if (stage == 0)
    {
        const Words reply = wordsOf(unit);
        if (reply.size() != 3 || reply[0] != xblc29::ChangeBaudRate + xblc29::kReplyOffset)
        {
            fail("Invalid request baudrate change response.");
            return;
        }
        // The device says which rate it switches to.
        putUnit(xbl::parameterMessage(xbl::parameterJson("baudrate", xblc29::join(reply[1], reply[2]))),
                [this](const boost::system::error_code& sent, const Unit& confirmation) {
                    onChangeBaudrateResponse(sent, confirmation, 1);
                });
        return;
    }
    if (!confirmed(unit))
        fail("Unable to set baudrate.");
    else if (mParams.mode == ModeApp)
        sendGetLongProgramSize(xblc29::kCommandTimeoutMs);
    else
        fail("Unsupported mode.");
}
