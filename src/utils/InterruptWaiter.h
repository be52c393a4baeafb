#pragma once

// Ctrl-C for programs with threads: SIGINT is blocked in the calling thread, and so in every thread made
// after it, and taken by a detached thread of its own that calls `onInterrupt` for each one. A handler
// would run on whichever thread the signal meets, where it may find a lock held; a waiter runs ordinary
// code. Call it before the program makes any other thread.
void startInterruptWaiter(void (*onInterrupt)());
