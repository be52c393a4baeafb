// The job's route by mode: the link steps (adapter set-up, ping, baud change, the run-mode pings), the
// choices between XblSequence's steps, the long program size, and the steps after the image is written
// (verify, reset, branch).
#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <algorithm>

namespace {

constexpr unsigned kBaudChangeTimeoutMs = 1000;
constexpr unsigned kStepTimeoutMs = 1000;
constexpr unsigned kRawMessageBytesThreshold = 39;
// Counted from the completion of one ping's send, not from its start.
constexpr int kRunModePingGapMs = 100;

} // namespace

void XblLoader::stepAdapterSetUp()
{
    const std::string threshold = xbl::parameterJson("raw_msg_bytes_threshold", kRawMessageBytesThreshold);
    // The JSON text goes into the failure message too, so the report shows exactly which parameter
    // was refused.
    sendParameter(threshold, [this] { stepStartBaudRate(); }, {"Unable to set parameter: " + threshold});
}

void XblLoader::stepStartBaudRate()
{
    // The guard makes the access to entry 0 below valid.
    if (mBaudRates.empty())
    {
        fail("Unable to set baudrate.");
        return;
    }
    sendParameter(xbl::parameterJson("baudrate", mBaudRates[0]),
                  [this]
                  {
                      // Run mode 1 takes precedence over the mode: it only pings and never reaches
                      // unlock, erase or programming. Otherwise the MBL mode skips the ping, and
                      // with it the baud change, so a second configured rate has no effect there.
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
                          eraseFlash([this] { stepProgramSize(); });
                  },
                  {"Unable to set baudrate."});
}

void XblLoader::stepPing()
{
    // The division rounds down, and the lower bound of 1 keeps one ping when the spacing exceeds
    // the window: a window of 1000 with spacing 300 gives 3 attempts, with spacing 2000 it gives
    // 0, raised to 1. The spacing must not be zero, as it is the divisor.
    const unsigned attempts = std::max(1u, mPingWindowMs / mPingSpacingMs);
    ping(mPingSpacingMs, attempts,
         [this]
         {
             // Entry 0 is already in use, so a change needs a second entry; entries after that are
             // not used here.
             if (mBaudRates.size() >= 2)
                 stepBaudChange();
             else
                 afterLink();
         });
}

void XblLoader::stepBaudChange()
{
    const std::uint32_t rate = mBaudRates[1];
    const Failures texts{"Baudrate change request failed.", false, "Baudrate change request failed.", false};
    // The rate travels as two words, high word first: 115200 is 0x0001C200 and gives [0x01,
    // 0x0001, 0xC200].
    sendCommand({xbl::ChangeBaudRate, static_cast<std::uint16_t>(rate >> 16), static_cast<std::uint16_t>(rate)},
                kBaudChangeTimeoutMs, 1, texts, [this](const Words& reply) {
                    if (reply.size() != 3 || reply[0] != xbl::replyCode(xbl::ChangeBaudRate))
                    {
                        fail("Invalid request baudrate change response.");
                        return;
                    }
                    // The target says which rate it switches to.
                    const std::uint32_t granted = std::uint32_t{reply[1]} << 16 | reply[2];
                    // The adapter changes its rate only now, because the target's answer still had
                    // to be received at the old one. It takes the granted rate, which may differ
                    // from the requested one.
                    sendParameter(xbl::parameterJson("baudrate", granted), [this] { afterLink(); },
                                  {"Unable to set baudrate."}, {"Baudrate change request failed."});
                });
}

void XblLoader::afterLink()
{
    // Chip identification, and the erase of the XBL mode, hang on the security step, so without
    // unlock this route goes straight to the program size. The MBL mode does not pass through
    // here.
    if (mUnlock)
        stepSecurity();
    else
        stepProgramSize();
}

void XblLoader::stepSecurity()
{
    // Combining the masks with | asks for the probe as soon as one of them has a bit set; with all
    // three zero there is nothing to probe.
    const bool probe = mMode == ModeSblDcsm &&
                       (mParams.sectorMask | mParams.imageErasableSectorMask | mParams.otpSectorMask) != 0;
    unlock(true, probe, [this] { afterSecurity(); });
}

void XblLoader::afterSecurity()
{
    // The MBL mode erases directly and skips the chip identification.
    if (mMode == ModeMbl)
        eraseFlash([this] { stepProgramSize(); });
    else
        identify([this] { afterChipId(); });
}

void XblLoader::afterChipId()
{
    // Only the XBL mode erases here; both SBL modes go on to programming without an erase.
    if (mMode == ModeXbl)
        eraseFlash([this] { stepProgramSize(); });
    else
        stepProgramSize();
}

void XblLoader::stepProgramSize()
{
    const Failures texts{"No response to get long program flash size.", true,
                         "No response to get long program flash size.", true};
    sendCommand({xbl::GetLongProgramSize}, kStepTimeoutMs, 1, texts, [this](const Words& reply) {
        // Only a reply of the form [0x66, size] changes the block length. Another accepted reply,
        // such as the "not supported" refusal that classifyReply lets through, leaves mBlocks as
        // it was and programming proceeds with it.
        if (reply.size() == 2 && reply[0] == xbl::replyCode(xbl::GetLongProgramSize))
        {
            const unsigned words = xbl::repacketizedWords(reply[1]);
            commLog(1, "Repaketizing for length [words]: " + std::to_string(words));
            mBlocks.clear();
            // The image is cut by bytes, hence twice the word count: a reported size of 258 gives
            // 256 words, so a length of 512 bytes. A size below 18 gives 0 words and fails the job
            // before the image is touched.
            if (words == 0 || !mImage || !mImage->getBinaryDataForProgramming(static_cast<int>(2 * words), mBlocks, false))
            {
                fail("Unable to re-packetize binary data.");
                return;
            }
        }
        program([this] { afterProgramming(); });
    });
}

void XblLoader::afterProgramming()
{
    // XBL and MBL images are verified and the target is then reset, while the SBL modes end with a
    // branch command.
    if (mMode == ModeXbl || mMode == ModeMbl)
        stepVerify();
    else
        stepBranch();
}

// Repeats without a limit: each completed send schedules the next ping through the timer. The loop
// ends only on an abort or an error code, and no reply from the target is evaluated here.
void XblLoader::runModePing()
{
    send(xbl::request({xbl::Ping}, targetAddress()),
         [this](const boost::system::error_code& code, const Unit& confirmation)
         {
             // An abort ends the loop with no report from this handler.
             if (isAborted(code))
                 return;
             if (code)
             {
                 fail("Unexpected error: " + std::string(code.category().name()) + ":" + std::to_string(code.value()));
                 return;
             }
             // A missing or bad confirmation is only reported as information and the pinging goes
             // on, since the user may still be resetting the target.
             if (!confirmation || confirmation->mResult != NetDataUnit::Ok)
                 report(LoaderEvent::makeInfo("Transmit error."));
             after(std::chrono::milliseconds(kRunModePingGapMs), [this] { runModePing(); });
         });
}

void XblLoader::stepVerify()
{
    Words request{xbl::RunStep, xbl::kRunStepVerify};
    // The start address is optional. With 0x00082000 the request is [0x11, 2, 0x0008, 0x2000],
    // without it just [0x11, 2].
    if (mHasImageStart)
    {
        request.push_back(static_cast<std::uint16_t>(mImageStart >> 16));
        request.push_back(static_cast<std::uint16_t>(mImageStart));
    }
    sendCommand(std::move(request), kStepTimeoutMs, 2, {"No response to reset step.", true, "No response.", true},
                [this](const Words& reply) {
                    if (const auto failure = xbl::checkVerifyReply(reply))
                    {
                        fail(*failure);
                        return;
                    }
                    report(LoaderEvent::makeImageVerified());
                    stepReset();
                });
}

void XblLoader::stepReset()
{
    // Uses send instead of sendCommand, so the job finishes when the request has gone out, without
    // checking a reply to the reset.
    send(xbl::request({xbl::RunStep, xbl::kRunStepReset}, targetAddress()),
         [this](const boost::system::error_code& code, const Unit&)
         {
             // The abort is tested first because it also arrives as an error code and would
             // otherwise be reported as a link failure.
             if (isAborted(code))
                 canceled();
             else if (code)
                 fail("No response.", true);
             else
                 finish();
         });
}

void XblLoader::stepBranch()
{
    sendCommand({xbl::Branch}, kStepTimeoutMs, 1, {"No response.", true, "No response.", true},
                [this](const Words& reply) {
                    // Only the code word 0x50 is checked; further words in the reply are ignored.
                    if (reply.empty() || reply[0] != xbl::replyCode(xbl::Branch))
                    {
                        fail("Invalid branch response.");
                        return;
                    }
                    finish();
                });
}
