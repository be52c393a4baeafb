#pragma once

// The version of tvx-cli itself, shown in the help banner and named in the authoring commands' reports.
namespace cli {
inline constexpr const char* kCliVersion = "2.5.1-1";
}
