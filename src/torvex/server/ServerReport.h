#pragma once

#include <ostream>
#include <string>

// The lines tvx-server shows come from the main thread, the event loop and the interrupt waiter: each is
// written whole, under one lock, so no two threads write the program's output at once.
namespace server {

void writeReportLine(std::ostream& out, const std::string& line);

} // namespace server
