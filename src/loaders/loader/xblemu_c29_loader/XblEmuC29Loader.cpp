// The run's frame: start, and the set-up of the emulator serial adapter under the packet framing.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include <boost/format.hpp>

namespace
{

// The ping that follows the set-up.
constexpr unsigned kPingTimeoutMs = 1000;
constexpr unsigned kPingAttempts = 10;

std::string quoted(const char* word)
{
    return std::string("\"") + word + "\"";
}

} // namespace

std::string XblEmuC29Loader::modeMessage(const char* mode)
{
    return (boost::format(R"({"param":"mode", "value":%1%})") % quoted(mode)).str();
}

// The run holds the I/O context until cancelled. A command whose put the cancel stops ends the run as its
// failures say (cancelled, or failed for the secure-provisioning commands); a cancelled wait for a reply ends
// it without a report.
XblEmuC29Loader::XblEmuC29Loader()
    : LoaderRun("XblEmuC29Loader", "", {.holdsIo = true, .exchangeCancelIsSilent = true, .putCancelReports = true})
{
}

XblEmuC29Loader::~XblEmuC29Loader() = default;

unsigned char XblEmuC29Loader::targetAddress() const
{
    return static_cast<unsigned char>(mParams.targetAddress & 0xFF);
}

void XblEmuC29Loader::start(ProgressCallback callback)
{
    mProgress = 0.0;
    startRun(std::move(callback),
             [this] { configureAdapter(0, [this] { ping(kPingTimeoutMs, kPingAttempts); }); });
}

void XblEmuC29Loader::configureAdapter(int step, std::function<void()> then)
{
    std::string text;
    switch (step)
    {
    case 0:
        if (mParams.emulatorBuffer.size() != 2)
        {
            fail("Emulator buffer not configured.");
            return;
        }
        text = (boost::format(R"({"param":"buffer", "value":[%1%,%2%]})") % mParams.emulatorBuffer[0] %
                mParams.emulatorBuffer[1])
                   .str();
        break;
    case 1:
        text = modeMessage("active");
        break;
    case 2:
        text = (boost::format(R"({"param":"protocol", "value":%1%})") %
                quoted(mParams.emulatorProtocol == kContinuousProtocol ? "continuous" : "stepped"))
                   .str();
        break;
    default:
        then();
        return;
    }
    sendParameter(text, [this, step, then = std::move(then)] { configureAdapter(step + 1, then); },
                  {"Unable to set parameter: " + text});
}
