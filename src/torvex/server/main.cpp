/*
 * Passes the command line to runServer and returns its result as the exit status.
 */
#include "torvex/server/ServerEntry.h"

int main(int argc, char** argv)
{
    return server::runServer(argc, argv);
}
