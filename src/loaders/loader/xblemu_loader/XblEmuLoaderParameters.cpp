/*
 * Takes the job's settings and program image before the run starts. Values come in by name as
 * text, are read through LoaderFields or the xbl helpers, and end up in the loader's members,
 * where the later stages find them. The image is kept and cut into mBlocks. A refusal returns
 * false with its reason in mMessage.
 */
#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

#include <map>

namespace
{

const std::map<std::string, int> kSecurityModes = {
    {"legacy", XblEmuLoader::SecurityLegacy},
    {"dcsm", XblEmuLoader::SecurityDcsm},
};

} // namespace

bool XblEmuLoader::setParameter(const std::string& name, const std::string& value)
{
    try
    {
        if (name == "global")
            return setGlobal(value);
        if (name == "chip")
            return xbl::applyChip(value, mChip, mMessage);
        if (name == "settings")
            return setSettings(value);
        if (name == "emu_adapter_ptr")
            return mMailbox.takeEmulator(value, mMessage);
        // A name that matches none of the above changes nothing and still counts as success.
        return true;
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        mMessage = "JSON parse error.";
        return false;
    }
}

bool XblEmuLoader::setGlobal(const std::string& value)
{
    LoaderFields global(mMessage);
    // The chain stops at the first field refused; fields read before it keep their new values.
    return global.open(value, "global", {"Global expected.", "Global expected."}) &&
           global.targetAccess(mTargetAccess) && global.sectorMask("sector_mask", mParams.sectorMask) &&
           global.sectorMask("image_erasable_sector_mask", mParams.imageErasableSectorMask) &&
           global.otpSectorMask(mParams.otpSectorMask);
}

bool XblEmuLoader::setSettings(const std::string& value)
{
    using Integers = LoaderFields::Integers;
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", "Settings expected."}) ||
        !settings.mode(kSecurityModes, mParams.securityMode))
        return false;
    if (!settings.mailbox(Integers::Int32, mParams.emulatorBuffer))
        return false;
    // No result of loadNode is looked at, so it cannot make the settings be refused by returning.
    settings.loadNode(Integers::Int32, mParams.targetAddress);
    return true;
}

bool XblEmuLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    // The image itself is kept as well as its blocks, because getProgramBufferInfo cuts it again
    // to the kernel's buffer size.
    mImage = std::move(image);
    try
    {
        return xbl::prepareProgramBlocks(mImage, mBlocks, mMessage);
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        mBlocks.clear();
        mMessage = "Unable to process binary data";
        return false;
    }
}
