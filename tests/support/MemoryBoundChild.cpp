/*
 * Forks a child, caps its memory before the work starts, and turns the way the child ends into an
 * Outcome for the parent. The child reports through its exit code alone, so whatever the work
 * changes in its own memory is lost with it. Passing the cap ends in kOverLimit by two routes: a
 * bad_alloc caught in runChild in a plain build, or an exit straight from the allocation hook
 * under a sanitizer.
 */
#include "support/MemoryBoundChild.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TVX_SANITIZED_HEAP 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace memorybound {

namespace {

// Sent to the parent as the exit status; runBounded reads a code it has no case for as a crash.
enum ExitCode
{
    kHeld = 0,
    kUnexpected = 1,
    kOverLimit = 2,
    kCrashed = 3,
};

#ifdef TVX_SANITIZED_HEAP
std::uint64_t heapLimit = 0;

void checkAllocation(const volatile void*, std::size_t size)
{
    // The child starts with a copy of the parent's heap, so the running total includes what the
    // parent held at the fork.
    if (size > heapLimit || __sanitizer_get_current_allocated_bytes() > heapLimit)
        _exit(kOverLimit);
}

void ignoreFree(const volatile void*) {}

void capMemory(std::uint64_t limitBytes)
{
    heapLimit = limitBytes;
    // The sanitizer takes the pair only with both hooks; without the check the cap would not hold.
    if (__sanitizer_install_malloc_and_free_hooks(checkAllocation, ignoreFree) == 0)
        _exit(kCrashed);
}
#else
void capMemory(std::uint64_t limitBytes)
{
    // The address space inherited at the fork counts against the limit too.
    const rlimit limit{limitBytes, limitBytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(kCrashed);
}
#endif

[[noreturn]] void runChild(const std::function<bool()>& work, std::uint64_t limitBytes)
{
    capMemory(limitBytes);
    int code = kCrashed;
    try
    {
        code = work() ? kHeld : kUnexpected;
    }
    catch (const std::bad_alloc&)
    {
        code = kOverLimit;
    }
    catch (...)
    {
        code = kCrashed;
    }
    // No exit handlers: they belong to the parent's test run.
    _exit(code);
}

} // namespace

std::string describe(Outcome outcome)
{
    switch (outcome)
    {
    case Outcome::Held:
        return "held";
    case Outcome::Unexpected:
        return "ended within the cap, not as expected";
    case Outcome::OverLimit:
        return "went beyond the memory cap";
    case Outcome::Crashed:
        return "crashed";
    }
    return "unknown";
}

Outcome runBounded(const std::function<bool()>& work, std::uint64_t limitBytes)
{
    const pid_t child = fork();
    if (child < 0)
        return Outcome::Crashed;
    if (child == 0)
        runChild(work, limitBytes);
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    while (waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return Outcome::Crashed;
    }
    if (!WIFEXITED(status))
        return Outcome::Crashed;
    switch (WEXITSTATUS(status))
    {
    case kHeld:
        return Outcome::Held;
    case kUnexpected:
        return Outcome::Unexpected;
    case kOverLimit:
        return Outcome::OverLimit;
    default:
        return Outcome::Crashed;
    }
}

} // namespace memorybound
