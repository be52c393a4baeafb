/*
 * Both functions walk the caller's rows in order, so the lookup returns the first row with a
 * matching status and the listing keeps the table's own order.
 */
#include "torvex/host/ExitStatusRows.h"

#include <boost/format.hpp>

namespace host {

const char* meaningOf(std::span<const ExitMeaning> rows, int status)
{
    for (const ExitMeaning& row : rows)
        if (row.status == status)
            return row.meaning;
    return nullptr;
}

void writeExitStatusRows(std::ostream& out, std::span<const ExitMeaning> rows, bool withSuccess)
{
    for (const ExitMeaning& row : rows)
        if (withSuccess || row.status != 0)
            out << boost::format("  %-3d %s\n") % row.status % row.meaning;
}

} // namespace host
