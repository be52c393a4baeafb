// The job's parameters and the image.
#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "loaders/loader/xcbl_loader/XcblLoader.h"

namespace {

using Integers = LoaderFields::Integers;

} // namespace

// Stores the reason and returns false, so that a caller can refuse in a single return statement.
bool XcblLoader::refuse(std::string text)
{
    mMessage = std::move(text);
    return false;
}

bool XcblLoader::setParameter(const std::string& name, const std::string& value)
{
    try
    {
        if (name == "global")
            return setGlobal(value);
        if (name == "chip")
            return LoaderFields::readChip(value, mChip, mMessage);
        if (name == "settings")
            return setSettings(value);
        if (name == "runmode")
            return xbl::applyRunMode(value, mParams.runMode, mMessage);
        // Names not handled above are accepted and change nothing.
        return true;
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        return refuse("JSON parse error.");
    }
}

bool XcblLoader::setGlobal(const std::string& value)
{
    LoaderFields global(mMessage);
    // Reading stops at the first field refused, and the fields before it keep what they were
    // given.
    return global.open(value, "global", {"Global expected.", "JSON parse error."}) &&
           global.targetAccess(mTargetAccess) && global.sectorMask("sector_mask", mParams.eraseMask) &&
           global.sectorMask("image_erasable_sector_mask", mParams.imageErasableMask) &&
           global.otpSectorMask(mParams.otpMask);
}

bool XcblLoader::setSettings(const std::string& value)
{
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", "JSON parse error."}) ||
        !settings.baudRates(Integers::Uint32, LoaderFields::ListRefusal::KeepsElementsBefore, mParams.bitRates))
        return false;
    // The bit rates are stored by now, so a refused identifier does not undo them.
    return settings.canIdentifier("rxid", mParams.receiveId, mParams.receiveExtended) &&
           settings.canIdentifier("txid", mParams.transmitId, mParams.transmitExtended);
}


// A null image is accepted and leaves the image empty; the run then goes from erasing to
// verification without a download. The download steps hold iterators into mImage, so this must not
// be called while they run.
bool XcblLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    // Each segment goes out as it is, one download per segment.
    mImage.clear();
    mImageSize = 0;
    if (!image)
        return true;
    for (const auto& [address, bytes] : image->mSegments)
    {
        mImage.emplace(address, bytes);
        // The sum of all segment bytes is what transferBlock divides by to get the progress.
        mImageSize += bytes.size();
    }
    return true;
}
