#pragma once

#include "torvex/cli/RazCommandState.h"

#include <boost/program_options/variables_map.hpp>

#include <map>
#include <string>

class Torvex;

// F29x target names of the RAZ commands, the activation of a target configuration, and the calls of the
// F29x target functions (module targets_29H85x of the targets folder) through the engine. Every operation
// with a state answers false with state.message set; usage errors also set state.exitStatus to 2.
namespace cli {

// A name that begins with "29" in any case.
bool isF29xTarget(const std::string& name);

// The chip part: up to the first "-CPU", else the first "-HSM", else the last underscore (any case).
std::string targetChipName(const std::string& name);

// The core selection of a name: "hsm" (-1), "1+3" (0), "3" (3), "1" (1), or none (empty, 1).
bool parseCoreSelection(const std::string& name, std::string& coreText, int& coreNumber);

// Reads an F29x name: drops a trailing "-CP" from `name`, then gives the interface ("jtag" or "serial"),
// the core number, the bank mode (2 for cores 0 and 3, else 0) and the chip name, and asks the target
// functions whether the chip supports the core selection.
bool parseF29xTarget(RazCommandState& state, Torvex& engine, std::string& name, std::string& interfaceText,
    int& coreNumber, int& bankMode, std::string& chipName);

// Activates the configuration "target_interface" (the name split at its first underscore; a name without
// one is both parts).
bool selectTargetConfiguration(RazCommandState& state, Torvex& engine, const std::string& targetName);

bool checkTargetCoreSelection(RazCommandState& state, Torvex& engine, const std::string& chip, const std::string& coreText);
bool checkTargetProvisionable(RazCommandState& state, Torvex& engine, const std::string& chip, bool reportMode);
// Defines the chip chip + "-CP" with its seccfg and HSM domains.
bool defineCpChip(RazCommandState& state, Torvex& engine, int coreNumber, int bankMode, const std::string& chip);

// The target function's own error out of the engine's "Unable to call function (<name>). <error>"; a
// Lua chunk position ("[string \"…") keeps the whole text.
std::string stripCallFunctionPrefix(const std::string& functionName, const std::string& text);

// The debug-password option: 32 hexadecimal digits, for JTAG targets only; `password` is empty when the
// option is not given.
bool readDebugPassword(RazCommandState& state, const boost::program_options::variables_map& options,
    const std::string& interfaceText, std::string& password);

// An integer option from 1 to `maximum`, when given.
bool checkSoftwareRevisionOption(RazCommandState& state, const boost::program_options::variables_map& options,
    const std::string& optionName, int maximum);

// The engine call behind the target functions: the module function with its text arguments. False leaves
// the engine's result text in `errorText`.
bool callTargetFunction(Torvex& engine, const std::string& functionName,
    const std::map<std::string, std::string>& arguments, std::string& errorText);

} // namespace cli
