#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// A word that threads sleep on until another thread changes it, for hand-offs that come once per frame: the
// system's futex itself. A condition variable takes its mutex back on waking as if another thread wanted it,
// so that its next unlock makes a system call that wakes nobody; and the waits of the standard atomics yield
// the processor a few times before they sleep. Here a waiter sleeps with one call and a change wakes with
// one call, and only while somebody sleeps.
//
// The pattern: read `value()`, check the condition (both under the lock that guards it), leave the lock,
// sleepWhile(seen); the other side changes the condition under that lock and calls `change()` after it.
class WakeWord
{
public:
    std::uint32_t value() const { return mValue.load(std::memory_order_acquire); }

    // Sleeps while the word still holds `seen`, at most `timeout` (none: without limit). It may return early;
    // callers check their condition again.
    void sleepWhile(std::uint32_t seen, std::chrono::nanoseconds timeout) const
    {
        mSleepers.fetch_add(1, std::memory_order_seq_cst);
        if (mValue.load(std::memory_order_seq_cst) == seen && timeout.count() > 0)
        {
            timespec relative{};
            relative.tv_sec = static_cast<std::time_t>(timeout.count() / 1000000000);
            relative.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
            ::syscall(SYS_futex, &mValue, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
        }
        mSleepers.fetch_sub(1, std::memory_order_seq_cst);
    }

    void sleepWhile(std::uint32_t seen) const
    {
        mSleepers.fetch_add(1, std::memory_order_seq_cst);
        if (mValue.load(std::memory_order_seq_cst) == seen)
            ::syscall(SYS_futex, &mValue, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        mSleepers.fetch_sub(1, std::memory_order_seq_cst);
    }

    // Changes the word and wakes every sleeper, if there is one.
    void change()
    {
        mValue.fetch_add(1, std::memory_order_seq_cst);
        if (mSleepers.load(std::memory_order_seq_cst) > 0)
            ::syscall(SYS_futex, &mValue, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex is a plain 32-bit word");
    mutable std::atomic<std::uint32_t> mValue{0};
    mutable std::atomic<int> mSleepers{0};
};
