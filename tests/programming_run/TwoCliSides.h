#pragma once

// What the runs through two tvx-cli processes share: each side's process with its own HOME, its progress
// lines and how it ended, and the checks of a completed pair.
#include "ChildProcess.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace two_cli
{

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using Clock = ChildProcess::Clock;
using namespace std::chrono_literals;

inline const fs::path kFixtures = fs::path(TVX_TEST_DATA_DIR) / "programming";
inline const fs::path kCli = fs::path(TVX_BIN_DIR) / "tvx-cli";
inline const fs::path kTools = fs::path(TVX_TOOLS_BIN_DIR);
// Watchdog of every process; a healthy run takes a second or two.
constexpr auto kRunLimit = 120s;

class TempHome
{
public:
    TempHome()
    {
        char pattern[] = "/tmp/tvx-two-cli-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made != nullptr)
            mPath = made;
    }
    ~TempHome()
    {
        boost::system::error_code ignored;
        if (!mPath.empty())
            fs::remove_all(mPath, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

// What one tvx-cli process printed and how it ended.
struct SideResult
{
    int status = -1; // exit status, 128 + signal number, or -1 when the watchdog had to kill it
    std::vector<std::string> lines;

    std::string text() const
    {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }
};

// One `tvx-cli load --print-progress` process with its own HOME, and `environment` ("NAME=value") beside it;
// its standard error goes to `errorFile` when one is named. `cli` is the build tree's tvx-cli unless named.
class CliSide
{
public:
    CliSide(const fs::path& home, const fs::path& package, const std::string& port,
            const std::vector<std::string>& extra = {}, const std::vector<std::string>& environment = {},
            const fs::path& errorFile = {}, const fs::path& cli = kCli)
        : mProcess(arguments(home, package, port, extra, environment, errorFile, cli))
    {
    }

    bool started() const { return mProcess.started(); }
    ChildProcess& process() { return mProcess; }

    // Reads the output to its end and waits for the exit, both under the watchdog; a process still
    // running at the deadline is killed (by the ChildProcess) and reported as -1.
    SideResult finish()
    {
        SideResult result;
        const auto deadline = Clock::now() + kRunLimit;
        while (mProcess.readLine(deadline))
        {
        }
        const auto status = mProcess.wait(deadline);
        result.lines = mProcess.lines();
        if (!status)
        {
            mProcess.signal(SIGKILL);
            mProcess.wait(Clock::now() + 30s);
        }
        else if (WIFEXITED(*status))
            result.status = WEXITSTATUS(*status);
        else if (WIFSIGNALED(*status))
            result.status = 128 + WTERMSIG(*status);
        return result;
    }

private:
    static std::vector<std::string> arguments(const fs::path& home, const fs::path& package, const std::string& port,
                                              const std::vector<std::string>& extra,
                                              const std::vector<std::string>& environment,
                                              const fs::path& errorFile, const fs::path& cli)
    {
        // sh and env exec the tool in place, so the child's pid is the tool's.
        std::vector<std::string> argv;
        if (!errorFile.empty())
            argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errorFile.string()};
        for (const std::string& word : {std::string("/usr/bin/env"), "HOME=" + home.string()})
            argv.push_back(word);
        argv.insert(argv.end(), environment.begin(), environment.end());
        for (const std::string& argument : {cli.string(), std::string("load"), "--in=" + package.string(),
                                            "--port=" + port, std::string("--print-progress")})
            argv.push_back(argument);
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    ChildProcess mProcess;
};

// One "$text$ @progress@" line.
struct ProgressLine
{
    std::string text;
    double progress = 0;
};

inline std::optional<ProgressLine> parseProgressLine(const std::string& line)
{
    if (line.size() < 5 || line.front() != '$' || line.back() != '@')
        return std::nullopt;
    const auto textEnd = line.find("$ @", 1);
    if (textEnd == std::string::npos)
        return std::nullopt;
    const std::string number = line.substr(textEnd + 3, line.size() - textEnd - 4);
    char* end = nullptr;
    const double progress = std::strtod(number.c_str(), &end);
    if (number.empty() || end != number.c_str() + number.size())
        return std::nullopt;
    return ProgressLine{line.substr(1, textEnd - 1), progress};
}

inline std::vector<ProgressLine> progressLines(const SideResult& side)
{
    std::vector<ProgressLine> out;
    for (const auto& line : side.lines)
        if (const auto parsed = parseProgressLine(line))
            out.push_back(*parsed);
    return out;
}

// The named stages in the order they were passed, each once.
inline std::vector<std::string> stagesOf(const std::vector<ProgressLine>& lines)
{
    std::vector<std::string> stages;
    for (const auto& line : lines)
        if (!line.text.empty() && (stages.empty() || stages.back() != line.text))
            stages.push_back(line.text);
    return stages;
}

// Every progress value is a whole percent; only the last one is 1.
inline void expectWholePercents(const SideResult& side, const std::string& name)
{
    SCOPED_TRACE(name);
    const auto lines = progressLines(side);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        const double percent = lines[i].progress * 100;
        EXPECT_NEAR(percent, std::round(percent), 1e-6) << lines[i].text << " @" << lines[i].progress;
        EXPECT_GE(lines[i].progress, 0.0);
        EXPECT_LE(lines[i].progress, 1.0);
        if (i + 1 < lines.size())
        {
            EXPECT_LT(lines[i].progress, 1.0) << "line " << i << " of " << lines.size();
        }
    }
    EXPECT_EQ(lines.back().progress, 1.0);
}

inline void expectCompletedPair(const SideResult& device, const SideResult& loader)
{
    EXPECT_EQ(device.status, 0) << device.text();
    EXPECT_EQ(loader.status, 0) << loader.text();
    ASSERT_FALSE(device.lines.empty());
    ASSERT_FALSE(loader.lines.empty());
    EXPECT_EQ(device.lines.back(), "$Done$ @1@") << device.text();
    EXPECT_EQ(loader.lines.back(), "$Done$ @1@") << loader.text();
    EXPECT_THAT(stagesOf(progressLines(loader)),
                ElementsAre("AccessingTarget", "ErasingFlash", "Programming", "Finalizing", "Done"))
        << loader.text();
    expectWholePercents(loader, "loader side");
    expectWholePercents(device, "device side");
}

inline bool pathExists(const fs::path& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// Polls for `ready` under a watchdog; false when the deadline passed first or `alive` turned false.
template <typename Ready, typename Alive> bool waitUntil(Ready ready, Alive alive)
{
    const auto deadline = Clock::now() + 60s;
    while (!ready())
    {
        if (!alive() || Clock::now() >= deadline)
            return ready();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline bool running(pid_t pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

inline bool gone(pid_t pid)
{
    return ::kill(pid, 0) != 0;
}

// The run fixtures' packages, protected by `passphrase` ("aes2"), in `directory`.
// A program run to its end (or the watchdog), tvx-cli unless named, with HOME and TMPDIR of the test and
// none of the variables that would point a program at another tree; standard error in `errorFile`,
// standard input from `input` when named. Its output lines and exit status.
inline SideResult runTool(const fs::path& home, const fs::path& tmpdir, const std::vector<std::string>& arguments,
                   const fs::path& errorFile, const fs::path& program = kCli, const fs::path& input = {})
{
    std::vector<std::string> argv{"/usr/bin/env", "-u", "TORVEX_DOCS_CORPUS_DIR", "-u", "TORVEX_GDB_TOOLS_DIR",
                                  "HOME=" + home.string(), "TMPDIR=" + tmpdir.string(), program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess tool(argv, errorFile.string(), input.string());
    SideResult result;
    if (!tool.started())
        return result;
    const auto deadline = Clock::now() + kRunLimit;
    while (tool.readLine(deadline))
    {
    }
    const auto status = tool.wait(deadline);
    result.lines = tool.lines();
    if (status && WIFEXITED(*status))
        result.status = WEXITSTATUS(*status);
    return result;
}

inline void buildProtectedPackages(const fs::path& directory, const std::string& passphrase)
{
    ChildProcess maker(
        {(kTools / "tvx-make-run-fixtures").string(), kFixtures.string(), directory.string(), passphrase});
    ASSERT_TRUE(maker.started()) << maker.startError();
    while (maker.readLine(Clock::now() + kRunLimit))
    {
    }
    const auto status = maker.wait(Clock::now() + kRunLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the protected packages were not built";
}

// Interrupts one end: it ends at 130 with the cancel line last.
inline void expectInterruptEnds(CliSide& side)
{
    side.process().signal(SIGINT);
    const SideResult result = side.finish();
    EXPECT_EQ(result.status, 130) << result.text();
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(), "$Error:Cancelled by user.$") << result.text();
}


} // namespace two_cli
