// The run's frame: start, the set-up of the emulator serial adapter under the packet framing, the program
// buffer query, and the end of this loader's own.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"

namespace
{

using xblc29::kCommandTimeoutMs;
// The ping that follows the set-up.
constexpr unsigned kPingAttempts = 10;
constexpr auto kResetWait = std::chrono::milliseconds(100);
// Word 3 of the buffer query: the buffer's size in 16-bit words; the top bit alone leaves the blocks as
// they are.
constexpr std::uint16_t kBufferSizeBits = 0x7FFF;

} // namespace

// The run holds the I/O context until cancelled. A command whose put the cancel stops ends the run as its
// failures say (cancelled, or failed for the secure-provisioning commands); a cancelled wait for a reply ends
// it without a report.
XblEmuC29Loader::XblEmuC29Loader()
    : XblC29Sequence("XblEmuC29Loader", "", {.holdsIo = true, .exchangeCancelIsSilent = true, .putCancelReports = true},
                     {.eraseTimeoutMs = 5000,
                      .programTimeoutMs = kCommandTimeoutMs,
                      .unsupportedRevisionFails = false,
                      .trimsLaunchReport = true,
                      .certificateRefusal = "Certificate processing failed: 1/65535. The certificate authenticated, "
                                            "but the HSM did not erase the CPU's flash for this image."}),
      mMailbox(useTransport<LoaderMailbox>())
{
}

XblEmuC29Loader::~XblEmuC29Loader() = default;

void XblEmuC29Loader::start(ProgressCallback callback)
{
    mProgress = 0.0;
    startRun(std::move(callback),
             [this]
             {
                 configureAdapter(0,
                                  [this]
                                  {
                                      ping(kCommandTimeoutMs, kPingAttempts,
                                           {xblc29::pingNoReplyText(10000, kPingAttempts, kCommandTimeoutMs), true},
                                           [this] { getProgramBufferInfo(); });
                                  });
             });
}

void XblEmuC29Loader::configureAdapter(int step, std::function<void()> then)
{
    const char* protocol = mParams.emulatorProtocol == kContinuousProtocol ? "continuous" : "stepped";
    mMailbox.setUp(static_cast<std::size_t>(step), mParams.emulatorBuffer, {LoaderMailbox::protocolMessage(protocol)},
                   std::move(then));
}

void XblEmuC29Loader::getProgramBufferInfo()
{
    sendCommand({xblc29::GetProgramBufferInfo}, kCommandTimeoutMs,
                {{"No response to get program buf info.", true}, {"No response.", true}},
                [this](const Words& reply)
                {
                    if (reply.size() != 4 || !xblc29::isReply(reply, xblc29::GetProgramBufferInfo))
                    {
                        fail("Invalid get program buf info response.");
                        return;
                    }
                    mProgramBufferAddress = xblc29::join(reply[1], reply[2]);
                    if (mChip.getType() == "concerto")
                    {
                        fail("Concerto not yet supported.");
                        return;
                    }
                    mProgramBufferSize = static_cast<std::uint16_t>(reply[3] * 2u);
                    if ((reply[3] & kBufferSizeBits) != 0)
                    {
                        // Each block must fit the buffer.
                        mPayload.blocks.clear();
                        if (!mImage || !mImage->getBinaryDataForProgramming(mProgramBufferSize, mPayload.blocks, false))
                        {
                            mPayload.blocks.clear();
                            fail("Unable to re-packetize binary data.");
                            return;
                        }
                    }
                    if (mParams.mode == ModeKp)
                    {
                        info("Downloading keys...");
                        programBlocks();
                    }
                    else if (mParams.mode == ModeCp)
                        startSecureProvisioning();
                    else
                        identify();
                });
}

void XblEmuC29Loader::endApplication()
{
    if (mParams.finalStage)
        endJob();
    else
        mMailbox.goPassive([this] { finish(Completed, LoaderEvent::makeApplicationLaunched()); },
                           {"Unable to go passive."});
}

void XblEmuC29Loader::afterReset()
{
    mResetTimer = std::make_unique<boost::asio::steady_timer>(*mNetAdapter->getIoContext(), kResetWait);
    mResetTimer->async_wait(
        [this](const boost::system::error_code& expired)
        {
            // Aborted only when the loader let go of the timer: then it may be gone too.
            if (expired == boost::asio::error::operation_aborted)
                return;
            finish(Completed, LoaderEvent::makeApplicationLaunched());
        });
}
