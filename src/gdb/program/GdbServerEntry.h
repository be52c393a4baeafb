#pragma once

namespace gdbserver
{

// tvx-gdb-server: serves one target through one probe (or the simulator) to GDB on 127.0.0.1 and returns
// the exit status of kGdbServerExitMeanings.
int runGdbServer(int argc, char** argv);

} // namespace gdbserver
