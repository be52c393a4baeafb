#pragma once

#include <ostream>
#include <span>

// A program's table of exit statuses, as its help lists them and as the programs that start it explain them.
namespace host {

struct ExitMeaning
{
    int status;
    const char* meaning;
};

// The meaning of `status` in `rows`; null when no row has it.
const char* meaningOf(std::span<const ExitMeaning> rows, int status);

// One "  <status> <meaning>" line per row, the status left-aligned in three columns; without `withSuccess`
// the row of status 0 is left out.
void writeExitStatusRows(std::ostream& out, std::span<const ExitMeaning> rows, bool withSuccess = true);

} // namespace host
