/*
 * Hands the arguments to the command-line runner, whose result becomes the exit status.
 */
#include "torvex/cli/CliEntry.h"

int main(int argc, char** argv)
{
    return cli::runCommandLine(argc, argv);
}
