/*
 * Places a flasher in RAM through the probe and starts it, with or without a target script. A
 * script selects the boot mode and is switched to flash mode before the run; without one, a named
 * init sequence prepares the device and the program counter is set by hand. Image and settings
 * fill mBlocks, mEntry, mZoneKeys and mInitSequence beforehand, and runSequence then works through
 * them in a fixed order.
 */
#include "loaders/loader/emu_loader/EmuLoader.h"

#include "loaders/loader/xbl_protocol/XblParameters.h"

namespace {

// Architectures whose target script boots the flasher in its "custom" boot mode from the written PC.
bool bootsCustom(const std::string& type)
{
    return type == "c280" || type == "piccolo3" || type == "delfino2";
}

// The first byte of a pair becomes the high half: 0x12, 0x34 give 0x1234. An odd last byte would
// be dropped.
std::vector<unsigned short> bytePairsAsUnits(const std::vector<std::uint8_t>& bytes)
{
    std::vector<unsigned short> units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<unsigned short>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return units;
}

} // namespace

EmuLoader::EmuLoader() : EmuKernelLoader("EmuLoader") {}

EmuLoader::~EmuLoader() = default;

bool EmuLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    if (!xbl::prepareProgramBlocks(image, mBlocks, mMessage))
        return false;
    mEntry = image->mStartAddress;
    return true;
}

bool EmuLoader::readSettings(const LoaderFields& settings)
{
    // Works on a copy, so a bad element halfway leaves mZoneKeys untouched; a section without
    // "zone_keys" keeps the former keys.
    ZoneKeys keys = mZoneKeys;
    if (const rapidjson::Value* value = settings.member("zone_keys"))
    {
        if (!value->IsArray() || value->Size() != keys.size())
        {
            mMessage = "JSON parse error.";
            return false;
        }
        for (rapidjson::SizeType i = 0; i < value->Size(); ++i)
        {
            if (!(*value)[i].IsUint())
            {
                mMessage = "JSON parse error.";
                return false;
            }
            keys[i] = (*value)[i].GetUint();
        }
    }
    mZoneKeys = keys;
    // Unlike the keys, a value that is not a string is passed over without refusing the section.
    if (const rapidjson::Value* value = settings.member("init_sequence_id"); value && value->IsString())
        mInitSequence.assign(value->GetString(), value->GetStringLength());
    return true;
}

void EmuLoader::runSequence()
{
    const bool scripted = mPort->hasScript();
    const bool custom = bootsCustom(mChip.getType());
    if (scripted && (!setScript("mode", "bootload") || !setScript("bootmode", custom ? "custom" : "ram")))
        return fail("Unable to set script parameter.");
    if (!mPort->halt())
        return fail("Unable to halt the target.", true);
    if (!mPort->reset())
        return fail("Unable reset target. " + probeDescription());
    // Runs after the reset, which would undo the set-up, and before the write that depends on it.
    // An empty name means no preparation; an unknown one ends the run.
    if (!scripted)
    {
        if (mInitSequence == "28004x")
            initSequence28004x();
        else if (mInitSequence == "2837x")
            initSequence2837x();
        else if (mInitSequence == "2805x")
            initSequence2805x();
        else if (!mInitSequence.empty())
            return fail("Unsupported init sequence: " + mInitSequence);
    }
    if (!writeBlocks(bytePairsAsUnits))
        return fail("Unable to write memory.", true);
    // Needed where no script boots the flasher, and in "custom" mode, which starts from the
    // written counter. It follows the reset, which would otherwise change the counter again.
    if ((!scripted || custom) && !mPort->writeRegister(0, mEntry))
        return fail("Unable to configure PC.");
    if (scripted && (!setScript("mode", "flash") || !setScript("bootmode", "flash")))
        return fail("Unable to set script parameter.");
    if (!mPort->run())
        return fail(withProbeError("Unable to run the flasher."));
    completed();
}
