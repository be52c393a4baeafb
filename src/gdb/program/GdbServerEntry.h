#pragma once

namespace gdbserver
{

// tvx-gdb-server: serves one target through one probe (or the simulator) to GDB on 127.0.0.1 and returns
// one of the exit statuses of gdbexit (src/torvex/host/GdbExitStatus.h).
int runGdbServer(int argc, char** argv);

} // namespace gdbserver
