/*
 * Chooses from the raw arguments which stream carries the tool's own lines; reserveToolOutput must
 * run before the first toolOutput call, which reads that choice.
 */
#include "torvex/cli/ToolOutput.h"

#include "utils/ReservedStdout.h"

#include <iostream>
#include <string_view>

namespace cli {

namespace {

bool explainOnly = false;

} // namespace

void reserveToolOutput(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::string_view(argv[i]).rfind("--explain-only", 0) == 0)
        {
            explainOnly = true;
            break;
        }
    }
    redirectStdoutForReport();
}

std::ostream& toolOutput()
{
    return explainOnly ? std::cerr : reportStream();
}

} // namespace cli
