/*
 * Passes the command line to runGdbServer and returns its exit status.
 */
#include "gdb/program/GdbServerEntry.h"

int main(int argc, char** argv)
{
    return gdbserver::runGdbServer(argc, argv);
}
