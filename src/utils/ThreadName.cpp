/*
 * Keeps each thread's full name in thread-local storage and hands pthreads a shortened copy.
 */
#include "utils/ThreadName.h"

#include <pthread.h>

namespace {
thread_local std::string tName;
}

void nameCurrentThread(const std::string& name)
{
    tName = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& currentThreadName()
{
    return tName;
}
