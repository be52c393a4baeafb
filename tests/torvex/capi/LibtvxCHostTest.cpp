// The library as a C host sees it: its exports, a host written in C and built with gcc, and a host that
// exits while a run goes on.
#include "ChildProcess.h"
#include "LibtvxTestSupport.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>

namespace
{

namespace fs = std::filesystem;
using namespace libtvx_test;
using Clock = ChildProcess::Clock;

// Runs child processes and judges them by exit status and output lines: first nm over the
// library's dynamic symbols, then the C host in its run, wait and exit-running modes. CHostStage
// puts host, library, tvx-cli and tvx.config into one directory and keeps the fake engine's files
// in a second one. The engine is steered by environment variables, so a ScopedEnvironment has to
// be alive before the host is started. runToEnd gathers output and exit status, and cliChildrenOf
// finds through /proc the tvx-cli a host has running.
TEST(LibtvxCHost, ExportsExactlyTheSixFunctions)
{
    ChildProcess nm({"/usr/bin/nm", "-D", "--defined-only", TVX_LIBTVX});
    ASSERT_TRUE(nm.started()) << nm.startError();
    const auto deadline = Clock::now() + kDeadline;
    // The loop needs no body: the lines read are kept and come back from lines() below.
    while (nm.readLine(deadline))
    {
    }
    const auto status = nm.wait(deadline);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::set<std::string> names;
    for (const std::string& line : nm.lines())
    {
        std::istringstream fields(line);
        std::string address, kind, name;
        // A line such as "0000000000001139 T tvxProgram" splits into address, kind and name; only
        // the name is compared. The exact set comparison fails on an extra export as well as on a
        // missing one.
        fields >> address >> kind >> name;
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"tvxInitializeLibrary", "tvxProgram", "tvxGetStatus", "tvxGetProgressInfo",
                                            "tvxGetErrorDescription", "tvxCloseProgrammingSession"}));
}

// The C host, libtvx and the real tvx-cli with the fake engine in one directory: the host finds the library
// beside itself, the library finds tvx-cli through tvx.config "$".
class CHostStage
{
public:
    CHostStage() : mCli(CliStage::Engine::Fake), mRunDirectory(makeScratchDirectory("libtvx-c-host-"))
    {
        fs::copy_file(TVX_C_HOST, host());
        fs::copy_file(TVX_LIBTVX, mCli.directory() + "/libtvx.so");
        writeFile(mCli.directory() + "/tvx.config", "\"$\"\n");
    }
    ~CHostStage() { fs::remove_all(mRunDirectory); }

    std::string host() const { return mCli.directory() + "/c-host"; }
    const std::string& runDirectory() const { return mRunDirectory; }
    // Each call also writes the feedback file into the run directory, so the stage must outlive
    // the run that uses the map.
    std::map<std::string, std::string> environment(const std::vector<std::string>& feedback, bool hold) const
    {
        return {{"TVX_FAKE_LOG", mRunDirectory + "/calls.log"},
                {"TVX_FAKE_FEEDBACK", writeFeedbackFile(mRunDirectory, feedback)},
                {"TVX_FAKE_RUN_HOLD", hold ? "1" : "0"}};
    }

private:
    CliStage mCli;
    std::string mRunDirectory;
};

std::vector<std::string> runToEnd(ChildProcess& process, int& exitStatus)
{
    const auto deadline = Clock::now() + kDeadline;
    while (process.readLine(deadline))
    {
    }
    const auto status = process.wait(deadline);
    // -1 covers both a host still running at the deadline and one ended by a signal, as
    // WEXITSTATUS means something only after a normal exit.
    exitStatus = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return process.lines();
}

TEST(LibtvxCHost, CProgramLinksAndRunsAgainstTheFakeEngine)
{
    CHostStage stage;
    const ScopedEnvironment environment(
        stage.environment({feedbackText("Programming", 0.5), feedbackText("Done", 1)}, false));
    for (const char* mode : {"run", "wait"})
    {
        SCOPED_TRACE(mode);
        ChildProcess host({stage.host(), mode, "/tmp/board.raz", "/dev/ttyTVX0"});
        ASSERT_TRUE(host.started()) << host.startError();
        int status = -1;
        const auto lines = runToEnd(host, status);
        EXPECT_EQ(status, 0);
        // Contains, not ElementsAre, because wait mode prints its "program" line first. Progress
        // shows as 1 since the host formats it with %g.
        EXPECT_THAT(lines, ::testing::Contains("state 2 progress 1 text Done code 0 error No error."));
        if (std::string(mode) == "wait")
        {
            EXPECT_THAT(lines, ::testing::Contains("program 0"));
        }
    }
}

TEST(LibtvxCHost, CProgramSeesAFailedRun)
{
    CHostStage stage;
    auto variables = stage.environment({}, false);
    variables["TVX_FAKE_OPEN"] = "-2";
    const ScopedEnvironment environment(variables);
    ChildProcess host({stage.host(), "wait", "/tmp/board.raz", "/dev/ttyTVX0"});
    int status = -1;
    const auto lines = runToEnd(host, status);
    // The host returns the result of tvxCloseProgrammingSession, not that of tvxProgram, so a
    // failed run still exits with 0.
    EXPECT_EQ(status, 0);
    EXPECT_THAT(lines,
                ::testing::ElementsAre("program 1", "state 3 progress 0 text Failed code 1 error Invalid password."));
}

// The children of `pid` named tvx-cli.
std::vector<pid_t> cliChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    for (const std::string& entry : entriesOf("/proc"))
    {
        // Entries of /proc that are all digits are processes; the others are skipped.
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file("/proc/" + entry + "/stat");
        std::string text;
        // A process may end between the listing and this read, which then simply fails and skips
        // it.
        if (!std::getline(file, text) || text.find("(tvx-cli)") == std::string::npos)
            continue;
        // The name in parentheses may itself hold blanks or parentheses, so parsing starts after
        // the last one: "812 (tvx-cli) S 790 ..." leaves "S 790 ...", giving state S and parent
        // 790.
        std::istringstream rest(text.substr(text.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid)
            children.push_back(pid_t(std::stol(entry)));
    }
    return children;
}

TEST(LibtvxCHost, HostThatExitsDuringARunEndsCleanly)
{
    CHostStage stage;
    const ScopedEnvironment environment(stage.environment({feedbackText("Programming", 0.5)}, true));
    const std::string release = stage.runDirectory() + "/release";
    ChildProcess host({stage.host(), "exit-running", "/tmp/board.raz", "/dev/ttyTVX0", release});
    ASSERT_TRUE(host.started()) << host.startError();
    ASSERT_TRUE(host.readUntil(Clock::now() + kDeadline, [](const std::string& line) { return line == "running"; }));
    // Taken before the release file is written: until that file exists the host stays in its
    // waiting loop, so its tvx-cli child can still be found.
    const auto children = cliChildrenOf(host.pid());
    ASSERT_EQ(children.size(), 1u);
    writeFile(release, "");
    int status = -1;
    const auto lines = runToEnd(host, status);
    EXPECT_EQ(status, 0) << ::testing::PrintToString(lines);
    // Killed and reaped by the library before the host was gone: no such process, not even a zombie.
    EXPECT_FALSE(fileExists("/proc/" + std::to_string(children.front())));
}

} // namespace
