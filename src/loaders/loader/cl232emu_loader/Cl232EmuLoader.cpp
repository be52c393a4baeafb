#include "loaders/loader/cl232emu_loader/Cl232EmuLoader.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

// The run holds the I/O context from start to cancel. A request put just before a cancel reaches the
// network layer after it and is dropped there without an answer: the cancel ends the run itself.
Cl232EmuLoader::Cl232EmuLoader()
    : LoaderRun("Cl232EmuLoader", loaderLogFormat("Cl232EmuLoader"), {.holdsIo = true, .cancelEndsRun = true})
{
}

Cl232EmuLoader::~Cl232EmuLoader() = default;

bool Cl232EmuLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
    {
        // The erase request names a sector by one bit of a 16-bit word: a sector above it would be reported
        // erased while the kernel got no sector at all.
        return cl232::applyGlobal(value, cl232::kErasableSectors, mTargetAccess, mSectorMask, mMessage,
                                  "JSON parse error.");
    }
    if (name == "chip")
        return LoaderFields::readChip(value, mChip, mMessage);
    if (name == "settings")
        return applySettings(value);
    if (name == "emu_adapter_ptr")
        return takeEmulator(value);
    return true;
}

bool Cl232EmuLoader::applySettings(const std::string& value)
{
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", "JSON parse error."}) ||
        !settings.mode(cl232::modeNames(), mMode))
        return false;
    const rapidjson::Value* mailbox = settings.member("emubuf");
    if (!mailbox || !mailbox->IsArray())
        return true;
    mMailbox.clear();
    for (const auto& element : mailbox->GetArray())
    {
        if (!element.IsInt())
        {
            mMessage = "JSON parse error.";
            return false;
        }
        mMailbox.push_back(static_cast<std::uint32_t>(element.GetInt()));
    }
    return true;
}

bool Cl232EmuLoader::takeEmulator(const std::string& value)
{
    const EmuAdapterHandle* holder = nullptr;
    std::string error;
    if (!parseEmuAdapterHandle(value, holder, error))
    {
        mMessage = error;
        return false;
    }
    mEmulator = *holder;
    return true;
}

bool Cl232EmuLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = image;
    return xbl::prepareProgramBlocks(image, mBlocks, mMessage);
}

void Cl232EmuLoader::start(ProgressCallback callback)
{
    mCancelRequested = false;
    startRun(std::move(callback), [this] { stepMailbox(); });
}

void Cl232EmuLoader::cancel()
{
    mCancelRequested = true;
    LoaderRun::cancel();
}
