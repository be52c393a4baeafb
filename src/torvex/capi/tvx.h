/* libtvx: programs a device through tvx-cli, run as a child process. Initialise once from tvx.config beside
 * the library, start a run, poll its state from any thread, close the session. Text results are copied into
 * the caller's buffer: at most size - 1 characters and a terminating NUL; a null pointer or a size below 1
 * receives nothing. */
#ifndef TVX_H
#define TVX_H

#ifdef __cplusplus
extern "C"
{
#endif

    /* Reads tvx.config beside the library and finds tvx-cli. 0, or 1 (tvxGetErrorDescription(1) tells why). */
    int tvxInitializeLibrary(void);

    /* Programs the RAZ package `file` through `port`; an empty passphrase means none and `reserved` is never
     * read. A non-zero `wait` returns once the run and its child have ended: 0 only when the run is done.
     * Without it 0 means the run has started. A run still going is ended first. */
    int tvxProgram(const char* file, const char* passphrase, void* reserved, const char* port, int wait);

    /* State (0 idle, 1 running, 2 done, 3 failed), progress (0 to 1) and status text; returns the error code. */
    int tvxGetStatus(int* state, double* progress, char* text, int textSize);

    /* As tvxGetStatus, with busy 1 while the state is idle or running and 0 once it is done or failed. */
    int tvxGetProgressInfo(int* busy, double* progress, char* text, int textSize);

    /* The text of an error code: 0 none, 1 the last error, 2 unknown. Returns 0. */
    int tvxGetErrorDescription(int code, char* text, int textSize);

    /* Ends a run still going, killing its tvx-cli, and waits for it. Returns 0. */
    int tvxCloseProgrammingSession(void);

#ifdef __cplusplus
}
#endif

#endif
