#pragma once

namespace tvxgdb
{

// tvx-gdb: runs one command (symbols, script or load) and returns its exit status.
int runTvxGdb(int argc, char** argv);

} // namespace tvxgdb
