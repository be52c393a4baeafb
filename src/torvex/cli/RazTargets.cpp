/*
 * Turns F29x target names into the chip, interface, core and bank mode that the commands work
 * with, and calls the engine's target functions with them. parseF29xTarget chains the steps: it
 * works on the text of the name first and asks the engine about the core selection last. Names and
 * option values that do not fit are usage errors, while a failed target function leaves the exit
 * status as it was.
 */
#include "torvex/cli/RazTargets.h"

#include "torvex/impl/Torvex.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <cctype>

namespace cli {

namespace po = boost::program_options;

namespace {

const std::string kTargetModule = "targets_29H85x.";
const std::string kUnsupportedTarget = "Unsupported target.";

std::string upper(const std::string& text)
{
    return boost::algorithm::to_upper_copy(text);
}

// The search is case-sensitive, so `part` must be given in upper case as well.
bool contains(const std::string& upperName, const char* part)
{
    return upperName.find(part) != std::string::npos;
}

// The target function's failure as the caller reports it: its own text, status unchanged.
bool callForCheck(RazCommandState& state, Torvex& engine, const std::string& function,
    const std::map<std::string, std::string>& arguments)
{
    std::string errorText;
    if (callTargetFunction(engine, function, arguments, errorText))
        return true;
    return razFail(state, stripCallFunctionPrefix(function, errorText));
}

} // namespace

bool callTargetFunction(Torvex& engine, const std::string& functionName,
    const std::map<std::string, std::string>& arguments, std::string& errorText)
{
    const int32_t result = engine.defineTargets(functionName, arguments);
    // On success `errorText` is not touched and keeps whatever it held before.
    if (result == 0)
        return true;
    errorText = engine.getResultText(result);
    return false;
}

bool isF29xTarget(const std::string& name)
{
    return boost::algorithm::starts_with(name, "29");
}

std::string targetChipName(const std::string& name)
{
    // The marks are looked up in the upper-cased copy and the cut is made in the original, which
    // keeps the caller's spelling. Both "29x-cpu1_JTAG" and "29x_JTAG" give "29x"; a name with
    // none of the marks comes back whole.
    const std::string upperName = upper(name);
    std::size_t end = upperName.find("-CPU");
    if (end == std::string::npos)
        end = upperName.find("-HSM");
    if (end == std::string::npos)
        end = upperName.rfind('_');
    return end == std::string::npos ? name : name.substr(0, end);
}

bool parseCoreSelection(const std::string& name, std::string& coreText, int& coreNumber)
{
    const std::string upperName = upper(name);
    if (contains(upperName, "-HSM"))
    {
        coreText = "hsm";
        coreNumber = -1;
        // A name with both "-HSM" and "CPU" is contradictory and answers false, although the
        // outputs are already filled in.
        return !contains(upperName, "CPU");
    }
    const bool cpu1 = contains(upperName, "CPU1");
    const bool cpu3 = contains(upperName, "CPU3");
    // CPU3 is decided before CPU1 because a name can hold both: "29X-CPU1-CPU3_JTAG" gives "1+3"
    // and 0, "29X-CPU3_JTAG" gives "3" and 3.
    if (cpu3)
    {
        coreText = cpu1 ? "1+3" : "3";
        coreNumber = cpu1 ? 0 : 3;
        return true;
    }
    coreNumber = 1;
    if (cpu1)
    {
        coreText = "1";
        return true;
    }
    // A CPU that is neither 1 nor 3, such as "CPU2", is refused here. A name without "CPU" passes
    // below with an empty core text and core number 1.
    if (contains(upperName, "CPU"))
    {
        coreText = "1";
        return false;
    }
    coreText.clear();
    return true;
}

bool parseF29xTarget(RazCommandState& state, Torvex& engine, std::string& name, std::string& interfaceText,
    int& coreNumber, int& bankMode, std::string& chipName)
{
    if (!isF29xTarget(name))
        return razUsageError(state, kUnsupportedTarget);
    // The ending has to go before the interface test, which looks for "JTAG" at the end of the
    // name: "29X_JTAG-CP" becomes "29X_JTAG". The caller's `name` is shortened with it.
    if (boost::algorithm::iends_with(name, "-CP"))
        name.erase(name.size() - 3);
    chipName = targetChipName(name);

    const std::string upperName = upper(name);
    // "JTAG" must end the name, while "UART" may stand anywhere in it.
    if (boost::algorithm::ends_with(upperName, "JTAG"))
        interfaceText = "jtag";
    else if (contains(upperName, "UART"))
        interfaceText = "serial";
    else
        return razUsageError(state, kUnsupportedTarget);

    std::string coreText;
    if (!parseCoreSelection(name, coreText, coreNumber))
        return razUsageError(state, kUnsupportedTarget);
    // "29X-CPU3_UART" has core 3 and so bank mode 2; CPU1 alone (1) and HSM (-1) give 0.
    bankMode = coreNumber == 0 || coreNumber == 3 ? 2 : 0;
    return checkTargetCoreSelection(state, engine, chipName, coreText);
}

bool selectTargetConfiguration(RazCommandState& state, Torvex& engine, const std::string& targetName)
{
    // Later underscores stay in the second part: "29X_A_JTAG" splits into "29X" and "A_JTAG".
    const std::size_t underscore = targetName.find('_');
    const std::string target = underscore == std::string::npos ? targetName : targetName.substr(0, underscore);
    const std::string interfacePart = underscore == std::string::npos ? targetName : targetName.substr(underscore + 1);
    if (engine.setComInterface(target, interfacePart) != 0)
        return razUsageError(state, "Unknown target.");
    return true;
}

bool checkTargetCoreSelection(RazCommandState& state, Torvex& engine, const std::string& chip, const std::string& coreText)
{
    return callForCheck(state, engine, kTargetModule + "checkCoreSelection", {{"chip", chip}, {"cpu", coreText}});
}

bool checkTargetProvisionable(RazCommandState& state, Torvex& engine, const std::string& chip, bool reportMode)
{
    std::map<std::string, std::string> arguments{{"chip", chip}};
    // Outside report mode the key is left out of the call altogether, not sent as "false".
    if (reportMode)
        arguments["explain_only"] = "true";
    return callForCheck(state, engine, kTargetModule + "checkProvisionable", arguments);
}

bool defineCpChip(RazCommandState& state, Torvex& engine, int coreNumber, int bankMode, const std::string& chip)
{
    std::map<std::string, std::string> arguments{{"chip", chip}, {"bankmode", std::to_string(bankMode)}};
    // Core number 0, which stands for CPU1 together with CPU3, matches neither branch, so the call
    // then carries no cpu argument.
    if (coreNumber == -1)
        arguments["cpu"] = "hsm";
    else if (coreNumber == 1 || coreNumber == 3)
        arguments["cpu"] = std::to_string(coreNumber);
    std::string errorText;
    if (callTargetFunction(engine, kTargetModule + "defineCpChipFromCli", arguments, errorText))
        return true;
    // The engine's text is kept whole here, prefix included, unlike in the two checks above.
    return razFail(state, (boost::format("Unable to define the target chip: %1%") % errorText).str());
}

std::string stripCallFunctionPrefix(const std::string& functionName, const std::string& text)
{
    // The prefix must match the function name exactly: for "m.f", "Unable to call function (m.f).
    // Bad chip" becomes "Bad chip", and text with another beginning is returned as it is.
    const std::string prefix = "Unable to call function (" + functionName + "). ";
    if (!boost::algorithm::starts_with(text, prefix))
        return text;
    const std::string rest = text.substr(prefix.size());
    if (boost::algorithm::starts_with(rest, "[string \""))
        return text;
    return rest;
}

bool readDebugPassword(RazCommandState& state, const po::variables_map& options, const std::string& interfaceText,
    std::string& password)
{
    // Cleared before the tests, so an absent or refused option does not leave an earlier password
    // with the caller.
    password.clear();
    const auto found = options.find("debug-password");
    if (found == options.end() || found->second.empty())
        return true;
    if (interfaceText != "jtag")
        return razUsageError(state, "--debug-password applies to F29x JTAG targets only.");
    const std::string& value = found->second.as<std::string>();
    // Once false the flag stays false, so one wrong character or a length other than 32 refuses
    // the value. The cast is needed because isxdigit is undefined for negative char values.
    bool hexDigits = value.size() == 32;
    for (const char c : value)
        hexDigits = hexDigits && std::isxdigit(static_cast<unsigned char>(c));
    if (!hexDigits)
        return razUsageError(state,
            "--debug-password must be 32 hex digits, as the security configuration profile spells it.");
    password = value;
    return true;
}

bool checkSoftwareRevisionOption(RazCommandState& state, const po::variables_map& options,
    const std::string& optionName, int maximum)
{
    const auto found = options.find(optionName);
    if (found == options.end() || found->second.empty())
        return true;
    const int32_t value = found->second.as<int32_t>();
    // Both ends are allowed: with a maximum of 5, the values 1 and 5 pass while 0 and 6 are
    // refused.
    if (value < 1 || value > maximum)
        return razUsageError(state,
            (boost::format("--%1% takes a software revision from %2% to %3%.") % optionName % 1 % maximum).str());
    return true;
}

} // namespace cli
