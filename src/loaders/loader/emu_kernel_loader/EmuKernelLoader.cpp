/*
 * Collects the chip, the probe port and the loader's settings, then runs the derived loader's
 * probe sequence through LoaderRun. Parameters and image have to be in place before start, since
 * the sequence reads mPort, mBlocks and mEntry. The helpers pass a failed probe call back as false
 * or an empty text, and the sequence decides whether that ends the run.
 */
#include "loaders/loader/emu_kernel_loader/EmuKernelLoader.h"

#include "loaders/loader/LoaderLogFormats.h"

EmuKernelLoader::EmuKernelLoader(const std::string& className)
    : LoaderRun(className, loaderLogFormat(className), {.holdsIo = true})
{
}

EmuKernelLoader::~EmuKernelLoader() = default;

bool EmuKernelLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "chip")
        return LoaderFields::readChip(value, mChip, mMessage);
    if (name == "emu_adapter_ptr")
    {
        const EmuAdapterHandle* holder = nullptr;
        std::string error;
        if (!parseEmuAdapterHandle(value, holder, error))
        {
            mMessage = error;
            return false;
        }
        // The host keeps its holder alive during this call; the copy shares the port from now on.
        mPort = *holder;
        return true;
    }
    if (name == "settings")
    {
        LoaderFields fields(mMessage);
        return fields.open(value, "settings", {"Settings expected.", nullptr}) && readSettings(fields);
    }
    // Unknown names are accepted, so a caller may pass parameters this loader has no use for.
    return true;
}

// Clears the blocks again on failure, so that a partial cut is not left behind; mEntry then keeps
// its former value.
bool EmuKernelLoader::takeBlocks(const boost::shared_ptr<ProgData>& image)
{
    mBlocks.clear();
    if (!image || !image->getBinaryDataForProgramming(32, mBlocks, false))
    {
        mBlocks.clear();
        mMessage = "Unable to process binary data";
        return false;
    }
    mEntry = image->mStartAddress;
    return true;
}

void EmuKernelLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback),
             [this]
             {
                 // Checked once here, which lets runSequence and the helpers use mPort without a
                 // test.
                 if (!mPort)
                     return fail("No emulator port was given.");
                 runSequence();
             });
}

bool EmuKernelLoader::setScript(const std::string& key, const std::string& value)
{
    std::string result;
    return mPort->setParameter(key, value, result);
}

// The result of getInfo is not looked at, so callers have to treat an empty text as no answer.
std::string EmuKernelLoader::ask(const std::string& key)
{
    std::string value;
    mPort->getInfo(key, value);
    return value;
}

// Describes the port's latest error, so call it before any other probe call that could replace it.
std::string EmuKernelLoader::probeDescription()
{
    std::string text;
    int detail = 0;
    mPort->getErrorDescription(mPort->getErrorCode(), text, &detail);
    return text;
}

std::string EmuKernelLoader::withProbeError(const std::string& text)
{
    const std::string description = probeDescription();
    return description.empty() ? text : text + " " + description;
}

// Blocks written before a failure stay in the device's memory. An empty map counts as success,
// with no progress report.
bool EmuKernelLoader::writeBlocks(
    const std::function<std::vector<unsigned short>(const std::vector<std::uint8_t>&)>& unitsOf)
{
    std::size_t written = 0;
    for (const auto& [address, bytes] : mBlocks)
    {
        std::vector<unsigned short> units = unitsOf(bytes);
        if (!mPort->writeMemory(address, units.data(), static_cast<unsigned short>(units.size())))
            return false;
        ++written;
        mProgress = static_cast<double>(written) / static_cast<double>(mBlocks.size());
        report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), bytes.size()));
    }
    return true;
}

void EmuKernelLoader::completed()
{
    mProgress = 1.0;
    finish(Completed, LoaderEvent::makeMemoryProgrammingCompleted());
}
