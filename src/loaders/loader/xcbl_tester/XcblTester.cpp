// The simulator's parameters, its start and the configuration of its CAN packet adapter.
#include "loaders/loader/xcbl_tester/XcblTester.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xcbl_loader/XcblCanParameters.h"

#include <algorithm>

XcblTester::XcblTester() : LoaderRun("XcblTester", loaderLogFormat("XcblTester")) {}

XcblTester::~XcblTester() = default;

// Passes the JSON text to the reader for its name. The result is false when a value was refused.
bool XcblTester::setParameter(const std::string& name, const std::string& value)
{
    try
    {
        if (name == "global")
            return setGlobal(value);
        if (name == "chip")
            return LoaderFields::readChip(value, mChip, mMessage);
        if (name == "settings")
            return setSettings(value);
        // Names without a reader here are accepted and ignored, so they do not count as errors.
        return true;
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        mMessage = "JSON parse error.";
        return false;
    }
}

bool XcblTester::setGlobal(const std::string& value)
{
    LoaderFields global(mMessage);
    return global.open(value, "global", {"Global expected.", nullptr}) && global.targetAccess(mTargetAccess);
}

bool XcblTester::setSettings(const std::string& value)
{
    using Integers = LoaderFields::Integers;
    LoaderFields settings(mMessage);
    // The reader takes signed integers while the members are unsigned. The copies start from the
    // present values, so an identifier that is not reached is written back unchanged.
    std::int32_t receiveId = static_cast<std::int32_t>(mReceiveId);
    std::int32_t transmitId = static_cast<std::int32_t>(mTransmitId);
    // The chain stops at the first refusal, and the fields after it are not read.
    const bool read =
        settings.open(value, "settings", {"Settings expected.", "JSON parse error."}) &&
        settings.baudRates(Integers::Uint32, LoaderFields::ListRefusal::KeepsElementsBefore, mBaudRates) &&
        settings.canIdentifier("rxid", receiveId, mReceiveExtended) &&
        settings.canIdentifier("txid", transmitId, mTransmitExtended);
    mReceiveId = static_cast<std::uint32_t>(receiveId);
    mTransmitId = static_cast<std::uint32_t>(transmitId);
    return read;
}

bool XcblTester::setProgData(boost::shared_ptr<ProgData> image)
{
    // The image changes no answer; it is only checked.
    mImage = std::move(image);
    ProgData::SegmentMap blocks;
    // The null test has to come first, since the image is dereferenced next. The blocks are
    // dropped on return; only success or failure matters.
    if (!mImage || !mImage->getBinaryDataForProgramming(32, blocks, false))
    {
        mMessage = "Unable to process binary data";
        return false;
    }
    return true;
}

// Prepares the device state and its key before the run begins, so the first request already meets
// a locked device in the default session.
void XcblTester::start(ProgressCallback callback)
{
    mDevice.reset();
    // The key is what the configured module answers to the seed; a module that cannot answer leaves the
    // device without a key, so every key is refused.
    std::optional<XcblDevice::Key> key;
    if (mTargetAccess)
    {
        XcblDevice::Key computed{};
        // Passed in as the buffer size and checked afterwards: a response that is not exactly
        // eight bytes long is not used as a key.
        unsigned length = computed.size();
        if (mTargetAccess->getChallengeResponse(XcblDevice::kSeed.data(), XcblDevice::kSeed.size(), computed.size(),
                                                computed.data(), &length) &&
            length == computed.size())
            key = computed;
        // Wipes the local copy of the key, as is done for the second one below. The device took
        // its key by value and keeps it.
        computed.fill(0);
    }
    mDevice.setExpectedKey(key);
    if (key)
        key->fill(0);
    startRun(std::move(callback), [this] { configureAdapter(0); });
}

// Sends one adapter parameter per step: bit rate, transmit identifier, receive identifier, bus on.
// The step after the last one starts waiting for requests.
void XcblTester::configureAdapter(int step)
{
    std::string text;
    switch (step)
    {
    case 0:
        // Goes straight to step 1 without sending anything. This also guards front() below, which
        // needs a non-empty list; only the first rate is used.
        if (mBaudRates.empty())
        {
            commLog(1, "No bit rate given: the adapter keeps its rate.");
            configureAdapter(1);
            return;
        }
        text = xcbl::baudRateParameter(mBaudRates.front());
        break;
    case 1:
        // Answers travel from source to target under the transmit identifier. Step 2 swaps the two
        // addresses, because requests come the other way.
        text = xcbl::canIdParameter(kAnswerSource, kAnswerTarget, static_cast<std::int32_t>(mTransmitId),
                                    mTransmitExtended);
        break;
    case 2:
        text = xcbl::canIdParameter(kAnswerTarget, kAnswerSource, static_cast<std::int32_t>(mReceiveId),
                                    mReceiveExtended);
        break;
    case 3:
        // The bus is switched on last, once the rate and both identifiers are set.
        text = xcbl::kBusOnParameter;
        break;
    default:
        waitForRequest();
        return;
    }
    // The next step starts from the completion callback, so the order of the parameters is kept.
    sendParameter(text, [this, step] { configureAdapter(step + 1); }, {"Unable to set parameter: " + text});
}
