#pragma once

#include <ostream>

namespace cli {

// Keeps the process's standard output for reports: flushes both standard-output layers, keeps a duplicate
// of descriptor 1 as the report stream and points descriptor 1 at standard error, so that everything else
// printed to standard output lands on standard error. Runs once; later calls do nothing.
void redirectStdoutForReport();

// The kept stream after redirectStdoutForReport, otherwise std::cout.
std::ostream& reportStream();

} // namespace cli
