/*
 * Hands the command line to runTvxGdb and returns its result as the process's exit status.
 */
#include "tvx-gdb/program/TvxGdbEntry.h"

int main(int argc, char** argv)
{
    return tvxgdb::runTvxGdb(argc, argv);
}
