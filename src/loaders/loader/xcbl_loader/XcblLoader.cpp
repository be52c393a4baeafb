// The run's frame: start and the configuration of the CAN packet adapter.
#include "loaders/loader/xcbl_loader/XcblLoader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xcbl_loader/XcblCanParameters.h"

namespace {

constexpr unsigned kPingAttempts = 10;

} // namespace

// The run holds the I/O context until cancelled (the busy-repeat and activation pauses need its timer); a
// cancel ends a request under way without a report, and the cancel's own lines go to the communication log.
XcblLoader::XcblLoader()
    : LoaderRun("XcblLoader", loaderLogFormat("XcblLoader"),
                {.holdsIo = true, .exchangeCancelIsSilent = true, .logsCancel = true})
{
}

XcblLoader::~XcblLoader() = default;

void XcblLoader::start(ProgressCallback callback)
{
    mProgress = 0.0;
    mBytesTransferred = 0;
    mBusyRepeatMs = 0;
    mP2Ms = 1000;
    mP2StarMs = 2500;
    startRun(std::move(callback), [this] { configureAdapter(0); });
}

loader::Clock::time_point XcblLoader::now() const
{
    return mTiming.now ? mTiming.now() : loader::Clock::now();
}

void XcblLoader::configureAdapter(int step)
{
    std::string text;
    switch (step)
    {
    case 0:
        if (mParams.bitRates.empty())
        {
            // The engine has set the port's rate already.
            log("No bit rate given: the adapter keeps its rate.");
            configureAdapter(1);
            return;
        }
        text = xcbl::baudRateParameter(mParams.bitRates.front());
        break;
    case 1:
        text = xcbl::canIdParameter(kTesterAddress, kDeviceAddress, mParams.transmitId, mParams.transmitExtended);
        break;
    case 2:
        text = xcbl::canIdParameter(kDeviceAddress, kTesterAddress, mParams.receiveId, mParams.receiveExtended);
        break;
    case 3:
        text = xcbl::kBusOnParameter;
        break;
    default:
        if (mParams.runMode == 1)
        {
            report(LoaderEvent::makeInfo("Please reset target...\nClose window once target is running."));
            activateBootLoader();
        }
        else
        {
            ping(kPingAttempts);
        }
        return;
    }
    sendParameter(text, [this, step] { configureAdapter(step + 1); }, {"Unable to set parameter: " + text});
}
