// The link: the adapter's parameters, the ping, the baud rate change, the activation run's pings, and the
// long program size that cuts the image for the kernel.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

#include <algorithm>
#include <chrono>

namespace {

constexpr std::uint32_t kRawMessageBytesThreshold = 39;
// Counted from the end of one activation ping to the start of the next.
constexpr int kActivationPingGapMs = 100;
const char* const kRepacketizeFailed = "Unable to re-packetize binary data.";

} // namespace

// Works in two steps: step 0 sends the raw message threshold, and its completion comes back here
// with step 1, which sets the first configured baud rate. The check for an empty list in step 0 is
// what makes front() valid in step 1.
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
        sendParameter(text, [this] { setLinkParameter(1); }, {"Unable to set parameter: " + text});
        return;
    }
    setAdapterBaudrate(mParams.baudRates.front());
}

void XblC29Loader::setAdapterBaudrate(std::uint32_t rate)
{
    sendParameter(xbl::parameterJson("baudrate", rate), [this] { onInitialBaudrateSet(); },
                  {"Unable to set baudrate."});
}

// Run mode 1 pings without a limit on the attempts while the user resets the target; run mode 0
// pings for a bounded window and then goes on with the kernel.
void XblC29Loader::onInitialBaudrateSet()
{
    if (mParams.runMode == 1)
    {
        info("Please reset target...\nClose window once target is running.");
        sendActivationPing();
        return;
    }
    // A spacing above the window still pings once.
    const int attempts = std::max(1, mParams.pingWindowMs / mParams.pingSpacingMs);
    // The spacing doubles as the timeout of one attempt. The defaults give 10000 / 250 = 40
    // attempts of 250 ms; a spacing of 300 ms gives 33, as the division drops the remainder.
    sendPing(static_cast<unsigned>(mParams.pingSpacingMs), static_cast<unsigned>(attempts));
}

// Keeps itself going: each exchange that ends without an error code schedules the next ping,
// whether or not the target confirmed it. The loop stops when the exchange is cancelled or the
// transport reports an error.
void XblC29Loader::sendActivationPing()
{
    send(xbl::request({xblc29::Ping}, targetAddress()),
         [this](const boost::system::error_code& code, const Unit& unit)
         {
             // Tested before the general error, because a cancelled exchange carries an error code
             // too and would otherwise be reported as unexpected.
             if (isAborted(code))
                 return;
             if (code)
             {
                 fail("Unexpected error: " + code.to_string());
                 return;
             }
             if (!confirmedOk(code, unit))
                 info("Transmit error.");
             after(std::chrono::milliseconds(kActivationPingGapMs), [this] { sendActivationPing(); });
         });
}

void XblC29Loader::sendPing(unsigned timeoutMs, unsigned attempts)
{
    std::string text = xblc29::pingNoReplyText(mParams.pingWindowMs, mParams.pingWindowMs / mParams.pingSpacingMs,
                                               mParams.pingSpacingMs);
    bool link = true;
    // In the HSM runtime stage of a cp job, silence can also mean that the device refused the
    // kernel. The text then names that cause and the link flag is cleared.
    if (mParams.topMode == ModeCp && mParams.mode == ModeHsmRt)
    {
        // A kernelSwrv of 0 counts as not given, and the sentence then leaves the number out; a
        // value of 3 puts "(3 in this container, ...)" into it.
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
        link = false;
    }
    ping(timeoutMs, attempts, {text, link}, [this] { afterPing(); });
}

// The second configured rate is the one to switch to, and rates after it are not used here. With a
// single rate the link stays as it is and the size query follows at once.
void XblC29Loader::afterPing()
{
    if (mParams.baudRates.size() >= 2)
        sendChangeBaudrate(mParams.baudRates[1]);
    else
        sendGetLongProgramSize(xblc29::kCommandTimeoutMs);
}

void XblC29Loader::sendChangeBaudrate(std::uint32_t rate)
{
    const char* const failed = "Baudrate change request failed.";
    // The 32-bit rate travels as two words, high half first: 921600, or 0xE1000, goes as 0x000E
    // and 0x1000.
    sendCommand({xblc29::ChangeBaudRate, xblc29::high(rate), xblc29::low(rate)}, xblc29::kCommandTimeoutMs,
                {failed, false, failed, false}, [this](const Words& reply) { onChangeBaudrateResponse(reply); });
}

// The adapter stays at the old rate until this reply has been read and only then follows the
// device, so the order of request, reply and adapter change must be kept.
void XblC29Loader::onChangeBaudrateResponse(const Words& reply)
{
    if (reply.size() != 3 || reply[0] != xblc29::ChangeBaudRate + xblc29::kReplyOffset)
    {
        fail("Invalid request baudrate change response.");
        return;
    }
    // The device says which rate it switches to.
    const char* const failed = "Baudrate change request failed.";
    sendParameter(xbl::parameterJson("baudrate", xblc29::join(reply[1], reply[2])),
                  [this]
                  {
                      // Only app mode goes on after a rate change. A job in another mode has to
                      // come with one baud rate, or it ends here.
                      if (mParams.mode == ModeApp)
                          sendGetLongProgramSize(xblc29::kCommandTimeoutMs);
                      else
                          fail("Unsupported mode.");
                  },
                  {"Unable to set baudrate."}, {failed});
}

void XblC29Loader::sendGetLongProgramSize(unsigned timeoutMs)
{
    const char* const noResponse = "No response to get long program flash size.";
    sendCommand({xblc29::GetLongProgramSize}, timeoutMs, {noResponse, true, noResponse, true},
                [this](const Words& reply) { onGetLongProgramSizeResponse(reply); });
}

void XblC29Loader::onGetLongProgramSizeResponse(const Words& reply)
{
    if (reply.size() != 2 || !xblc29::isReply(reply, xblc29::GetLongProgramSize))
    {
        // The kernel does not know the command: the blocks prepared with the image go out as they are.
        programBlocks();
        return;
    }
    // Below 18 words no block or segment would carry data.
    const unsigned words = xbl::repacketizedWords(reply[1]);
    if (words == 0)
    {
        fail(kRepacketizeFailed);
        return;
    }
    // Has to be stored before provisioning starts, because the chunk segments are cut to this
    // length.
    mPacketLength = static_cast<std::uint16_t>(words);
    commLog(1, "Repacketizing for length [words]: " + std::to_string(mPacketLength));
    mPayload.blocks.clear();
    if (mParams.mode == ModeCp)
    {
        info("Starting security configuration provisioning...");
        startSecureProvisioning();
        return;
    }
    // The packet length counts 16-bit words, hence the factor of two: 256 words ask for blocks of
    // 512 bytes.
    if (!mImage || !mImage->getBinaryDataForProgramming(2 * mPacketLength, mPayload.blocks, false))
    {
        mPayload.blocks.clear();
        fail(kRepacketizeFailed);
        return;
    }
    // Key data needs no chip query or erase first, so its blocks go out directly; app and hsmrt go
    // on to identify().
    if (mParams.mode == ModeKp)
    {
        info("Downloading keys...");
        programBlocks();
        return;
    }
    identify();
}
