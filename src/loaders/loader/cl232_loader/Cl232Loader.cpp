#include "loaders/loader/cl232_loader/Cl232Loader.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include <boost/format.hpp>

// A request put just before a cancel reaches the network layer after it and is dropped there without an
// answer: the cancel ends the run itself.
Cl232Loader::Cl232Loader() : LoaderRun("Cl232Loader", loaderLogFormat("Cl232Loader"), {.cancelEndsRun = true}) {}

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

void Cl232Loader::command(cl232::Command command, const boost::shared_ptr<NetDataUnit>& request,
                          std::function<void(const Words&)> onReply)
{
    if (ended())
        return;
    // The code only: a security request carries the key.
    commLog(2, (boost::format("Command 0x%04X") % command).str());
    exchange(request, cl232::exchangeRules(command),
             [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}

void Cl232Loader::command(const Words& words, std::function<void(const Words&)> onReply)
{
    command(static_cast<cl232::Command>(words.at(0)), cl232::requestUnit(words, mSettings.targetAddress),
            std::move(onReply));
}

void Cl232Loader::setRate(std::uint32_t rate, const char* failText, const char* refusedText,
                          std::function<void()> next)
{
    if (ended())
        return;
    commLog(1, "Baudrate " + std::to_string(rate));
    sendParameter(cl232::rateMessage(rate), std::move(next), {refusedText}, {failText});
}
