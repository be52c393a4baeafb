// The link steps: adapter set-up, ping, baud change, the run-mode pings, and the steps after the image is
// written (verify, reset, branch).
#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>

namespace {

constexpr unsigned kBaudChangeTimeoutMs = 1000;
constexpr unsigned kStepTimeoutMs = 1000;
constexpr unsigned kRawMessageBytesThreshold = 39;
constexpr int kRunModePingGapMs = 100;

} // namespace

void XblLoader::stepAdapterSetUp()
{
    const std::string threshold = xbl::parameterJson("raw_msg_bytes_threshold", kRawMessageBytesThreshold);
    sendParameter(
        threshold, [this, threshold](const boost::system::error_code&) { fail("Unable to set parameter: " + threshold); },
        [this] { stepStartBaudRate(); });
}

void XblLoader::stepStartBaudRate()
{
    if (mBaudRates.empty())
    {
        fail("Unable to set baudrate.");
        return;
    }
    sendParameter(
        xbl::parameterJson("baudrate", mBaudRates[0]),
        [this](const boost::system::error_code&) { fail("Unable to set baudrate."); },
        [this] {
            if (mRunMode == 1)
            {
                report(LoaderEvent::makeInfo("Please reset target...\nClose window once target is running."));
                runModePing();
            }
            else if (mMode != ModeMbl)
                stepPing();
            else if (mUnlock)
                stepSecurity();
            else
                stepFlashApi();
        });
}

void XblLoader::stepPing()
{
    const unsigned attempts = std::max(1u, mPingWindowMs / mPingSpacingMs);
    exchange({xbl::Ping}, mPingSpacingMs, attempts, {"No response to ping.", true, "No response.", true},
             [this](const Words& reply) {
                 if (reply.empty() || reply[0] != xbl::replyCode(xbl::Ping))
                 {
                     fail("Invalid ping response.");
                     return;
                 }
                 report(LoaderEvent::makeConnectionEstablished());
                 if (mBaudRates.size() >= 2)
                     stepBaudChange();
                 else
                     afterLink();
             });
}

void XblLoader::stepBaudChange()
{
    const std::uint32_t rate = mBaudRates[1];
    const Texts texts{"Baudrate change request failed.", false, "Baudrate change request failed.", false};
    exchange({xbl::ChangeBaudRate, static_cast<std::uint16_t>(rate >> 16), static_cast<std::uint16_t>(rate)},
             kBaudChangeTimeoutMs, 1, texts, [this](const Words& reply) {
                 if (reply.size() != 3 || reply[0] != xbl::replyCode(xbl::ChangeBaudRate))
                 {
                     fail("Invalid request baudrate change response.");
                     return;
                 }
                 // The target says which rate it switches to.
                 const std::uint32_t granted = std::uint32_t{reply[1]} << 16 | reply[2];
                 sendParameter(
                     xbl::parameterJson("baudrate", granted),
                     [this](const boost::system::error_code& code) {
                         fail(code ? "Baudrate change request failed." : "Unable to set baudrate.");
                     },
                     [this] { afterLink(); });
             });
}

void XblLoader::afterLink()
{
    if (mUnlock)
        stepSecurity();
    else
        stepProgramSize();
}

void XblLoader::runModePing()
{
    if (mFinalReported)
        return;
    mNetAdapter->asyncPutRequest(
        xbl::request({xbl::Ping}, targetAddress()),
        [this](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> confirmation) {
            if (mFinalReported || code == boost::asio::error::operation_aborted || mNetAdapter->isCanceled())
                return;
            if (code)
            {
                fail("Unexpected error: " + std::string(code.category().name()) + ":" + std::to_string(code.value()));
                return;
            }
            if (!confirmation || confirmation->mResult != NetDataUnit::Ok)
                report(LoaderEvent::makeInfo("Transmit error."));
            const auto timer = runTimer();
            timer->expires_after(std::chrono::milliseconds(kRunModePingGapMs));
            timer->async_wait([this](const boost::system::error_code& expired) {
                if (!expired && !mNetAdapter->isCanceled())
                    runModePing();
            });
        });
}

void XblLoader::stepVerify()
{
    Words request{xbl::RunStep, xbl::kRunStepVerify};
    if (mHasImageStart)
    {
        request.push_back(static_cast<std::uint16_t>(mImageStart >> 16));
        request.push_back(static_cast<std::uint16_t>(mImageStart));
    }
    exchange(std::move(request), kStepTimeoutMs, 2, {"No response to reset step.", true, "No response.", true},
             [this](const Words& reply) {
                 if (reply.size() != 3 || reply[0] != xbl::replyCode(xbl::RunStep) || reply[1] != xbl::kRunStepVerify)
                 {
                     fail("Invalid get program flash response.");
                     return;
                 }
                 if (reply[2] != 0)
                 {
                     fail("Image verify error.");
                     return;
                 }
                 report(LoaderEvent::makeImageVerified());
                 stepReset();
             });
}

void XblLoader::stepReset()
{
    if (mFinalReported)
        return;
    mNetAdapter->asyncPutRequest(xbl::request({xbl::RunStep, xbl::kRunStepReset}, targetAddress()),
                                 [this](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit>) {
                                     if (code == boost::asio::error::operation_aborted)
                                         canceled();
                                     else if (code)
                                         fail("No response.", true);
                                     else
                                         finish();
                                 });
}

void XblLoader::stepBranch()
{
    exchange({xbl::Branch}, kStepTimeoutMs, 1, {"No response.", true, "No response.", true},
             [this](const Words& reply) {
                 if (reply.empty() || reply[0] != xbl::replyCode(xbl::Branch))
                 {
                     fail("Invalid branch response.");
                     return;
                 }
                 finish();
             });
}
