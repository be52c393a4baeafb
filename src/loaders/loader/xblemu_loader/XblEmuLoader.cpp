// The run's frame: start, the mailbox set-up under the packet framing, and the stages of this loader's own.
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

namespace
{

// Every command but the erase waits this long.
constexpr unsigned kCommandTimeoutMs = 1000;
constexpr unsigned kPingAttempts = 10;
constexpr std::uint16_t kGetProgramBufferInfo = 0x24;

} // namespace

// The run holds the I/O context until cancelled. A cancelled reply wait ends without a report of its own;
// the cancel then ends the run once, as it does a run whose put it met.
XblEmuLoader::XblEmuLoader()
    : XblSequence("XblEmuLoader", "", {.holdsIo = true, .cancelEndsRun = true, .exchangeCancelIsSilent = true},
                  {.securityTimeoutMs = kCommandTimeoutMs,
                   .identifyTimeoutMs = kCommandTimeoutMs,
                   .eraseTimeoutMs = 5000,
                   .refusesMissingKey = true,
                   .statusBeforeAddress = true,
                   .longSizeRefusalIsReply = false}),
      mMailbox(useTransport<LoaderMailbox>())
{
}

XblEmuLoader::~XblEmuLoader() = default;

void XblEmuLoader::start(ProgressCallback callback)
{
    mProgress = 0.0;
    startRun(std::move(callback),
             [this]
             {
                 mMailbox.setUp(0, mParams.emulatorBuffer, {},
                                [this] { ping(kCommandTimeoutMs, kPingAttempts, [this] { getProgramBufferInfo(); }); });
             });
}

void XblEmuLoader::getProgramBufferInfo()
{
    sendCommand({kGetProgramBufferInfo}, kCommandTimeoutMs, 1,
                {{"No response to get program buf info.", true}, {"No response.", true}},
                [this](const Words& reply)
                {
                    if (reply.size() != 4 || reply[0] != kGetProgramBufferInfo + xbl::kReplyOffset)
                    {
                        fail("Invalid get program buf info response.");
                        return;
                    }
                    mProgramBufferAddress = std::uint32_t{reply[1]} << 16 | reply[2];
                    if (mChip.getType().rfind("concerto", 0) == 0)
                    {
                        fail("Concerto not yet supported.");
                        return;
                    }
                    mProgramBufferSize = static_cast<std::uint16_t>(2 * reply[3]);
                    if ((reply[3] & 0x7FFF) == 0)
                    {
                        mProgramBufferSize = 0;
                    }
                    else
                    {
                        // Blocks of the buffer's size; whole words, as setProgData made sure of the image.
                        mBlocks.clear();
                        bool whole = mImage && mImage->getBinaryDataForProgramming(mProgramBufferSize, mBlocks, false);
                        for (const auto& [address, bytes] : mBlocks)
                            whole = whole && bytes.size() % 2 == 0;
                        if (!whole)
                        {
                            fail("Unable to re-packetize binary data.");
                            return;
                        }
                    }
                    unlock(false, mParams.securityMode != SecurityLegacy,
                           [this] { identify([this] { eraseFlash([this] { program([this] { finishJob(); }); }); }); });
                });
}

void XblEmuLoader::finishJob()
{
    mMailbox.goPassive(
        [this]
        {
            // The reset through the chip's target script starts the new program; without a script,
            // or without an emulator, the device is left as it is.
            const EmuAdapterHandle& emulator = mMailbox.emulator();
            bool scripted = false;
            bool reset = false;
            try
            {
                scripted = emulator && emulator->hasScript();
                reset = scripted && emulator->reset();
            }
            catch (const std::exception&)
            {
                reset = false;
            }
            if (scripted && !reset)
            {
                fail("Unable reset target.");
                return;
            }
            finish(Completed, LoaderEvent::makeApplicationLaunched());
        },
        {"Unable to go passive."});
}
