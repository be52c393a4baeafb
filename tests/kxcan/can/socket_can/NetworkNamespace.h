#pragma once

#include <functional>
#include <string>

// Runs test code against the real kernel in a throwaway network namespace, so that no link of the host's
// namespace changes: the body runs in a forked child that enters a new network namespace (and a new user
// namespace first where the tests do not run as root), and ends with it. GoogleTest assertions in the body
// are printed by the child; the outcome tells the parent whether any failed.
namespace netns {

enum class Outcome
{
    Passed,
    Failed,
    Refused, // this machine does not let the test make the namespaces
};

Outcome runIsolated(const std::function<void()>& body);

struct CommandResult
{
    int status = -1; // the exit status, -1 when the command did not end normally
    std::string output; // standard output and standard error
};

// Runs a fixed command line through the shell.
CommandResult run(const std::string& command);

} // namespace netns

// Runs the body in a namespace; skips the test where namespaces are refused.
#define TVX_IN_NETWORK_NAMESPACE(...)                                                                                 \
    do                                                                                                                \
    {                                                                                                                 \
        const netns::Outcome outcome_ = netns::runIsolated(__VA_ARGS__);                                                   \
        if (outcome_ == netns::Outcome::Refused)                                                                      \
            GTEST_SKIP() << "This machine refuses new network namespaces; the kernel test is skipped.";               \
        EXPECT_EQ(outcome_, netns::Outcome::Passed) << "a check inside the network namespace failed (see above)";     \
    } while (false)
