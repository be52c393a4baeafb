#include "utils/SharedProcessor.h"

int currentProcessor()
{
    return ::sched_getcpu();
}

SharedProcessorScope::SharedProcessorScope(int processor)
{
    CPU_ZERO(&mSaved);
    if (processor < 0 || processor >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof mSaved, &mSaved) != 0)
        return;
    // A processor outside the thread's own set (taken from it since it was chosen) is not forced on it.
    if (!CPU_ISSET(processor, &mSaved))
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    mChanged = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

SharedProcessorScope::~SharedProcessorScope()
{
    if (mChanged)
        ::sched_setaffinity(0, sizeof mSaved, &mSaved);
}
