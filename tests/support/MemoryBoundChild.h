#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Runs a piece of work in a forked child whose memory is capped, as `ulimit -v` caps a process, so that a
// reader that sizes its buffers by what its input claims rather than by what it holds fails the test
// instead of taking the machine's memory. In a plain build the cap is the child's address space; under a
// sanitizer, which reserves terabytes of address space for its own bookkeeping, it is the bytes the child
// holds allocated, checked as each allocation is made, before its memory is touched.
//
// The work runs synchronously on the forked thread alone: it must not need other threads of the process.
namespace memorybound {

// ulimit -v 2000000.
inline constexpr std::uint64_t kDefaultLimitBytes = std::uint64_t{2000000} * 1024;

enum class Outcome
{
    // The work returned true: it ended within the cap and found what it expected.
    Held,
    // The work returned false.
    Unexpected,
    // An allocation went beyond the cap (std::bad_alloc, or the sanitizer's allocation check).
    OverLimit,
    // Any other end: an exception, a signal.
    Crashed,
};

std::string describe(Outcome outcome);

Outcome runBounded(const std::function<bool()>& work, std::uint64_t limitBytes = kDefaultLimitBytes);

} // namespace memorybound
