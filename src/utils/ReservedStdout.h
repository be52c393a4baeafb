#pragma once

#include <ostream>

// Standard output carries only what a program means to write there: other programs parse it (progress
// lines, ready records, result documents, protocol messages). Every program reserves it at start, before
// anything else can print; from then on a stray print of any library, plug-in or script lands on standard
// error, and the program writes its own lines to reportStream().

// Flushes both standard-output layers, keeps a duplicate of descriptor 1 (closed on exec, so children do
// not hold the reader's pipe open) and points descriptor 1 at standard error. Runs once; later calls do
// nothing. Without a duplicate (descriptor 1 closed or none left) nothing changes.
void redirectStdoutForReport();

// A stream on the kept descriptor after redirectStdoutForReport, otherwise std::cout. Lines that a reader
// waits for are flushed by the writer.
std::ostream& reportStream();

// The kept descriptor, or -1 before or without a reservation. It stays owned by the reservation: a program
// that writes through a C stream opens one with fdopen on a duplicate of it.
int reportDescriptor();
