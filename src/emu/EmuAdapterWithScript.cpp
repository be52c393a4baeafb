/*
 * Wraps a plug-in adapter and lets a script take part in its work. Run, halt, reset and connect
 * calls go to the adapter with script hooks before or after them, while breakpoints, watchpoints,
 * information and parameters are divided between the two by what each can do. A failed hook is
 * kept as an own error that hides the adapter's error until a later operation calls clearOwnError.
 * The script is optional, but the adapter is not: the constructor replaces a null one.
 */
#include "emu/EmuAdapterWithScript.h"

#include "emu/EmuScript.h"
#include "emu/NullEmuAdapter.h"

#include <boost/algorithm/string/trim.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// A decimal integer: an optional sign, then digits, nothing else, within 32 bits.
bool parseDecimal(const std::string& text, int& value)
{
    size_t position = 0;
    if (position < text.size() && (text[position] == '+' || text[position] == '-'))
        ++position;
    if (position == text.size())
        return false;
    // strtoll would skip leading blanks and stop quietly at trailing text, so the digits are
    // checked first.
    for (size_t i = position; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = int(parsed);
    return true;
}

// The standard unsigned base-16 conversion (leading blanks and "0x" accepted); the low 32 bits are kept.
bool parseHex(const std::string& text, unsigned int& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Conversion stops at the first character that is not a hexadecimal digit: "12zz" gives 0x12.
    // With the cut to 32 bits below, "100000004" gives 4.
    const unsigned long long parsed = std::strtoull(begin, &end, 16);
    if (end == begin || errno == ERANGE)
        return false;
    value = static_cast<unsigned int>(parsed);
    return true;
}

// Returns at least one part, since an empty text gives one empty part; getWatchpointCost relies on
// this when it reads parts[0].
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t found = text.find(separator, start);
        parts.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
        if (found == std::string::npos)
            return parts;
        start = found + 1;
    }
}

} // namespace

EmuAdapterWithScript::EmuAdapterWithScript(boost::shared_ptr<EmuAdapter> adapter, boost::shared_ptr<EmuScript> script)
    : adapter(adapter ? std::move(adapter) : boost::shared_ptr<EmuAdapter>(new NullEmuAdapter())),
      script(std::move(script))
{
}

// The hook runs before this object disconnects the adapter. Its result is dropped because a
// destructor has no caller to tell.
EmuAdapterWithScript::~EmuAdapterWithScript()
{
    if (script)
        script->attemptCall("onDisconnect");
    adapter->disconnect();
}

void EmuAdapterWithScript::clearOwnError()
{
    errorCode = 0;
    errorDetail = 0;
    errorText.clear();
}

void EmuAdapterWithScript::recordHookFailure()
{
    errorCode = 1;
    errorDetail = 0;
    errorText = script->getLastError();
}

bool EmuAdapterWithScript::runHook(const char* hook)
{
    if (!script || script->attemptCall(hook))
        return true;
    recordHookFailure();
    return false;
}

// One kind with a positive cost is enough, and it keeps the script out of both watchpoints and
// overflow breakpoints.
bool EmuAdapterWithScript::pluginHasNativeWatchpoints()
{
    return adapter->getWatchpointCost(WriteWatch) > 0 || adapter->getWatchpointCost(ReadWatch) > 0 ||
           adapter->getWatchpointCost(AccessWatch) > 0;
}

// An answer that is not a plain decimal number counts as none: with fallback -1, "6" gives 6 and
// "six" gives -1.
int EmuAdapterWithScript::scriptNumber(const std::string& key, int fallback)
{
    std::string answer;
    int value = 0;
    if (!script || !script->attemptCallForString("getInfo", key, answer) || answer.empty() ||
        !parseDecimal(answer, value))
        return fallback;
    return value;
}

int EmuAdapterWithScript::numScriptHwBreakpoints()
{
    return scriptNumber("num-hw-breakpoints", -1);
}

// The first failure ends the chain, so a failing onPreRun keeps the adapter from running the
// target. A failing onRun also gives false, but by then the adapter's run has succeeded.
bool EmuAdapterWithScript::run()
{
    clearOwnError();
    if (!runHook("onPreRun") || !adapter->run())
        return false;
    return runHook("onRun");
}

bool EmuAdapterWithScript::runFree()
{
    clearOwnError();
    if (!runHook("onPreRun") || !adapter->runFree())
        return false;
    return runHook("onRunFree");
}

bool EmuAdapterWithScript::halt()
{
    clearOwnError();
    if (!adapter->halt())
        return false;
    return runHook("onHalt");
}

bool EmuAdapterWithScript::reset()
{
    clearOwnError();
    if (!runHook("onPreReset") || !adapter->reset())
        return false;
    return runHook("onReset");
}

bool EmuAdapterWithScript::step()
{
    clearOwnError();
    if (!runHook("onPreRun"))
        return false;
    return adapter->step();
}

// The script has no hook in memory and register access, but the own error is still cleared, or
// getErrorCode would go on reporting an old hook failure.
bool EmuAdapterWithScript::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    clearOwnError();
    return adapter->readMemory(address, buffer, count);
}

bool EmuAdapterWithScript::writeMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    clearOwnError();
    return adapter->writeMemory(address, buffer, count);
}

bool EmuAdapterWithScript::readRegister(unsigned int number, unsigned int* value)
{
    clearOwnError();
    return adapter->readRegister(number, value);
}

bool EmuAdapterWithScript::writeRegister(unsigned int number, unsigned int value)
{
    clearOwnError();
    return adapter->writeRegister(number, value);
}

// Hardware breakpoints are offered in turn. If the plug-in has none, the script goes first, and
// the plug-in is tried only when the script lacks the function. Otherwise the plug-in goes first
// and the script may take what it refuses: if the plug-in accepts 4 and the script reports 2, a
// fifth address goes to the script and into overflowBreakpoints.
bool EmuAdapterWithScript::setBreakpoint(unsigned int address, BreakpointType type)
{
    clearOwnError();
    if (type != HardwareBreakpoint)
        return adapter->setBreakpoint(address, type);

    bool exists = false;
    // A plug-in without hardware breakpoints of its own leaves them all to the script.
    if (script && adapter->getNumHardwareBreakpoints() == 0)
    {
        if (script->attemptCallWithNumber("setHwBreakpoint", address, exists))
            return true;
        if (exists)
        {
            recordHookFailure();
            return false;
        }
    }
    // Tested before the plug-in is asked, since a comparator freed meanwhile could let it accept
    // an address the script already holds.
    if (overflowBreakpoints.count(address))
        return true;
    if (adapter->setBreakpoint(address, HardwareBreakpoint))
        return true;
    // Comparators that serve watchpoints natively are the plug-in's to manage: its refusal stands.
    if (pluginHasNativeWatchpoints() || numScriptHwBreakpoints() <= 0)
        return false;
    // The positive count above came from the script, so it cannot be null here.
    if (script->attemptCallWithNumber("setHwBreakpoint", address, exists))
    {
        overflowBreakpoints.insert(address);
        return true;
    }
    if (exists)
        recordHookFailure();
    return false;
}

bool EmuAdapterWithScript::clearBreakpoint(unsigned int address, BreakpointType type)
{
    clearOwnError();
    if (type != HardwareBreakpoint)
        return adapter->clearBreakpoint(address, type);

    bool exists = false;
    if (script && adapter->getNumHardwareBreakpoints() == 0)
    {
        if (script->attemptCallWithNumber("clearHwBreakpoint", address, exists))
            return true;
        if (exists)
        {
            recordHookFailure();
            return false;
        }
    }
    // erase both tests and forgets, so the address leaves the set even when the script then fails
    // to clear it.
    if (overflowBreakpoints.erase(address))
    {
        if (script->attemptCallWithNumber("clearHwBreakpoint", address, exists))
            return true;
        recordHookFailure();
        return false;
    }
    return adapter->clearBreakpoint(address, HardwareBreakpoint);
}

// The script's number counts only when the plug-in has none, and it is not added: 4 and 2 give 4,
// 0 and 6 give 6, 0 and no answer give 0.
int EmuAdapterWithScript::getNumHardwareBreakpoints()
{
    const int own = adapter->getNumHardwareBreakpoints();
    if (own != 0)
        return own;
    const int scripted = numScriptHwBreakpoints();
    return scripted < 0 ? 0 : scripted;
}

// Uses the conditions under which setBreakpoint hands refused addresses to the script; otherwise
// the plug-in's own count applies.
int EmuAdapterWithScript::getOverflowBreakpoints()
{
    if (adapter->getNumHardwareBreakpoints() != 0 && !pluginHasNativeWatchpoints() && numScriptHwBreakpoints() > 0)
        return int(overflowBreakpoints.size());
    return adapter->getOverflowBreakpoints();
}

int EmuAdapterWithScript::getWatchpointCost(WatchpointType_t kind)
{
    if (!script || pluginHasNativeWatchpoints())
        return adapter->getWatchpointCost(kind);
    std::string answer;
    if (!script->attemptCallForString("getInfo", "watchpoints", answer) || answer.empty())
        return adapter->getWatchpointCost(kind);

    const std::string kindText = watchpointTypeText(kind);
    // The list decides alone: with "write,access:2" the kind written as "write" costs 1, "access"
    // costs 2, and a kind that is not listed or has an unreadable number costs 0.
    for (const auto& entry : split(answer, ','))
    {
        const auto parts = split(entry, ':');
        if (boost::algorithm::trim_copy(parts[0]) != kindText)
            continue;
        if (parts.size() == 1)
            return 1;
        int cost = 0;
        return parseDecimal(boost::algorithm::trim_copy(parts[1]), cost) ? cost : 0;
    }
    return 0;
}

// 'exists' separates two ways of failing: a script function that is there and fails settles the
// matter with its error, while a missing one passes the request on to the plug-in.
bool EmuAdapterWithScript::placeWatchpoint(bool set, unsigned int address, unsigned int length, WatchpointType_t kind)
{
    clearOwnError();
    if (!script || pluginHasNativeWatchpoints())
        return set ? adapter->setWatchpoint(address, length, kind) : adapter->clearWatchpoint(address, length, kind);
    bool exists = false;
    if (script->attemptCallWithNumbers(
            set ? "setWatchpoint" : "clearWatchpoint", {address, length, static_cast<unsigned int>(kind)}, exists))
        return true;
    if (exists)
    {
        recordHookFailure();
        return false;
    }
    return set ? adapter->setWatchpoint(address, length, kind) : adapter->clearWatchpoint(address, length, kind);
}

bool EmuAdapterWithScript::setWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind)
{
    return placeWatchpoint(true, address, length, kind);
}

bool EmuAdapterWithScript::clearWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind)
{
    return placeWatchpoint(false, address, length, kind);
}

// The script answers with kind, address and an optional pc: "write,20000010,8000124" gives
// WriteWatch, 0x20000010 and a valid pc of 0x8000124, while two fields give pcValid false. The
// kind is not trimmed, so " write" is refused.
bool EmuAdapterWithScript::getWatchpointHit(
    WatchpointType_t& kind, unsigned int& address, unsigned int& pc, bool& pcValid)
{
    if (!script || pluginHasNativeWatchpoints())
        return adapter->getWatchpointHit(kind, address, pc, pcValid);
    std::string answer;
    if (!script->attemptCallForString("getInfo", "watch-hit", answer) || answer.empty())
        return false;

    const auto fields = split(answer, ',');
    if (fields.size() != 2 && fields.size() != 3)
        return false;
    // Held back until everything has parsed, so 'kind' changes only on success; 'address' and the
    // pc values may change before a failure.
    WatchpointType_t hitKind;
    if (fields[0] == "read")
        hitKind = ReadWatch;
    else if (fields[0] == "access")
        hitKind = AccessWatch;
    else if (fields[0] == "write")
        hitKind = WriteWatch;
    else
        return false;

    if (!parseHex(fields[1], address))
        return false;
    pc = 0;
    pcValid = fields.size() == 3;
    if (pcValid && !parseHex(fields[2], pc))
        return false;
    kind = hitKind;
    return true;
}

int EmuAdapterWithScript::getWatchpointComparators(bool& shared)
{
    if (!script || pluginHasNativeWatchpoints())
        return adapter->getWatchpointComparators(shared);
    // With no breakpoints in the plug-in, the script is the first choice for both breakpoints and
    // watchpoints, hence one shared pool.
    shared = adapter->getNumHardwareBreakpoints() == 0;
    return scriptNumber("num-watch-comparators", 0);
}

bool EmuAdapterWithScript::getInfo(std::string key, std::string& value)
{
    if (adapter->getInfo(key, value))
        return true;
    if (!script)
        return false;
    return script->attemptCallForString("getInfo", std::move(key), value);
}

bool EmuAdapterWithScript::setParameter(std::string key, std::string value, std::string& reply)
{
    reply.clear();
    if (adapter->setParameter(key, value, reply))
        return true;
    // A refusal with a reply is final, while a silent one sends the key on to the script. This
    // depends on 'reply' being emptied first.
    if (!script || !reply.empty())
        return false;
    if (script->setParameter(std::move(key), std::move(value)))
        return true;
    reply = script->getLastError();
    return false;
}

int EmuAdapterWithScript::getState()
{
    return adapter->getState();
}

int EmuAdapterWithScript::getErrorCode()
{
    return errorCode != 0 ? errorCode : adapter->getErrorCode();
}

void EmuAdapterWithScript::getErrorDescription(int code, std::string& text, int* detail)
{
    // While an own error is held, 'code' is ignored and the stored text is given, matching
    // getErrorCode.
    if (errorCode == 0)
    {
        adapter->getErrorDescription(code, text, detail);
        return;
    }
    text = errorText;
    if (detail)
        *detail = errorDetail;
}

bool EmuAdapterWithScript::hasScript()
{
    return bool(script);
}

// A failing onConnect gives false without undoing the adapter's connection; that is left to
// disconnect() or the destructor.
bool EmuAdapterWithScript::connect(bool nonIntrusive)
{
    clearOwnError();
    if (!adapter->connect(nonIntrusive))
        return false;
    return runHook("onConnect");
}

void EmuAdapterWithScript::disconnect()
{
    if (script)
        script->attemptCall("onDisconnect");
    adapter->disconnect();
}

// Frees the object itself, so it must not be called on one held by the shared pointer from
// EmuAdapterFactory::getInstance, which would delete it again.
void EmuAdapterWithScript::destroy()
{
    delete this;
}
