/*
 * Boots a flasher into RAM in one synchronous pass of probe calls, with two resets around the
 * write. The answer to "script-revision" picks the path: a script without one gets a plain RAM
 * boot with a halt, others get the waiting boot, the RAM opening and, on request, the HSM return.
 * Answers about RAM access and emulation boot do not stop the run; they are kept to explain a
 * later failure. The HSM return hands its reason back in mMessage, and runSequence alone ends the
 * run.
 */
#include "loaders/loader/emu_c29_loader/EmuC29Loader.h"

#include <boost/format.hpp>

#include <thread>

namespace {

const char* const kRamNote = " RAM access did not open when requested (RAMOPENSTAT bit 1 clear); a committed RAMOPEN "
                             "lock in the active security configuration prevents it.";
const char* const kEmuBootNote = " The security configuration disables emulation boot (EMU_BOOTEN.ENABLE = 0 after "
                                 "the reset), so the device booted from flash and the flasher was never started.";

// Widens each byte to a unit of its own, so 0x12, 0x34 become 0x0012, 0x0034 and a block of 32
// bytes becomes 32 units.
std::vector<unsigned short> bytesAsUnits(const std::vector<std::uint8_t>& bytes)
{
    return std::vector<unsigned short>(bytes.begin(), bytes.end());
}

} // namespace

EmuC29Loader::EmuC29Loader()
    : EmuKernelLoader("EmuC29Loader"), mSleep([](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); })
{
}

EmuC29Loader::~EmuC29Loader() = default;

bool EmuC29Loader::setProgData(boost::shared_ptr<ProgData> image)
{
    return takeBlocks(image);
}

// Accepts the section whatever "hsm_return" holds.
bool EmuC29Loader::readSettings(const LoaderFields& settings)
{
    settings.flag("hsm_return", mHsmReturn);
    return true;
}

void EmuC29Loader::runSequence()
{
    if (!mPort->hasScript())
        return fail("Missing emulator script.");
    if (!setScript("mode", "bootload"))
        return fail(withProbeError("Unable to set script parameter mode = bootload."));
    // An empty answer marks a script without a revision; the tests below use it to leave out
    // steps.
    const std::string revision = ask("script-revision");

    // The script must echo "access-port 2" exactly. Any other non-empty result is taken as the
    // error text. Revision "1.0" needs this step too, but follows the path of the scripts with a
    // revision afterwards.
    if (revision.empty() || revision == "1.0")
    {
        std::string result;
        if (!mPort->setParameter("access-port", "2", result) || result != "access-port 2")
            return fail(result.empty() ? "Unable to set access port to CPU1." : result);
    }
    if (revision.empty())
    {
        if (!setScript("bootmode", "ram"))
            return fail(withProbeError("Unable to set script parameter bootmode = ram."));
        if (!mPort->halt())
            return fail("Unable to halt the target.", true);
    }
    else
    {
        if (mHsmReturn)
        {
            // On success, returned is false when there was nothing to return, and the run goes on
            // without the log line.
            const auto [success, returned] = returnHsmToBootRom();
            if (!success)
                return fail(mMessage);
            if (returned)
                commLog(1, "HSM returned to its boot ROM; CPU1 halted at the application's entry.");
        }
        // Comes after the HSM return, which needs the device to boot from flash up to the
        // application's entry.
        if (!setScript("bootmode", "wait"))
            return fail(withProbeError("Unable to set script parameter bootmode = wait."));
    }

    if (!mPort->reset())
        return fail("Unable reset target. " + probeDescription());

    std::string ramOpen;
    if (!revision.empty())
    {
        if (!setScript("ramopen", "1"))
            return fail(withProbeError("Unable to set script parameter ramopen = 1."));
        // A "0" does not end the run here: the write may still succeed. It only adds kRamNote to
        // the errors of the write and of the final run.
        ramOpen = ask("ramopen");
        // Set between the two resets: the first one has already used "wait", and the one after the
        // write has to boot from RAM.
        if (!setScript("bootmode", "ram"))
            return fail(withProbeError("Unable to set script parameter bootmode = ram."));
    }
    const std::string ramNote = ramOpen == "0" ? kRamNote : "";

    report(LoaderEvent::makeInfo("Downloading kernel..."));
    if (!writeBlocks(bytesAsUnits))
        return fail(withProbeError("Unable to write the flasher into RAM.") + ramNote);
    if (!mPort->reset())
        return fail("Unable reset target into RAM boot. " + probeDescription());
    // Read before run(), while the device is fresh from the reset, but used only if run() fails.
    const std::string emuBootEnabled = revision.empty() ? std::string() : ask("emubooten");
    if (!mPort->run())
    {
        const std::string bootNote = emuBootEnabled == "0" ? kEmuBootNote : "";
        return fail(withProbeError("Unable to run the flasher.") + bootNote + ramNote);
    }
    // Reached as soon as run() succeeds; nothing here waits for a sign of life from the flasher.
    completed();
}

// The answer to "hsm-runtime" sets the path: none means there is nothing to do, "1" makes the
// return mandatory, "0" makes it an attempt, and anything else is a failure. Up to the reset,
// stepFailed turns a failed attempt into success without a return.
std::pair<bool, bool> EmuC29Loader::returnHsmToBootRom()
{
    const std::string runtime = ask("hsm-runtime");
    if (runtime.empty())
        return {true, false};
    if (runtime != "0" && runtime != "1")
    {
        mMessage = withProbeError("Unable to read the HSM boot status.");
        return {false, false};
    }
    const bool required = runtime == "1";
    // Without a running HSM runtime the return is only an attempt: its failures leave the device as it is.
    const auto stepFailed = [this, required](const std::string& text) -> std::pair<bool, bool>
    {
        if (!required)
            return {true, false};
        mMessage = text;
        return {false, false};
    };

    if (!mPort->halt())
        return stepFailed(withProbeError("Unable to halt the target."));
    if (required)
    {
        report(LoaderEvent::makeInfo("An HSM runtime is running; returning the HSM to its boot ROM..."));
    }
    else
    {
        // With no runtime running, a reset is worth it only if an application has booted from
        // flash. Otherwise this leaves with CPU1 halted, and runSequence resets the device next.
        if (ask("flash-booted") != "1")
            return {true, false};
        commLog(1, (boost::format("An application has booted from flash (PC 0x%1%); resetting the device so the HSM "
                                  "runs its boot ROM.") %
                    ask("pc"))
                       .str());
    }

    // Armed before the reset, so that CPU1 cannot pass the application's entry before the break is
    // in place.
    if (!setScript("flash-fetch-break", "1"))
        return stepFailed(withProbeError("Unable to arm a break on the application's entry."));
    if (!setScript("hsm-boot-reset", "1"))
    {
        // The failure is told with the reset's error, not with that of the disarm.
        const std::string text = withProbeError("Unable to reset the device.");
        setScript("flash-fetch-break", "0");
        return stepFailed(text);
    }

    mSleep(std::chrono::milliseconds(200));
    ask("debugstatus");
    // From here on the device has been reset, so failures no longer go through stepFailed: they
    // count even when the return was only an attempt, and returned is true.
    if (!mPort->run())
    {
        mMessage = withProbeError("Unable to run CPU1 after the reset.");
        setScript("flash-fetch-break", "0");
        return {false, true};
    }

    bool stopped = true;
    // Polls at 0, 10, up to 9990 ms, then gives up at 10000, which is the 10 s named in the
    // message below. Only the sleeps are counted, so slow probe calls make the real wait longer.
    for (int waitedMs = 0;; waitedMs += 10)
    {
        if (waitedMs > 9999)
        {
            // Stops CPU1 after the timeout so that its program counter can be read below.
            mPort->halt();
            stopped = false;
            break;
        }
        const int state = mPort->getState();
        if (state == EmuPort::StateHalted || state == EmuPort::StateBreakpoint)
            break;
        mSleep(std::chrono::milliseconds(10));
    }

    // Disarmed before the checks, so that none of the returns below leaves the break set.
    setScript("flash-fetch-break", "0");
    const std::string pcInFlash = ask("pc-in-flash");
    const std::string pc = ask("pc");
    if (pcInFlash.empty() || pc.empty())
    {
        mMessage = withProbeError("Unable to read the program counter after the reset.");
        return {false, true};
    }
    // Tested before stopped, because it says more: a CPU outside flash never reached the
    // application, whether it halted there or timed out. A timeout with the counter in flash means
    // it ran past the entry.
    if (pcInFlash != "1")
    {
        mMessage = (boost::format("The HSM was reset, but the flash boot did not reach the application (CPU1 at 0x%1%), "
                                  "so the HSM runtime cannot be staged. Power-cycle the device in UART boot mode and "
                                  "load over UART.") %
                    pc)
                       .str();
        return {false, true};
    }
    if (!stopped)
    {
        mMessage = (boost::format("The HSM was reset, but CPU1 ran into the application without stopping at its entry "
                                  "within %1% s, so the HSM runtime cannot be staged. Power-cycle the device and load "
                                  "again.") %
                    10)
                       .str();
        return {false, true};
    }
    return {true, true};
}
