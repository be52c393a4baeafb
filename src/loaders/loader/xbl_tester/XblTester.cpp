#include "loaders/loader/xbl_tester/XblTester.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

// The simulator writes no communication-log lines (an empty format), and holds no work: only its pending
// wait keeps the I/O context busy.
XblTester::XblTester() : LoaderRun("XblTester", "") {}

XblTester::~XblTester() = default;

bool XblTester::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
    {
        LoaderFields global(mMessage);
        return global.open(value, "global", {"Global expected.", nullptr});
    }
    if (name == "chip")
        return LoaderFields::readChip(value, mChip, mMessage);
    if (name == "settings")
        return setSettings(value);
    return true;
}

bool XblTester::setSettings(const std::string& value)
{
    using Integers = LoaderFields::Integers;
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", "JSON parse error."}))
        return false;
    settings.loadNode(Integers::Int32, mOwnAddress);
    // A refused list leaves the kept one as it was.
    return settings.baudRates(Integers::Int32, LoaderFields::ListRefusal::KeepsListAsItWas, mBaudRates);
}

bool XblTester::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    xbl::ProgramBlocks blocks;
    if (!mImage || !mImage->getBinaryDataForProgramming(32, blocks, false))
    {
        mMessage = "Unable to process binary data";
        return false;
    }
    std::uint64_t size = 0;
    for (const auto& block : blocks)
        size += block.second.size();
    mImageSize = size;
    return true;
}

void XblTester::start(ProgressCallback callback)
{
    startRun(std::move(callback), [this] { waitForRequest(); });
}
