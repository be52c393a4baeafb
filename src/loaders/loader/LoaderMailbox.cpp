/*
 * Steers the emulator serial link with parameter messages and writes memory blocks through the
 * probe while that link is passive. The steps are chained as continuations: each message goes out
 * through mRun, and the next step starts only once it is confirmed, while a refusal, a failure or
 * a cancel ends the run without calling it. The probe handle has to be taken before writeRam,
 * whose write fails without one.
 */
#include "loaders/loader/LoaderMailbox.h"

#include "loaders/loader/LoaderRun.h"

#include <boost/format.hpp>

#include <limits>

namespace
{

// One probe call writes at most this many units.
constexpr std::size_t kMaxUnits = std::numeric_limits<unsigned short>::max();

} // namespace

bool LoaderMailbox::takeEmulator(const std::string& value, std::string& message)
{
    // The engine's holder lives while it sets the loader up; the copy shares the adapter from then on.
    const EmuAdapterHandle* holder = nullptr;
    // A text that cannot be parsed leaves the handle taken earlier in place.
    if (!parseEmuAdapterHandle(value, holder, message))
        return false;
    mEmulator = *holder;
    return true;
}

std::string LoaderMailbox::bufferMessage(std::uint32_t address, std::uint32_t length)
{
    // Both numbers are written in decimal: address 4096 and length 256 give "value":[4096,256].
    return (boost::format(R"({"param":"buffer", "value":[%1%,%2%]})") % address % length).str();
}

std::string LoaderMailbox::modeMessage(const char* mode)
{
    return (boost::format(R"({"param":"mode", "value":"%1%"})") % mode).str();
}

std::string LoaderMailbox::protocolMessage(const char* protocol)
{
    return (boost::format(R"({"param":"protocol", "value":"%1%"})") % protocol).str();
}

// Sends one message per call and calls itself with step + 1 from the confirmation. With two extra
// texts, step 0 sends the buffer, step 1 the mode, steps 2 and 3 send extra[0] and extra[1], and
// step 4 calls `then`. Starting at a later step skips the check of `numbers`.
void LoaderMailbox::setUp(std::size_t step, const std::vector<std::uint32_t>& numbers, std::vector<std::string> extra,
                          std::function<void()> then)
{
    std::string text;
    if (step == 0)
    {
        if (numbers.size() != 2)
        {
            mRun.fail("Emulator buffer not configured.");
            return;
        }
        text = bufferMessage(numbers[0], numbers[1]);
    }
    else if (step == 1)
    {
        text = modeMessage("active");
    }
    else if (step - 2 < extra.size())
    {
        text = extra[step - 2];
    }
    else
    {
        then();
        return;
    }
    mRun.sendParameter(
        text,
        [this, step, numbers, extra = std::move(extra), then = std::move(then)]
        { setUp(step + 1, numbers, extra, then); },
        {"Unable to set parameter: " + text});
}

void LoaderMailbox::goPassive(std::function<void()> next, const loader::Failure& refused)
{
    mRun.sendParameter(modeMessage("passive"), std::move(next), refused);
}

// Picks how a cancel during the switch is reported: with cancelFails it counts as `failure`,
// otherwise the run ends as cancelled.
void LoaderMailbox::switchMode(const char* mode, std::function<void()> next, const RamWrite& write,
                               const loader::Failure& failure)
{
    if (write.cancelFails)
        mRun.sendParameterFailingOnCancel(modeMessage(mode), std::move(next), failure);
    else
        mRun.sendParameter(modeMessage(mode), std::move(next), failure);
}

void LoaderMailbox::endOnCancel(const RamWrite& write)
{
    if (write.cancelFails)
        mRun.fail(write.active);
    else
        mRun.canceled();
}

// The closure keeps its own copy of `write`, since it runs after this call has returned.
void LoaderMailbox::writeRam(RamWrite write, std::function<void()> next)
{
    // The kernel's buffer is written while the emulator serial adapter leaves the device alone.
    switchMode(
        "passive",
        [this, write, next = std::move(next)]
        {
            // The units are produced only now, once the link is confirmed passive; a missing
            // producer counts like one that yields nothing.
            std::optional<Units> units = write.units ? write.units() : std::nullopt;
            if (!units)
            {
                mRun.fail(write.written);
                return;
            }
            if (mRun.cancelRequested())
            {
                endOnCancel(write);
                return;
            }
            if (!writeProbe(write.address, *units))
            {
                // The link stays passive: the kernel's buffer holds an unknown part of the data.
                mRun.fail(write.written);
                return;
            }
            // A cancel during the write is looked for again here, before another message is sent.
            if (mRun.cancelRequested())
            {
                endOnCancel(write);
                return;
            }
            switchMode("active", next, write, write.active);
        },
        write, write.passive);
}

bool LoaderMailbox::writeProbe(std::uint32_t address, Units& units)
{
    // A job whose emulator never came has nothing to write with.
    if (!mEmulator || units.size() > kMaxUnits)
        return false;
    try
    {
        // An exception from the probe becomes a plain false, so writeRam has a single failure path
        // and nothing is thrown into the completion handler that called it.
        return mEmulator->writeMemory(address, units.data(), static_cast<unsigned short>(units.size()));
    }
    catch (const std::exception&)
    {
        return false;
    }
}
