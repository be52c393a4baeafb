// The subprocess runner against real child processes: /bin/sh scripts, head and sleep.
#include "utils/SubprocessRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

using subprocess::SubprocessCanceller;
using subprocess::SubprocessRunner;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// For runs that should end on their own. Where a test bounds the elapsed time at 30 seconds or
// less, staying under it also shows that this limit was not what ended the run.
constexpr int kGenerousTimeoutMs = 60000;

// Hands the script to the shell as one argument, so it needs no quoting beyond its own. False
// means the run was refused; a script that fails still returns true and shows its status in the
// result.
bool runShell(const std::string& script, SubprocessRunner::Result& result, int timeoutMs = kGenerousTimeoutMs,
    SubprocessCanceller* canceller = nullptr, const std::string& stdinText = "", const std::string& directory = "")
{
    return SubprocessRunner::run("/bin/sh", {"-c", script}, stdinText, timeoutMs, result, canceller, directory);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every child of this process that still exists, reaped or not (a zombie is listed until it is reaped).
std::vector<pid_t> childrenOfThisProcess()
{
    std::vector<pid_t> children;
    // The kernel lists a child under the thread that started it, so every thread's list is read.
    // The main thread's list alone would miss a child started from another thread.
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
    {
        std::ifstream in((task.path() / "children").string());
        pid_t pid;
        while (in >> pid)
            children.push_back(pid);
    }
    return children;
}

class TempDir
{
public:
    // Each percent sign becomes a random hexadecimal digit, which keeps test processes running
    // side by side out of each other's directory.
    TempDir() : path(fs::temp_directory_path() / fs::unique_path("tvx-runner-%%%%-%%%%"))
    {
        fs::create_directories(path);
    }
    ~TempDir()
    {
        // With an error code the removal does not throw on a file system error, which must not
        // escape a destructor.
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

void writeScript(const fs::path& path, const std::string& body, bool executable = true)
{
    // The temporary stream is closed at the end of this statement. The script must not be open for
    // writing when it is started, since Linux refuses to execute such a file.
    std::ofstream(path.string()) << "#!/bin/sh\n" << body;
    fs::permissions(path, executable ? fs::owner_all : fs::owner_read | fs::owner_write);
}

struct OutputCase
{
    const char* name;
    const char* script;
    // The exit status, or the bare signal number for a child ended by a signal: SIGTERM is
    // expected as 15, not as the shell's 143.
    int exitCode;
    const char* stdoutText;
    const char* stderrText;
};

TEST(SubprocessRunner, ExitStatusAndOutputTable)
{
    // The second row prints abc without a line feed and expects one added on each stream, while
    // the third shows that nothing is added to empty output.
    const OutputCase cases[] = {
        {"two lines, status 3", "echo one; echo two; exit 3", 3, "one\ntwo\n", ""},
        {"final line feed added", "printf abc; printf err >&2", 0, "abc\n", "err\n"},
        {"empty output stays empty", "exit 0", 0, "", ""},
        {"streams kept apart", "echo out; echo err >&2; echo out2", 0, "out\nout2\n", "err\n"},
        {"own signal gives its number", "echo before; kill -TERM $$", SIGTERM, "before\n", ""},
        {"status above 127", "exit 200", 200, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SubprocessRunner::Result result;
        // A refused run ends the whole test here, because the remaining checks would only look at
        // an unfilled result.
        ASSERT_TRUE(runShell(c.script, result));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.stdoutText, c.stdoutText);
        EXPECT_EQ(result.stderrText, c.stderrText);
        EXPECT_FALSE(result.stdoutTruncated);
        EXPECT_FALSE(result.stderrTruncated);
    }
    // A child that ended but was not waited for would still be listed as a zombie, so an empty
    // list shows that every row's child was reaped.
    EXPECT_THAT(childrenOfThisProcess(), ::testing::IsEmpty());
}

// The child would sleep for 60 seconds against a limit of 500 ms. The 30 second bound tells a kill
// from a natural end and still leaves room for a slow machine.
TEST(SubprocessRunner, ChildThatNeverEndsIsKilledAtTheLimit)
{
    SubprocessRunner::Result result;
    const auto start = Clock::now();
    // exec keeps the shell's pid, so the printed pid is the process that gets killed.
    ASSERT_TRUE(runShell("echo $$; echo partial >&2; exec sleep 60", result, 500));
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.stderrText, "partial\n");
    // atoi stops at the line feed and gives 0 when there is no number, so the assertion below
    // keeps a meaningless pid out of the last check.
    const pid_t pid = std::atoi(result.stdoutText.c_str());
    ASSERT_GT(pid, 0) << result.stdoutText;
    EXPECT_THAT(childrenOfThisProcess(), ::testing::Not(::testing::Contains(pid))) << "left unreaped";
}

// The child writes 20 MiB, more than the 16 MiB that is kept. The rest must still be read, or the
// child would block on a full pipe and never print its last word on standard error.
TEST(SubprocessRunner, LargeOutputIsCappedWhileTheChildRunsToItsEnd)
{
    SubprocessRunner::Result result;
    ASSERT_TRUE(runShell("head -c 20971520 /dev/zero; echo finished >&2", result));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.stdoutTruncated);
    // The kept part is all zero bytes and so lacks a final line feed; the one added comes on top
    // of the limit. With 16777216 bytes kept, the size is 16777217 and the line feed sits at index
    // 16777216.
    ASSERT_EQ(result.stdoutText.size(), SubprocessRunner::kOutputLimit + 1);
    EXPECT_EQ(result.stdoutText.find_first_not_of('\0'), SubprocessRunner::kOutputLimit);
    EXPECT_EQ(result.stderrText, "finished\n");
    EXPECT_FALSE(result.stderrTruncated);
}

TEST(SubprocessRunner, OutputOfExactlyTheLimitIsNotTruncated)
{
    SubprocessRunner::Result result;
    // 16777215 zero bytes and the line feed from echo make exactly 16777216. As the output already
    // ends in a line feed, none is added and the size stays at the limit.
    ASSERT_TRUE(runShell("head -c 16777215 /dev/zero; echo", result));
    EXPECT_FALSE(result.stdoutTruncated);
    EXPECT_EQ(result.stdoutText.size(), SubprocessRunner::kOutputLimit);
    EXPECT_EQ(result.stdoutText.back(), '\n');
}

TEST(SubprocessRunner, StandardInputIsDeliveredThenEndOfFile)
{
    SubprocessRunner::Result result;
    ASSERT_TRUE(runShell("cat; echo END", result, kGenerousTimeoutMs, nullptr, "hello\nworld"));
    // The input has no final line feed, so END joins its last word. END can only appear once cat
    // has met the end of its input.
    EXPECT_EQ(result.stdoutText, "hello\nworldEND\n");

    // More than a pipe holds, echoed back while it is still being written.
    std::string large(1 << 20, 'x');
    // A line feed every 61 bytes gives the text a period that does not divide a power of two, so a
    // lost or repeated block of such a size shifts the pattern and shows in the comparison.
    for (std::size_t i = 0; i < large.size(); i += 61)
        large[i] = '\n';
    // Ending in a line feed means none is added, so the output can be compared with the input as
    // it is.
    large.back() = '\n';
    ASSERT_TRUE(runShell("cat", result, kGenerousTimeoutMs, nullptr, large));
    EXPECT_EQ(result.stdoutText, large);

    // A child that never reads its input: the write fails quietly (no SIGPIPE for this process).
    const auto start = Clock::now();
    // The shell closes its standard input first. The 1 MiB text does not fit in the pipe, so the
    // writer is bound to meet a pipe without a reader.
    ASSERT_TRUE(runShell("exec 0<&-; echo gone", result, kGenerousTimeoutMs, nullptr, large));
    EXPECT_EQ(result.stdoutText, "gone\n");
    EXPECT_FALSE(result.timedOut);
    EXPECT_LT(secondsSince(start), 30.0);
}

TEST(SubprocessRunner, ParentPidReplacesAnInheritedValue)
{
    const char* previous = std::getenv("TORVEX_PARENT_PID");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("TORVEX_PARENT_PID", "1", 1);
    SubprocessRunner::Result result;
    const bool ran = runShell("echo \"$TORVEX_PARENT_PID\"", result);
    // The environment is restored before the first assertion, which returns from the test on
    // failure and would leave the changed value to later tests.
    if (saved)
        setenv("TORVEX_PARENT_PID", saved->c_str(), 1);
    else
        unsetenv("TORVEX_PARENT_PID");
    ASSERT_TRUE(ran);
    EXPECT_EQ(result.stdoutText, std::to_string(getpid()) + "\n");
}

TEST(SubprocessRunner, ProgramsThatCannotRunAreRefused)
{
    TempDir dir;
    writeScript(dir.path / "not-executable", "echo never\n", false);
    // Three ways to fail: no such file, a file without execute permission, and a directory.
    for (const fs::path& program : {dir.path / "missing", dir.path / "not-executable", dir.path})
    {
        SCOPED_TRACE(program.string());
        SubprocessRunner::Result result;
        // Values from an earlier run are planted so that the checks below show a refused run
        // clearing them.
        result.stdoutText = "stale";
        result.timedOut = true;
        EXPECT_FALSE(SubprocessRunner::run(program.string(), {}, "", kGenerousTimeoutMs, result, nullptr, ""));
        EXPECT_EQ(result.exitCode, -1);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.stdoutText, "");
    }
    // A bare name is not looked up in PATH.
    SubprocessRunner::Result result;
    EXPECT_FALSE(SubprocessRunner::run("sh", {"-c", "true"}, "", kGenerousTimeoutMs, result, nullptr, ""));
    EXPECT_THAT(childrenOfThisProcess(), ::testing::IsEmpty()) << "a child whose exec failed was left unreaped";
}

TEST(SubprocessRunner, WorkingDirectory)
{
    TempDir dir;
    writeScript(dir.path / "tool", "pwd\n");
    const std::string current = fs::current_path().string();
    SubprocessRunner::Result result;

    ASSERT_TRUE(runShell("pwd", result, kGenerousTimeoutMs, nullptr, "", ""));
    EXPECT_EQ(result.stdoutText, current + "\n") << "empty: the current directory";

    ASSERT_TRUE(runShell("pwd", result, kGenerousTimeoutMs, nullptr, "", dir.path.string()));
    // The temporary directory may be reached through a symbolic link, and the child prints the
    // resolved path, hence the canonical form.
    EXPECT_EQ(result.stdoutText, fs::canonical(dir.path).string() + "\n");

    ASSERT_TRUE(runShell("pwd", result, kGenerousTimeoutMs, nullptr, "", (dir.path / "absent").string()));
    EXPECT_EQ(result.stdoutText, current + "\n") << "a directory that cannot be entered is passed over";

    // A relative program is found in the working directory.
    ASSERT_TRUE(SubprocessRunner::run("./tool", {}, "", kGenerousTimeoutMs, result, nullptr, dir.path.string()));
    EXPECT_EQ(result.stdoutText, fs::canonical(dir.path).string() + "\n");
}

TEST(SubprocessRunner, ArgumentsReachTheChildUnchanged)
{
    SubprocessRunner::Result result;
    // The argument after the script becomes $0, so the loop starts at "a b". The empty argument
    // must survive as its own line, and $HOME and the quotes would change if another shell read
    // them on the way.
    ASSERT_TRUE(SubprocessRunner::run("/bin/sh", {"-c", "for a; do echo \"[$a]\"; done", "sh", "a b", "", "$HOME", "'q'"},
        "", kGenerousTimeoutMs, result, nullptr, ""));
    EXPECT_EQ(result.stdoutText, "[a b]\n[]\n[$HOME]\n['q']\n");
}

TEST(SubprocessRunner, CancelFromAnotherThreadKillsTheChild)
{
    SubprocessCanceller canceller;
    SubprocessRunner::Result result;
    TempDir dir;
    // The script creates this file after its echo, so once the file exists the pid is already in
    // the output pipe.
    const fs::path printed = dir.path / "printed";
    std::thread cancelling([&] {
        // Only once the child has printed its pid: an earlier cancel refuses the run or loses the pid.
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        // The wait is bounded, so the thread reaches its cancel and can be joined even if the
        // child never starts.
        while (!fs::exists(printed) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        canceller.cancel();
    });
    const auto start = Clock::now();
    const bool ran = runShell("echo $$; : > '" + printed.string() + "'; exec sleep 60", result, kGenerousTimeoutMs,
        &canceller);
    // Taken before the join, so that it measures the run and not the other thread.
    const double elapsed = secondsSince(start);
    // Joined before the first assertion: returning from the test with a joinable thread would
    // terminate the process.
    cancelling.join();
    ASSERT_TRUE(ran);
    EXPECT_LT(elapsed, 30.0);
    EXPECT_FALSE(result.timedOut);
    const pid_t pid = std::atoi(result.stdoutText.c_str());
    ASSERT_GT(pid, 0) << result.stdoutText;
    EXPECT_THAT(childrenOfThisProcess(), ::testing::Not(::testing::Contains(pid))) << "left unreaped";
    {
        // The callback is read under the canceller's own mutex.
        std::lock_guard<std::mutex> lock(canceller.mutex);
        EXPECT_FALSE(canceller.cancelCallback) << "the callback outlived the run";
    }

    // Refused until reset, without starting anything.
    result.stdoutText = "stale";
    EXPECT_FALSE(runShell("echo ran", result, kGenerousTimeoutMs, &canceller));
    EXPECT_EQ(result.stdoutText, "");
    canceller.reset();
    ASSERT_TRUE(runShell("echo ran", result, kGenerousTimeoutMs, &canceller));
    EXPECT_EQ(result.stdoutText, "ran\n");
}

TEST(SubprocessRunner, BackgroundProcessHoldingTheOutputOpen)
{
    SubprocessRunner::Result result;
    const auto start = Clock::now();
    // The background sleep inherits the output pipes and keeps them open for 20 seconds after the
    // shell has ended, so a runner waiting for the end of the output would wait that long too.
    ASSERT_TRUE(runShell("sleep 20 & echo $!; echo parent done", result));
    const double elapsed = secondsSince(start);
    const pid_t background = std::atoi(result.stdoutText.c_str());
    // Killed before the checks, so that no sleep is left over when one fails. The test for a
    // positive pid matters because kill with 0 signals this process's own group.
    if (background > 0)
        ::kill(background, SIGKILL);
    EXPECT_LT(elapsed, 10.0) << "the run waited for the background process";
    EXPECT_GE(elapsed, 0.2) << "output is drained for a while after the exit";
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.stdoutText, ::testing::EndsWith("parent done\n"));
}

TEST(SubprocessRunner, NoTimeLeftKillsTheChildRightAfterItsWholeInput)
{
    // More than a pipe holds: the child says "half" before it reads the second half, so the input can only
    // have been written whole once that line is in its output pipe.
    const std::string input(1 << 20, 'i');
    // Zero and a negative limit must behave alike.
    for (const int timeoutMs : {0, -1})
    {
        SCOPED_TRACE(timeoutMs);
        SubprocessRunner::Result result;
        const auto start = Clock::now();
        // The pid goes to standard error because standard output is compared whole. head takes
        // 524288 of the 1048576 bytes, cat drains the rest, and exec lets sleep keep the printed
        // pid.
        ASSERT_TRUE(runShell("echo $$ >&2; head -c 524288 >/dev/null; echo half; cat >/dev/null; exec sleep 60", result,
            timeoutMs, nullptr, input));
        EXPECT_LT(secondsSince(start), 30.0);
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.stdoutText, "half\n") << "the output written before the kill is kept";
        const pid_t pid = std::atoi(result.stderrText.c_str());
        ASSERT_GT(pid, 0) << result.stderrText;
        EXPECT_THAT(childrenOfThisProcess(), ::testing::Not(::testing::Contains(pid))) << "left unreaped";
    }

    // Without input the kill comes at once, and the run still ends as a time-out.
    SubprocessRunner::Result result;
    const auto start = Clock::now();
    // No pid is printed, since the kill may come before the shell runs a single command; the empty
    // list of children at the end stands in for that check.
    ASSERT_TRUE(runShell("exec sleep 60", result, 0));
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_TRUE(result.timedOut);
    EXPECT_THAT(childrenOfThisProcess(), ::testing::IsEmpty());
}

TEST(SubprocessRunner, AChildThatWritesBeforeItReadsItsInputFinishes)
{
    // 1 MiB out before a byte is read: the input is written while the output is read, so neither side blocks.
    const std::string input(1 << 20, 'i');
    SubprocessRunner::Result result;
    ASSERT_TRUE(runShell("head -c 1048576 /dev/zero; wc -c", result, kGenerousTimeoutMs, nullptr, input));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    // 1048576 zero bytes followed by the count that wc prints, seven digits and a line feed, so
    // 1048584 in all.
    ASSERT_EQ(result.stdoutText.size(), (1u << 20) + 8u);
    EXPECT_EQ(result.stdoutText.substr(1 << 20), "1048576\n");
    EXPECT_EQ(result.stdoutText.find_first_not_of('\0'), std::size_t{1} << 20);
}

TEST(SubprocessRunner, CancelsRacingTheEndOfTheRun)
{
    // Each cancel lands before the start, during the run or after the child's own end; whichever it is, the
    // run ends once, the child is reaped and the handler is gone with the run.
    SubprocessCanceller canceller;
    int refused = 0;
    int killed = 0;
    int finished = 0;
    for (int i = 0; i < 200; ++i)
    {
        SCOPED_TRACE(i);
        // The previous round left the canceller cancelled, and without the reset this run would be
        // refused.
        canceller.reset();
        std::atomic<bool> go{false};
        std::thread cancelling([&canceller, &go, i] {
            // Waiting for the flag keeps the cost of starting the thread out of the delay below.
            while (!go.load())
                std::this_thread::yield();
            // The delays run from 0 to 9750 microseconds in steps of 250, and each comes up five
            // times in 200 rounds. Round 45, for example, waits 5 * 250 = 1250.
            std::this_thread::sleep_for(std::chrono::microseconds((i % 40) * 250));
            canceller.cancel();
        });
        SubprocessRunner::Result result;
        go = true;
        const bool ran = runShell("exit 7", result, kGenerousTimeoutMs, &canceller);
        // The cancel may come after the run has returned, so the canceller is examined only once
        // the thread is done.
        cancelling.join();
        EXPECT_TRUE(canceller.isCancelled());
        {
            std::lock_guard<std::mutex> lock(canceller.mutex);
            EXPECT_FALSE(canceller.cancelCallback) << "the handler outlived the run";
        }
        EXPECT_FALSE(result.timedOut);
        // The exit code tells the outcomes apart: -1 for a refused run, 9 (SIGKILL) for a killed
        // child and 7 for one that reached its own exit.
        if (!ran)
        {
            EXPECT_EQ(result.exitCode, -1);
            ++refused;
        }
        else if (result.exitCode == SIGKILL)
            ++killed;
        else
        {
            EXPECT_EQ(result.exitCode, 7);
            ++finished;
        }
    }
    EXPECT_EQ(refused + killed + finished, 200);
    EXPECT_THAT(childrenOfThisProcess(), ::testing::IsEmpty());
}

} // namespace
