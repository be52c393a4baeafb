#include "utils/ThreadName.h"

#include <pthread.h>

namespace {

constexpr std::size_t kSystemNameLength = 15;

thread_local std::string tName;

} // namespace

void nameCurrentThread(const std::string& name, LongThreadName rule)
{
    tName = name;
    const std::string offered = rule == LongThreadName::Shortened ? name.substr(0, kSystemNameLength) : name;
    (void)pthread_setname_np(pthread_self(), offered.c_str());
}

const std::string& currentThreadName()
{
    return tName;
}
