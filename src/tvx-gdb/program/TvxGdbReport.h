#pragma once

#include "torvex/host/ToolVersion.h"
#include "torvex/host/GdbExitStatus.h"

#include <boost/json/value.hpp>

#include <string>

class GdbScript;

// What every tvx-gdb command reports: its exit status, its error text on standard error, and with --json
// one "tvx-gdb-result" document on the reserved standard output.
namespace tvxgdb
{

using enum gdbexit::ExitStatus;

inline constexpr const char* kVersion = host::kToolVersion;

// How a command ended: its status, the layer that failed ("client", or "server" for the status of a server
// that did not start) and the error text (empty on success).
struct Outcome
{
    int status = kSuccess;
    std::string layer = "client";
    std::string error;
};

// Points standard output at standard error and keeps the original for the document (once; later calls do
// nothing). Without a reservation no document is written.
void reserveStandardOutput();
bool standardOutputReserved();

// "Error: " and the message on standard error.
void writeErrorLine(const std::string& message);

// The document of `outcome`, with the script's traceback and result when a host is given.
void writeResultDocument(const Outcome& outcome, const GdbScript* host);
// The document with layer "client" and `value` as "result" unless it is null.
void writePayloadDocument(int status, const std::string& error, const boost::json::value& value);

// A usage error: its line, and a document when "--json" (or "--json=...") is among the arguments. 2.
int failUsage(int argc, char** argv, const std::string& message);
// The error line and, when standard output is reserved, the document; the status.
int failWith(const Outcome& outcome);

// True for an existing regular file; otherwise false with "The file '%1%' does not exist." or "'%1%' is not a
// file.".
bool checkSymbolFile(const std::string& path, std::string& error);

} // namespace tvxgdb
