#pragma once

#include <boost/program_options/variables_map.hpp>

// The three commands of tvx-gdb, each given its parsed options; each returns the exit status.
namespace tvxgdb
{

// Lists the symbols of an ELF file, or reports one by name; no server is involved.
int runSymbols(const boost::program_options::variables_map& options);
// Runs a Lua script against the target behind a GDB server.
int runScript(const boost::program_options::variables_map& options);
// Programs an image file through a GDB server and starts the target.
int runLoad(const boost::program_options::variables_map& options);

} // namespace tvxgdb
