/*
 * Takes over the image of a job and has xblc29::prepareImage build the payload from it. The mode,
 * addresses, sector mask and certified blocks are read here, so they have to be set before the
 * image.
 */
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

bool XblC29Loader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    // The bank mode outlives the reset that drops the previous image's payload.
    const std::uint16_t keptBankMode = mPayload.flashBankMode;
    mPayload = Payload();
    mPayload.flashBankMode = keptBankMode;
    const char* const unprocessable = "Unable to process binary data";
    if (!mImage)
        return refuse(unprocessable);
    try
    {
        return xblc29::prepareImage(*mImage, mChip,
                                    {mParams.mode, mParams.hsmRtBaseAddr, mParams.hsmRtBufAddr, mParams.sectorMask,
                                     mParams.certifiedBlocks},
                                    mPayload, mMessage);
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        return refuse(unprocessable);
    }
}
