// A test emulator plug-in: a target whose memory and registers live in maps. Every call is counted, and
// plug-in-wide settings (setStaticParameter) choose its answers, so tests see how the host drives it:
//   "hw-breakpoints"      how many hardware breakpoints it places (0: none, the default 1)
//   "cost-write", "cost-read", "cost-access"   watchpoint costs (default 0: no native watchpoints)
//   "watch-comparators"   its getWatchpointComparators answer
//   "refuse"              comma-separated operations that fail, for example "connect,halt"
//   "defaults"            restores all of the above
// Built without registerStatusCallback (WITHOUT_STATUS_CALLBACK) or without setStaticParameter
// (WITHOUT_SET_STATIC_PARAMETER) it stands for the simulator-like and the incomplete plug-in.
#include "emu/EmuPort.h"
#include "image/LogSinkForwarding.h"
#include "image/Logging.h"
#include "utils/Export.h"

#include <map>
#include <set>
#include <string>

namespace {

// The member initializers double as the reset state: "defaults" assigns a fresh Settings(), so a
// new field needs its own initializer here to be restored with the others.
struct Settings
{
    int hwBreakpoints = 1;
    // Indexed by watchpoint kind; getWatchpointCost answers 0 for a kind outside 0 to 2.
    int costs[3] = {0, 0, 0};
    int watchComparators = 0;
    std::string refused;
};

// These globals belong to the loaded library, not to one adapter, so settings apply to adapters
// that already exist. Counts are running totals that "defaults" leaves alone; a test has to
// compare the values before and after its own calls.
Settings gSettings;
std::map<std::string, int> gCounts;
int gNextChannel = 0;
const char* const kChannels[] = {"probe-a", "probe-b"};

// Commas are put around both the list and the name so that only whole names match: "runFree" in
// the list becomes ",runFree," and does not refuse "run". Spaces are not trimmed, so "connect,
// halt" refuses connect but not halt.
bool refuses(const std::string& operation)
{
    const std::string list = "," + gSettings.refused + ",";
    return list.find("," + operation + ",") != std::string::npos;
}

// Its callers are all in setStaticParameter, which WITHOUT_SET_STATIC_PARAMETER removes; the
// attribute keeps that build free of an unused-function warning.
[[maybe_unused]] int parseInt(const std::string& text)
{
    try
    {
        return std::stoi(text);
    }
    catch (...)
    {
        // Text without a leading number, or a number too large for int, counts as 0. Trailing text
        // is ignored by stoi, so "12abc" gives 12.
        return 0;
    }
}

class MapEmuAdapter : public EmuAdapter
{
public:
    explicit MapEmuAdapter(std::string channel) : mChannel(std::move(channel)) {}
    // Counted apart from "destroy", so a test can tell the request from the actual deletion.
    ~MapEmuAdapter() override { ++gCounts["~MapEmuAdapter"]; }

    bool run() override { return move("run", StateRunning); }
    bool runFree() override { return move("runFree", StateFreeRunning); }
    bool halt() override { return move("halt", StateHalted); }
    bool reset() override { return move("reset", StateHalted); }
    bool step() override { return move("step", StateHalted); }

    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override
    {
        if (!act("readMemory"))
            return false;
        for (unsigned int i = 0; i < count; ++i)
        {
            // Looked up with find so that reading an address never written yields 0 without adding
            // an entry. Each address holds one 16-bit value, so consecutive buffer elements are
            // one address apart.
            const auto found = mMemory.find(address + i);
            buffer[i] = found == mMemory.end() ? 0 : found->second;
        }
        return true;
    }
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override
    {
        if (!act("writeMemory"))
            return false;
        for (unsigned int i = 0; i < count; ++i)
            mMemory[address + i] = buffer[i];
        return true;
    }
    bool readRegister(unsigned int number, unsigned int* value) override
    {
        if (!act("readRegister"))
            return false;
        *value = mRegisters[number];
        return true;
    }
    bool writeRegister(unsigned int number, unsigned int value) override
    {
        if (!act("writeRegister"))
            return false;
        mRegisters[number] = value;
        return true;
    }

    bool setBreakpoint(unsigned int address, BreakpointType type) override
    {
        if (!act("setBreakpoint"))
            return false;
        if (type == SoftwareBreakpoint)
            return mSoftware.insert(address), true;
        // An address already held is accepted again even when the units are used up. With one unit
        // and 0x100 set, 0x100 succeeds once more while 0x200 fails.
        if (int(mHardware.size()) >= gSettings.hwBreakpoints && !mHardware.count(address))
            return fail("no free hardware breakpoint unit");
        mHardware.insert(address);
        return true;
    }
    bool clearBreakpoint(unsigned int address, BreakpointType type) override
    {
        if (!act("clearBreakpoint"))
            return false;
        auto& set = type == SoftwareBreakpoint ? mSoftware : mHardware;
        return set.erase(address) ? true : fail("no breakpoint there");
    }
    int getNumHardwareBreakpoints() override { return count("getNumHardwareBreakpoints"), gSettings.hwBreakpoints; }
    int getOverflowBreakpoints() override { return count("getOverflowBreakpoints"), 0; }
    int getWatchpointCost(WatchpointType_t kind) override
    {
        count("getWatchpointCost");
        return kind >= 0 && kind < 3 ? gSettings.costs[kind] : 0;
    }
    bool setWatchpoint(unsigned int address, unsigned int, WatchpointType_t kind) override
    {
        if (!act("setWatchpoint"))
            return false;
        // This goes through the public method, so a setWatchpoint that is not refused also raises
        // the "getWatchpointCost" count by one.
        if (getWatchpointCost(kind) <= 0)
            return fail("watchpoint kind not supported");
        // Only the address is kept. Two kinds at the same address share one entry, and a single
        // clearWatchpoint removes it.
        mWatchpoints.insert(address);
        return true;
    }
    bool clearWatchpoint(unsigned int address, unsigned int, WatchpointType_t) override
    {
        if (!act("clearWatchpoint"))
            return false;
        return mWatchpoints.erase(address) ? true : fail("no watchpoint there");
    }
    bool getWatchpointHit(WatchpointType_t& kind, unsigned int& address, unsigned int& pc, bool& pcValid) override
    {
        count("getWatchpointHit");
        if (mWatchpoints.empty())
            return false;
        // The hit is made up from the stored set, without regard to the run state: the lowest
        // address is reported, always as a read at a fixed pc. With watchpoints at 0x20 and 0x10
        // it names 0x10.
        kind = ReadWatch;
        address = *mWatchpoints.begin();
        pc = 0x1234;
        pcValid = true;
        return true;
    }
    int getWatchpointComparators(bool& shared) override
    {
        count("getWatchpointComparators");
        shared = true;
        return gSettings.watchComparators;
    }
    bool getInfo(std::string key, std::string& value) override
    {
        count("getInfo");
        if (key == "channel")
            return value = mChannel, true;
        return false;
    }
    bool setParameter(std::string key, std::string value, std::string& reply) override
    {
        count("setParameter");
        if (key == "plugin-param")
            return mParameters[key] = value, reply = "taken", true;
        if (key == "report-state")
            return reply = std::to_string(mState), true;
        // A failure that still fills the reply, unlike the unknown key below, which leaves the
        // reply untouched.
        if (key == "refused-with-reply")
            return reply = "the plug-in refuses " + value, false;
        return false;
    }
    int getState() override { return count("getState"), mState; }
    // The code and text of the last failure stay until the next one; a successful operation does
    // not clear them.
    int getErrorCode() override { return count("getErrorCode"), mErrorCode; }
    void getErrorDescription(int, std::string& text, int* detail) override
    {
        count("getErrorDescription");
        text = mErrorText;
        *detail = 0;
    }
    bool hasScript() override { return count("hasScript"), false; }
    bool connect(bool nonIntrusive) override { return move("connect", nonIntrusive ? StateRunning : StateHalted); }
    void disconnect() override
    {
        // Counted directly instead of through act, so the "refuse" setting has no effect on
        // disconnecting.
        count("disconnect");
        mState = StateDisconnected;
    }
    void destroy() override
    {
        count("destroy");
        // Relies on the object coming from new, as in createEmuAdapterInstance. The caller's
        // pointer is dangling afterwards.
        delete this;
    }

private:
    static void count(const char* operation) { ++gCounts[operation]; }
    // Returns false so that callers can record the reason and fail in one return statement.
    bool fail(const std::string& why)
    {
        mErrorCode = 7;
        mErrorText = why;
        return false;
    }
    bool act(const char* operation)
    {
        // Counting comes before the refusal check, so refused calls show up in the totals too.
        count(operation);
        return refuses(operation) ? fail(std::string("refused ") + operation) : true;
    }
    // The state changes only when the operation is not refused. The current state is not checked,
    // so run succeeds even while disconnected.
    bool move(const char* operation, int state)
    {
        if (!act(operation))
            return false;
        mState = state;
        return true;
    }

    std::string mChannel;
    std::map<unsigned int, unsigned short> mMemory;
    std::map<unsigned int, unsigned int> mRegisters;
    std::map<std::string, std::string> mParameters;
    std::set<unsigned int> mSoftware, mHardware, mWatchpoints;
    int mState = StateDisconnected;
    int mErrorCode = 0;
    std::string mErrorText;
};

} // namespace

// The caller owns the adapter and ends its life with destroy().
TVX_EXPORT EmuAdapter* createEmuAdapterInstance(std::string channel)
{
    ++gCounts["create"];
    return new MapEmuAdapter(std::move(channel));
}

#ifndef WITHOUT_SET_STATIC_PARAMETER
// "refuse" replaces the whole list instead of adding to it, and "defaults" ignores its value. An
// unknown name returns false but is still counted.
TVX_EXPORT bool setStaticParameter(std::string name, std::string value)
{
    ++gCounts["setStaticParameter"];
    if (name == "defaults")
        gSettings = Settings();
    else if (name == "hw-breakpoints")
        gSettings.hwBreakpoints = parseInt(value);
    else if (name == "cost-write")
        gSettings.costs[EmuPort::WriteWatch] = parseInt(value);
    else if (name == "cost-read")
        gSettings.costs[EmuPort::ReadWatch] = parseInt(value);
    else if (name == "cost-access")
        gSettings.costs[EmuPort::AccessWatch] = parseInt(value);
    else if (name == "watch-comparators")
        gSettings.watchComparators = parseInt(value);
    else if (name == "refuse")
        gSettings.refused = value;
    else
        return false;
    return true;
}
#endif

TVX_EXPORT bool getFirstChannelName(std::string& name)
{
    // Restarts the cursor that getNextChannelName advances. It is shared by the whole plug-in, so
    // two enumerations cannot be interleaved.
    gNextChannel = 0;
    name = kChannels[gNextChannel++];
    return true;
}

TVX_EXPORT bool getNextChannelName(std::string& name)
{
    // The limit must match the size of kChannels. At the end, name keeps its old content.
    if (gNextChannel >= 2)
        return false;
    name = kChannels[gNextChannel++];
    return true;
}

TVX_EXPORT void setLogger(LogSink sink)
{
    ++gCounts["setLogger"];
    installLogSink(std::move(sink));
    // Logged after the install so that the new sink can receive this line.
    Logging() << "test emulator plug-in has a log sink";
}

#ifndef WITHOUT_STATUS_CALLBACK
TVX_EXPORT bool registerStatusCallback(void (*callback)(const char*, int, void*), void* context)
{
    ++gCounts["registerStatusCallback"];
    // The callback runs once, before this function returns, and neither it nor the context is
    // stored. A null callback is accepted.
    if (callback)
        callback("status callback registered", 1, context);
    return true;
}
#endif

// Test access: how often an operation (or "create", "destroy", "setLogger", ...) ran.
TVX_EXPORT int testCount(const char* operation)
{
    // Uses find so that a query adds no entry; an operation that never ran gives 0.
    const auto found = gCounts.find(operation);
    return found == gCounts.end() ? 0 : found->second;
}
