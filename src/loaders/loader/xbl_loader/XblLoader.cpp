#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

// A cancelled exchange ends the stage without a report; the cancel's own lines go to the communication log.
XblLoader::XblLoader()
    : LoaderRun("XblLoader", loaderLogFormat("XblLoader"),
                {.holdsIo = true, .exchangeCancelIsSilent = true, .logsCancel = true})
{
}

XblLoader::~XblLoader() = default;

bool XblLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    return xbl::prepareProgramBlocks(mImage, mBlocks, mMessage);
}

void XblLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback), [this] { stepAdapterSetUp(); });
}

void XblLoader::finish()
{
    LoaderRun::finish(Completed, LoaderEvent::makeApplicationLaunched());
}

unsigned char XblLoader::targetAddress() const
{
    return static_cast<unsigned char>(mTargetAddress & 0xFF);
}

void XblLoader::exchange(const Unit& request, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                         std::function<void(const Unit&)> onReply)
{
    // The command is the request's first word; the rest need not be copied to find it.
    std::uint16_t command = 0;
    if (request && !request->mData.empty())
        command = static_cast<std::uint16_t>(request->mData[0] << 8 | (request->mData.size() > 1 ? request->mData[1] : 0));
    loader::ReplyJudge judge = xbl::replyJudgeFor(command);
    LoaderRun::exchange(request, {timeoutMs, attempts, failures, std::move(judge)}, std::move(onReply));
}

void XblLoader::exchange(Words words, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                         std::function<void(const Words&)> onReply)
{
    exchange(xbl::request(std::move(words), targetAddress()), timeoutMs, attempts, failures,
             [onReply = std::move(onReply)](const Unit& unit) { onReply(unit->getData16()); });
}
