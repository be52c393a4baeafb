/*
 * Joins the fixed tool version and the build's date and time into one banner line.
 */
#include "torvex/host/ToolVersion.h"

#include "torvex/host/BuildStamp.h"

namespace host {

std::string versionBanner(const std::string& program, const std::string& byline)
{
    return "Torvex " + program + " v" + kToolVersion + byline + " (" + buildDateTime() + ").";
}

} // namespace host
