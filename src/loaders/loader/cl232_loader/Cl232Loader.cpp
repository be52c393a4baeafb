#include "loaders/loader/cl232_loader/Cl232Loader.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/cl232_protocol/Cl232Commands.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

// A request put just before a cancel reaches the network layer after it and is dropped there without an
// answer: the cancel ends the run itself.
Cl232Loader::Cl232Loader()
    : Cl232Sequence("Cl232Loader", loaderLogFormat("Cl232Loader"), {.cancelEndsRun = true},
                    {.logsCommands = true, .refusesMissingKey = false, .mailboxProgramReplies = false})
{
}

Cl232Loader::~Cl232Loader() = default;

bool Cl232Loader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
    {
        // The erase request names a sector by one bit of a 16-bit word: a sector above it would be reported
        // erased while the kernel got no sector at all.
        return cl232::applyGlobal(value, cl232::kErasableSectors, mTargetAccess, mSectorMask, mMessage);
    }
    if (name == "chip")
        return LoaderFields::readChip(value, mChip, mMessage);
    if (name == "settings")
        return cl232::applySettings(value, mSettings, mMessage);
    if (name == "runmode")
    {
        mMessage = "Operation no supported.";
        return false;
    }
    return true;
}

bool Cl232Loader::setProgData(boost::shared_ptr<ProgData> image)
{
    return xbl::prepareProgramBlocks(image, mBlocks, mMessage);
}

void Cl232Loader::start(ProgressCallback callback)
{
    startRun(std::move(callback), [this] { stepStartRate(); });
}

void Cl232Loader::cancel()
{
    if (mNetAdapter && !mNetAdapter->isCanceled())
        commLog(1, "Cancel requested");
    LoaderRun::cancel();
}

void Cl232Loader::fail(const std::string& text, bool link)
{
    if (ended())
        return;
    commLog(1, "Failed: " + text);
    LoaderRun::fail(text, link);
}

void Cl232Loader::canceled()
{
    if (ended())
        return;
    commLog(1, "Canceled");
    LoaderRun::canceled();
}

void Cl232Loader::setRate(std::uint32_t rate, const char* failText, const char* refusedText,
                          std::function<void()> next)
{
    if (ended())
        return;
    commLog(1, "Baudrate " + std::to_string(rate));
    sendParameter(cl232::rateMessage(rate), std::move(next), {refusedText}, {failText});
}

// The link steps before the kernel's identification.
void Cl232Loader::stepStartRate()
{
    if (mSettings.baudRates.empty())
    {
        fail("Unable to set baudrate.");
        return;
    }
    setRate(mSettings.baudRates[0], "Unable to set baudrate.", "Unable to set baudrate.", [this] {
        if (mSettings.mode == cl232::ModeMbl)
        {
            eraseFlash();
            return;
        }
        ping([this] {
            if (mSettings.baudRates.size() >= 2)
                stepBaudChange();
            else
                identify();
        });
    });
}

void Cl232Loader::stepBaudChange()
{
    command(cl232::baudRateRequest(mSettings.baudRates[1]), [this](const Words& reply) {
        std::uint32_t granted = 0;
        if (const auto failure = cl232::checkBaudRate(reply, granted))
        {
            fail(*failure);
            return;
        }
        // The kernel says which rate it switched to.
        setRate(granted, "Baudrate change request failed.", "Unable to set baudrate.", [this] { identify(); });
    });
}
