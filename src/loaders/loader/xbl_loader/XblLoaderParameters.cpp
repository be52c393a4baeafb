/*
 * Parses the job's named parameters into the loader's members, which the step methods later use to
 * choose their route. The entry point picks a parser by name, and the JSON readers behind it are
 * shared through LoaderFields. A false result refuses the parameter, and each parser hands
 * mMessage on for the refusal text.
 */
#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include <boost/format.hpp>

#include <map>

namespace {

// In the shown steps "sbl-dcsm" takes the same route as "sbl", except that a nonzero mask asks for
// a security probe during unlock.
const std::map<std::string, unsigned> kModes = {
    {"xbl", XblLoader::ModeXbl},
    {"sbl", XblLoader::ModeSbl},
    {"sbl-dcsm", XblLoader::ModeSblDcsm},
    {"mbl", XblLoader::ModeMbl},
};

} // namespace

bool XblLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
        return setGlobal(value);
    if (name == "chip")
        return setChip(value);
    if (name == "settings")
        return setSettings(value);
    if (name == "runmode")
        return setRunMode(value);
    // An unknown name is accepted without a message.
    return true;
}

bool XblLoader::setGlobal(const std::string& value)
{
    LoaderFields global(mMessage);
    return global.open(value, "global", {"Global expected.", "Global expected."}) &&
           global.targetAccess(mTargetAccess) && global.sectorMask("sector_mask", mParams.sectorMask) &&
           global.sectorMask("image_erasable_sector_mask", mParams.imageErasableSectorMask) &&
           global.otpSectorMask(mParams.otpSectorMask);
}

bool XblLoader::setChip(const std::string& value)
{
    return LoaderFields::readChip(value, mChip, mMessage);
}

bool XblLoader::setSettings(const std::string& value)
{
    using Integers = LoaderFields::Integers;
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", "Settings expected."}) ||
        !settings.mode(kModes, mMode))
        return false;
    // The results of this read and the next two do not refuse the settings.
    settings.flag("do_unlock", mUnlock);
    settings.loadNode(Integers::Int32, mParams.targetAddress);
    // The read stands left of || so that it runs even when the flag is already set. Once true, the
    // flag stays true when later settings lack imgstart.
    mHasImageStart = settings.integer("imgstart", Integers::Int32, mImageStart) || mHasImageStart;
    // Entry 0 becomes the starting rate; entry 1, if present, is requested from the target after
    // the ping.
    return settings.baudRates(Integers::Int32, LoaderFields::ListRefusal::KeepsElementsBefore, mBaudRates) &&
           settings.pingSpacing(Integers::Int32, "Invalid value for 'ping_spacing_ms'.", mPingSpacingMs);
}

bool XblLoader::setRunMode(const std::string& value)
{
    return xbl::applyRunMode(value, mRunMode, mMessage);
}
