// The simulated target's "sim-" parameters and information keys, its failure injection and the plug-in's
// process-wide entries.
#include "image/HexText.h"
#include "kxemu/emu/sim_emu/SimEmuAdapter.h"
#include "kxserial/serial/plugin/ParameterText.h"

#include <boost/format.hpp>
#include <exception>
#include <string>

namespace
{

const char* const kPeekKey = "sim-peek:";
const char* const kBlanks = " \t\r\n\f\v";

// Read as std::stoul reads base 16 (leading blanks, an optional 0x, up to the first non-digit), cut to the
// target's 32 bits; false for no digit at all or a value beyond unsigned long.
bool parseHexAddress(const std::string& text, uint32_t& value)
{
    try
    {
        value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
        return true;
    }
    catch (const std::exception&)
    {
        // Catches both refusals of std::stoul, no digits and out of range; `value` is then
        // untouched.
        return false;
    }
}

// An address parameter that also takes "none": `known` tells which; `reply` gets the key's answer.
bool setAddressOrNone(const std::string& key, const std::string& value, uint32_t& address, bool& known,
                      std::string& reply)
{
    if (value == "none")
    {
        // Only the flag is cleared; the address keeps its old value, so it means something only
        // while `known` is true.
        known = false;
        reply = key + " none";
        return true;
    }
    // Parsed into a local first, so a refused value changes neither the address nor the flag.
    uint32_t parsed = 0;
    if (!parseHexAddress(value, parsed))
    {
        reply = "Invalid value; expecting a hex address or none.";
        return false;
    }
    address = parsed;
    known = true;
    reply = key + " " + hexText(parsed);
    return true;
}

} // namespace

// Looks for the operation among the comma-separated pieces of mFailList, with blanks around each
// piece ignored. The whole piece must match, case included: "read, write" holds "read" and "write"
// but not "writ".
bool SimEmuAdapter::isFailing(const std::string& operation) const
{
    if (mFailList.empty())
        return false;
    for (size_t start = 0;;)
    {
        const size_t comma = mFailList.find(',', start);
        // Without a further comma, npos as the length takes the rest of the text.
        const std::string piece = mFailList.substr(start, comma == std::string::npos ? comma : comma - start);
        const size_t first = piece.find_first_not_of(kBlanks);
        // A piece of blanks only has no first character and is passed over, so "read,,write" works
        // like "read,write".
        if (first != std::string::npos && piece.substr(first, piece.find_last_not_of(kBlanks) + 1 - first) == operation)
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

// A false answer has two forms: a known key with a bad value fills `reply` with the reason, while
// an unknown key leaves `reply` as it came. An accepted value is echoed after its key.
bool SimEmuAdapter::setParameter(std::string key, std::string value, std::string& reply)
{
    if (key == "sim-stop-after" || key == "sim-watch-pool")
    {
        int number = 0;
        // The number goes to a local, so a refused text leaves both settings as they were.
        if (!parseDecimalInt(value, number))
        {
            reply = key == "sim-stop-after"
                        ? "Invalid value; expecting a number of milliseconds or -1."
                        : "Invalid value; expecting a number of comparators, or -1 to share the breakpoint pool.";
            return false;
        }
        (key == "sim-stop-after" ? mStopAfter : mWatchPool) = number;
        reply = key + " " + std::to_string(number);
        return true;
    }
    if (key == "sim-watch-on-step")
    {
        uint32_t address = 0;
        if (!parseHexAddress(value, address))
        {
            reply = "Invalid value; expecting a hex address.";
            return false;
        }
        mWatchOnStepAddress = address;
        reply = key + " " + hexText(address);
        return true;
    }
    if (key == "sim-watch-pc")
        return setAddressOrNone(key, value, mWatchPc, mWatchPcKnown, reply);
    if (key == "sim-stop-pc")
        return setAddressOrNone(key, value, mStopPc, mStopPcSet, reply);
    if (key == "sim-fail")
    {
        // Kept as given and split by isFailing on each call, so an operation name is not checked
        // here. An empty value ends the injection.
        mFailList = value;
        reply = key + " " + value;
        return true;
    }
    return false;
}

bool SimEmuAdapter::getInfo(std::string key, std::string& value)
{
    if (key == "sim-state")
    {
        value = stateName(getState());
        return true;
    }
    // A prefix test: rfind from position 0 can match only at the start. The rest of the key is the
    // address, so "sim-peek:1F0" reads the unit at 0x1F0.
    if (key.rfind(kPeekKey, 0) == 0)
    {
        uint32_t address = 0;
        if (!parseHexAddress(key.substr(std::string(kPeekKey).size()), address))
            return false;
        value = unitText(unitAt(address));
        return true;
    }
    if (key == "sim-watch-on-step")
    {
        // Setting this key stores an address; reading it answers mStepSample instead, not that
        // address.
        value = mStepSample;
        return true;
    }
    if (key == "sim-hw-breakpoint-count")
    {
        // Hardware breakpoints are kept in two containers, and the count covers both.
        value = std::to_string(mHardwareBreakpoints.size() + mOverflowBreakpoints.size());
        return true;
    }
    if (key == "sim-watchpoint-count")
    {
        value = std::to_string(mWatchpoints.size());
        return true;
    }
    return false;
}

bool SimEmuAdapter::setStaticParameter(const std::string&, const std::string&)
{
    return true;
}

bool SimEmuAdapter::getFirstChannelName(std::string& name)
{
    // Marks the single channel as handed out, which makes the next getNextChannelName end the
    // listing.
    mPortIndex = 1;
    name = "Dummy";
    return true;
}

bool SimEmuAdapter::getNextChannelName(std::string& name)
{
    // With the index still 0 this acts as getFirstChannelName, so a listing may also start here.
    if (mPortIndex != 0)
        return false;
    return getFirstChannelName(name);
}
