/*
 * Runs a test body in a forked child inside new namespaces and turns the child's exit status into
 * an Outcome for the parent. Commands that the body starts with run() inherit the child's
 * namespace, so they act on the same interfaces as the body.
 */
#include "NetworkNamespace.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace netns {
namespace {

// Must differ from 0 and 1, with which the child reports the body's result.
constexpr int kRefusedStatus = 77;

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    // Buffered text may reach the file only here, so a refused write shows after closing.
    file.close();
    return bool(file);
}

bool enterNamespaces()
{
    if (geteuid() == 0)
        return unshare(CLONE_NEWNET) == 0;
    // Read before unshare, since an unmapped user namespace no longer shows the outer ids.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // The kernel takes an unprivileged gid_map only after setgroups is denied.
    return writeFile("/proc/self/setgroups", "deny") &&
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

} // namespace

Outcome runIsolated(const std::function<void()>& body)
{
    // Text still buffered would be copied by fork and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0)
        return Outcome::Failed;
    if (child == 0)
    {
        if (!enterNamespaces())
            _exit(kRefusedStatus);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return Outcome::Failed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kRefusedStatus)
        return Outcome::Refused;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Passed : Outcome::Failed;
}

CommandResult run(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, read);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

} // namespace netns
