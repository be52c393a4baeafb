/* A host application in C, linked against libtvx like any other: it proves the C interface compiles and links
 * as C. Modes:
 *   run <package> <port>             programs without waiting, polls until the run ends, prints what it saw
 *   wait <package> <port>            programs and waits
 *   exit-running <package> <port> <file>
 *                                    starts a run, prints "running" once it runs, then returns from main
 *                                    while it runs as soon as <file> exists */
#define _POSIX_C_SOURCE 200809L

#include "torvex/capi/tvx.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void pause_briefly(void)
{
    struct timespec interval = {0, 5000000};
    nanosleep(&interval, NULL);
}

static void print_status(void)
{
    int state = -1;
    double progress = -1;
    char text[128];
    char error[256];
    const int code = tvxGetStatus(&state, &progress, text, (int)sizeof(text));
    tvxGetErrorDescription(code, error, (int)sizeof(error));
    printf("state %d progress %g text %s code %d error %s\n", state, progress, text, code, error);
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const char* mode = argv[1];
    if (tvxInitializeLibrary() != 0)
    {
        print_status();
        return 1;
    }
    if (strcmp(mode, "wait") == 0)
    {
        printf("program %d\n", tvxProgram(argv[2], "", NULL, argv[3], 1));
        print_status();
        return tvxCloseProgrammingSession();
    }
    if (tvxProgram(argv[2], "", NULL, argv[3], 0) != 0)
    {
        print_status();
        return 1;
    }
    /* Two minutes at most. */
    const time_t end = time(NULL) + 120;
    int busy = 1;
    int state = 0;
    double progress = 0;
    char text[128];
    if (strcmp(mode, "exit-running") == 0 && argc > 4)
    {
        while (state != 1 && time(NULL) < end)
        {
            tvxGetStatus(&state, &progress, text, (int)sizeof(text));
            pause_briefly();
        }
        printf("running\n");
        fflush(stdout);
        while (access(argv[4], F_OK) != 0 && time(NULL) < end)
            pause_briefly();
        return 0;
    }
    while (busy && time(NULL) < end)
    {
        tvxGetProgressInfo(&busy, &progress, text, (int)sizeof(text));
        pause_briefly();
    }
    print_status();
    return tvxCloseProgrammingSession();
}
