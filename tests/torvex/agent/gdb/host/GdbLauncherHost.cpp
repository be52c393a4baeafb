// Stands in for a program that keeps a GDB server through the launcher (tvx-agent's session, tvx-gdb's
// --server-cmd), so that a test can SIGKILL the starter: it starts the server command, writes "ready <port>"
// or "failed <reason>" on standard output, and then waits to be killed.
// Arguments: the tools directory, the ready timeout in milliseconds, the server command.
#include "tvx-gdb/launcher/GdbServerLauncher.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s <tools directory> <ready timeout ms> <server command>\n", argv[0]);
        return 2;
    }
    GdbServerLauncher launcher;
    if (!launcher.start(argv[3], argv[1], std::atoi(argv[2]), 3000, {}))
    {
        std::printf("failed %s\n", launcher.getErrorString().c_str());
        return 1;
    }
    std::printf("ready %d\n", launcher.getReportedPort());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
