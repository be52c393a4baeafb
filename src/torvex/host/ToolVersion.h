#pragma once

#include <string>

namespace host {

// The version of the programs themselves, shown in their help banners, version records and reports.
inline constexpr const char* kToolVersion = "2.5.1-1";

// "Torvex <program> v<version><byline> (<build date and time>).": the first line of the help of tvx-cli,
// tvx-server and tvx-agent.
std::string versionBanner(const std::string& program, const std::string& byline = "");

} // namespace host
