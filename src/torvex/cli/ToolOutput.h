#pragma once

#include <ostream>

namespace cli {

// Reserves standard output at the start of every command (redirectStdoutForReport). With an argument that
// begins with "--explain-only", the authoring report is the only thing on the reserved output, and the
// tool's other lines go to standard error with everything else.
void reserveToolOutput(int argc, char** argv);

// Where the tool's own lines go: help, version, settings, progress lines and the final failure line.
std::ostream& toolOutput();

} // namespace cli
