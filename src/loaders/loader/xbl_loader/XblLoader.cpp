/*
 * Gives the serial loader its settings and the two ends of its run: the image is stored and split
 * into blocks, a run begins with the adapter set-up, and a completed one reports the application
 * as launched.
 */
#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

// A cancelled exchange ends the stage without a report; the cancel's own lines go to the communication log.
XblLoader::XblLoader()
    : XblSequence("XblLoader", loaderLogFormat("XblLoader"),
                  {.holdsIo = true, .exchangeCancelIsSilent = true, .logsCancel = true},
                  {.securityTimeoutMs = 200,
                   .identifyTimeoutMs = 200,
                   .eraseTimeoutMs = 1000,
                   .refusesMissingKey = false,
                   .statusBeforeAddress = false,
                   .longSizeRefusalIsReply = true})
{
}

XblLoader::~XblLoader() = default;

bool XblLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    // Stored first because the blocks are prepared from the member, and stepProgramSize may split
    // the same image again later.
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
