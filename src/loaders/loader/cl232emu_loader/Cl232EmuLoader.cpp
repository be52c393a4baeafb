#include "loaders/loader/cl232emu_loader/Cl232EmuLoader.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

// The run holds the I/O context from start to cancel. A request put just before a cancel reaches the
// network layer after it and is dropped there without an answer: the cancel ends the run itself.
Cl232EmuLoader::Cl232EmuLoader()
    : Cl232Sequence("Cl232EmuLoader", loaderLogFormat("Cl232EmuLoader"), {.holdsIo = true, .cancelEndsRun = true},
                    {.logsCommands = false, .refusesMissingKey = true, .mailboxProgramReplies = true}),
      mMailbox(useTransport<LoaderMailbox>())
{
}

Cl232EmuLoader::~Cl232EmuLoader() = default;

bool Cl232EmuLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
    {
        // The erase request names a sector by one bit of a 16-bit word: a sector above it would be reported
        // erased while the kernel got no sector at all.
        return cl232::applyGlobal(value, cl232::kErasableSectors, mTargetAccess, mSectorMask, mMessage,
                                  "JSON parse error.");
    }
    if (name == "chip")
        return LoaderFields::readChip(value, mChip, mMessage);
    if (name == "settings")
        return applySettings(value);
    if (name == "emu_adapter_ptr")
        return mMailbox.takeEmulator(value, mMessage);
    return true;
}

bool Cl232EmuLoader::applySettings(const std::string& value)
{
    LoaderFields settings(mMessage);
    return settings.open(value, "settings", {"Settings expected.", "JSON parse error."}) &&
           settings.mode(cl232::modeNames(), mSettings.mode) &&
           settings.mailbox(LoaderFields::Integers::Int32, mMailboxNumbers);
}

bool Cl232EmuLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = image;
    return xbl::prepareProgramBlocks(image, mBlocks, mMessage);
}

void Cl232EmuLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback),
             [this] { mMailbox.setUp(0, mMailboxNumbers, {}, [this] { ping([this] { stepProgramBufInfo(); }); }); });
}

void Cl232EmuLoader::stepProgramBufInfo()
{
    command({cl232::GetProgramBufInfo},
            [this](const Words& reply)
            {
                if (const auto failure = cl232::checkProgramBufInfo(reply, mBufferAddress, mBufferWords))
                {
                    fail(*failure);
                    return;
                }
                if (mBufferWords != 0)
                {
                    // Each block fills the kernel's buffer at most. Blocks of 32 bytes were whole words, so blocks of
                    // an even size are too.
                    mBlocks.clear();
                    if (!mImage || !mImage->getBinaryDataForProgramming(2u * mBufferWords, mBlocks, false))
                    {
                        fail("Unable to re-packetize binary data.");
                        return;
                    }
                }
                if (mSettings.mode == cl232::ModeMbl)
                    eraseFlash();
                else
                    identify();
            });
}
