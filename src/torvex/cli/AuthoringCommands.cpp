/*
 * Answers the dared command with a refusal: a fixed text naming the command and exit status 1 go
 * into the caller's state, and false tells the caller to report them.
 */
#include "torvex/cli/AuthoringCommands.h"

#include <boost/format.hpp>

namespace cli {

namespace {

template <typename State>
bool notAvailable(State& state, const char* command)
{
    state.message = commandNotAvailableText(command);
    state.exitStatus = 1;
    return false;
}

} // namespace

std::string commandNotAvailableText(const std::string& command)
{
    return (boost::format("The %1% command is not available in this build.") % command).str();
}

bool runDared(RazCommandState& state, Torvex&, const boost::program_options::variables_map&)
{
    return notAvailable(state, "dared");
}

} // namespace cli
