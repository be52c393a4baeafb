#include "loaders/loader/template_loader/TemplateLoader.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/cl232_protocol/Cl232Commands.h"
#include "loaders/loader/cl232_protocol/Cl232Parameters.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

namespace {

// A sector mask as wide as its parameter allows: the skeleton erases nothing.
constexpr unsigned kMaskSectors = 32;
constexpr std::uint32_t kStepRate = 115200;

} // namespace

// The run holds the io_context until cancelled; a parameter message put just before the cancel is dropped
// by the network layer without an answer, so the cancel ends the run itself.
TemplateLoader::TemplateLoader()
    : LoaderRun("TemplateLoader", loaderLogFormat("TemplateLoader"), {.holdsIo = true, .cancelEndsRun = true})
{
}

TemplateLoader::~TemplateLoader() = default;

bool TemplateLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
        return cl232::applyGlobal(value, kMaskSectors, mTargetAccess, mSectorMask, mMessage);
    if (name == "chip")
        return LoaderFields::readChip(value, mChip, mMessage);
    if (name == "settings")
        return cl232::checkSettings(value, mMessage);
    return true;
}

bool TemplateLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    return xbl::prepareProgramBlocks(image, mBlocks, mMessage);
}

void TemplateLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback), [this] { runStep(0); });
}

void TemplateLoader::exchange(const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs, ReplyHandler onReply)
{
    loader::ExchangeHandlers handlers;
    handlers.reply = std::move(onReply);
    loader::exchange(*mNetAdapter, request, timeoutMs, std::move(handlers));
}

std::string TemplateLoader::stepMessage(int index)
{
    if (index == 0)
        return cl232::rateMessage(kStepRate);
    return {};
}

void TemplateLoader::runStep(int index)
{
    const std::string message = stepMessage(index);
    if (message.empty())
    {
        mProgress = 1.0;
        finish(Completed, LoaderEvent::makeMemoryProgrammingCompleted());
        return;
    }
    commLog(1, "Parameter step " + std::to_string(index));
    sendParameter(message, [this, index] { runStep(index + 1); }, {"Unable to set parameter: " + message});
}
