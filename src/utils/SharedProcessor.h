#pragma once

#include <sched.h>

// A thread starts on the processors of the thread that starts it. Threads started inside a
// SharedProcessorScope run on one processor only: the threads of one link, which hand every frame to each
// other, then never wake another processor to do it (a wake-up across processors costs several times one on
// the same processor, in the kernel of both).

// The processor the calling thread runs on now; -1 when the system does not tell.
int currentProcessor();

// Puts the calling thread on `processor` alone for the scope's life, so that the threads it starts
// meanwhile stay there, and gives it back its own processors at the end. A processor below 0 changes
// nothing, and neither does a system that refuses.
class SharedProcessorScope
{
public:
    explicit SharedProcessorScope(int processor);
    SharedProcessorScope(const SharedProcessorScope&) = delete;
    SharedProcessorScope& operator=(const SharedProcessorScope&) = delete;
    ~SharedProcessorScope();

private:
    cpu_set_t mSaved;
    bool mChanged = false;
};
