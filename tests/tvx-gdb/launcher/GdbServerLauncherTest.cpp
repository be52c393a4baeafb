// The GDB server launcher against fake servers, shell and python3 scripts written at test time: the command
// text, the ready record among other lines and without a port or unit size, what is relayed, exits during
// start-up and after the record, the waits that end in a timeout or an abandon, the process group killed
// whole, the parent-death signal of a killed caller, and 10 MiB of output with and without line feeds.
#include "tvx-gdb/launcher/GdbServerCommand.h"
#include "tvx-gdb/launcher/GdbServerLauncher.h"
#include "tvx-gdb/launcher/GdbServerOutput.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared by hand under the same condition that guards its call in liveHeapBytes; a build without
// a sanitizer has no runtime to link it from, so the two conditions must stay alike.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace gdb_server_launcher_cases
{
namespace
{

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using gdb_launcher::splitCommandLine;

// A directory of fake servers, removed with the object.
class FakeServers
{
public:
    // Each % becomes a random hexadecimal digit, so test processes running side by side get
    // directories of their own.
    FakeServers() : mDirectory(fs::temp_directory_path() / fs::unique_path("gdb-launcher-%%%%%%%%"))
    {
        fs::create_directories(mDirectory);
    }
    // The directory of a death test's parent, which the child that runs the statement sees in `variable`;
    // the parent sets it and removes the directory.
    explicit FakeServers(const char* variable)
    {
        // A threadsafe death test runs the test body again in a new process. The environment
        // variable survives the exec, so the child takes this branch and finds the pid file and
        // scripts where the parent looks for them.
        if (const char* inherited = std::getenv(variable))
        {
            mDirectory = inherited;
            // The child's destructor must leave the directory alone, because the parent still
            // reads the pid file after the child's end. mVariable stays empty here, so the child
            // does not unset the variable either.
            mOwned = false;
            return;
        }
        mDirectory = fs::temp_directory_path() / fs::unique_path("gdb-launcher-%%%%%%%%");
        fs::create_directories(mDirectory);
        ::setenv(variable, mDirectory.c_str(), 1);
        // A name kept here marks the object that set the variable, and so the one that has to
        // unset it.
        mVariable = variable;
    }
    ~FakeServers()
    {
        // Without this, a later object given the same variable would adopt a directory that has
        // just been removed, instead of making one.
        if (!mVariable.empty())
            ::unsetenv(mVariable.c_str());
        // The overload with an error code does not throw for a failed removal, which from a
        // destructor would end the test program.
        boost::system::error_code ignored;
        if (mOwned)
            fs::remove_all(mDirectory, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    FakeServers(const FakeServers&) = delete;
    FakeServers& operator=(const FakeServers&) = delete;

    // An executable script at `name` (below the directory), its first line the interpreter.
    std::string script(const std::string& name, const std::string& body,
                       const std::string& interpreter = "#!/bin/sh") const
    {
        const fs::path path = mDirectory / name;
        // The name may have a directory part, as in "other/TVX-GDB-SERVER.exe", and the stream
        // below creates files but no directories.
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement. That matters twice: the
        // text is flushed before the script runs, and Linux refuses to execute a file that is
        // still open for writing. An existing script of the same name is overwritten, which the
        // tests that loop over cases rely on.
        std::ofstream(path.string()) << interpreter << "\n" << body;
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    std::string path(const std::string& name) const { return (mDirectory / name).string(); }
    const fs::path& directory() const { return mDirectory; }

private:
    fs::path mDirectory;
    bool mOwned = true;
    std::string mVariable;
};

// A missing or unreadable file gives an empty string, not an error, so that callers can poll for a
// file that does not exist yet. Reading up to the end also suits /proc, whose files report a size
// of 0.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The condition is tested before the clock, so it is asked at least once whatever the deadline.
// The deadline limits the repeating, not a condition that itself blocks. The steady clock keeps
// changes of the system time out of it.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = 60s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Field `index` (1-based, after the command's parentheses) of /proc/<pid>/stat; empty when there is none.
std::string statField(pid_t pid, int index)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold blanks and parentheses, so the last ')' is the one place
    // from which counting fields is reliable.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // The text after ") " begins with field 3. For index 5 the loop reads the state, the parent's
    // pid and the process group, and returns the last; an index below 3 finds nothing.
    for (int i = 3; i <= index && fields >> field; ++i)
        if (i == index)
            return field;
    return "";
}

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
bool ended(pid_t pid)
{
    // Field 3 is the state letter. It is empty when /proc has no entry for the pid, which covers a
    // process already reaped.
    const std::string state = statField(pid, 3);
    return state.empty() || state == "Z";
}

pid_t pidIn(const std::string& path)
{
    // Stays -1 when the file is missing or still empty, so callers wait for a value above 0. With
    // several lines in the file, the first number counts.
    pid_t pid = -1;
    std::ifstream(path) >> pid;
    return pid;
}

// The live processes of a process group.
int liveMembers(pid_t group)
{
    int members = 0;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo", on which stoi would throw.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        // A process that vanishes between the listing and this read has an empty field and is not
        // counted. Zombies are left out too, so a killed child that nobody has reaped does not
        // keep the count above 0.
        if (statField(pid, 5) == std::to_string(group) && !ended(pid))
            ++members;
    }
    return members;
}

// This process's standard error in a file while the object lives, readable meanwhile.
class StderrInFile
{
public:
    // Replaces the descriptor, not the stdio stream, so direct writes to descriptor 2 are caught
    // as well as those through stderr. The flush comes first, to send text buffered earlier to the
    // old destination.
    explicit StderrInFile(std::string path) : mPath(std::move(path))
    {
        std::fflush(stderr);
        mSaved = ::dup(STDERR_FILENO);
        // O_TRUNC drops what an earlier object left at the same path. The tests that loop over
        // cases reuse one path and compare the whole text, so leftovers would fail them.
        const int file = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    // The flush must come before the descriptor is put back, or text still buffered would appear
    // on the real standard error and be absent from the file.
    ~StderrInFile()
    {
        std::fflush(stderr);
        ::dup2(mSaved, STDERR_FILENO);
        ::close(mSaved);
    }
    // With two copies, mSaved would be restored and closed twice, and the second close could hit a
    // descriptor opened since.
    StderrInFile(const StderrInFile&) = delete;
    StderrInFile& operator=(const StderrInFile&) = delete;

    std::string text() const { return readFile(mPath); }
    bool waitFor(const std::string& text) const
    {
        // The file is read afresh at each poll and searched from the start, so text that arrived
        // before the call counts too.
        return waitUntil([this, &text] { return readFile(mPath).find(text) != std::string::npos; });
    }

private:
    std::string mPath;
    int mSaved = -1;
};

// With exec, sleep takes over the shell's pid and no further process appears. The pid a script
// writes from $$ therefore stays the server's, and the count of group members in the tests below
// comes out exact.
const char* const kLongSleep = "exec sleep 600\n";

TEST(GdbServerCommand, WordsSplitAtBlanksOutsideQuotes)
{
    // The rows fix how quotes work. One that opens a word is removed with its partner and may
    // leave an empty word. One in the middle of a word still protects the blank but stays in the
    // text: a"b c"d is a single word, quotes included. A backslash before a quote gives a plain
    // quote, inside quotes and outside.
    const struct
    {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"a b  c ", {"a", "b", "c"}},
        {"\"/opt/my tools/srv\" --x", {"/opt/my tools/srv", "--x"}},
        {"srv \"xds110:{\\\"ap\\\":2}\"", {"srv", "xds110:{\"ap\":2}"}},
        {"srv \"with \\\"quoted blank\\\" inside\"", {"srv", "with \"quoted blank\" inside"}},
        {"srv xds110:{\\\"core\\\":1}", {"srv", "xds110:{\"core\":1}"}},
        {"srv a\"b c\"d", {"srv", "a\"b c\"d"}},
        {"srv \"\"", {"srv", ""}},
        {"   ", {}},
    };
    for (const auto& each : cases)
        EXPECT_EQ(splitCommandLine(each.line), each.words) << each.line;
}

TEST(GdbServerCommand, TheProgramPartAndTheShippedServer)
{
    FakeServers tools;
    tools.script("tvx-gdb-server", "exit 0\n");
    gdb_launcher::ServerCommand parsed;
    // A command of nothing but blanks has no program and is refused.
    EXPECT_FALSE(gdb_launcher::parseServerCommand("  \t", tools.directory(), parsed));

    ASSERT_TRUE(gdb_launcher::parseServerCommand("  \"/opt/my dir/server\" --a \"b c\"", tools.directory(), parsed));
    EXPECT_EQ(parsed.program, "/opt/my dir/server");
    // The rest is the text after the program as it was written, leading blank and quotes included,
    // while the words below have their quotes taken off.
    EXPECT_EQ(parsed.rest, " --a \"b c\"");
    EXPECT_FALSE(parsed.shipped);
    EXPECT_EQ(parsed.words, (std::vector<std::string>{"/opt/my dir/server", "--a", "b c"}));

    // A bare name is taken from the tools directory; with a directory part the name is used as it stands.
    ASSERT_TRUE(gdb_launcher::parseServerCommand("tvx-gdb-server --single", tools.directory(), parsed));
    EXPECT_TRUE(parsed.shipped);
    EXPECT_EQ(parsed.program, tools.path("tvx-gdb-server"));
    // No such file exists, so the name alone decides: its case does not matter and an .exe suffix
    // is accepted.
    ASSERT_TRUE(gdb_launcher::parseServerCommand("/elsewhere/TVX-GDB-SERVER.exe", tools.directory(), parsed));
    EXPECT_TRUE(parsed.shipped);
    EXPECT_EQ(parsed.program, "/elsewhere/TVX-GDB-SERVER.exe");
    // The whole name has to match; beginning like the shipped server's is not enough.
    ASSERT_TRUE(gdb_launcher::parseServerCommand("tvx-gdb-server-old", tools.directory(), parsed));
    EXPECT_FALSE(parsed.shipped);
}

TEST(GdbServerOutput, LongLinesGoInPiecesThatAreNeverReady)
{
    gdb_launcher::OutputLines lines;
    std::vector<std::pair<std::string, bool>> seen;
    // The flag is true for a complete line and false for a piece of one that went over the cap.
    // This is what keeps the end of an overlong line from passing for a ready record.
    const auto onLine = [&seen](const std::string& line, bool whole) { seen.emplace_back(line, whole); };
    const std::string ready = R"({"event":"ready","port":9})";
    // The first line is ten bytes of filler and a ready record longer than the cap; the second is
    // the same record alone, with a blank and a carriage return before its line feed.
    const std::string text = std::string(gdb_launcher::kMaxLineBytes + 10, 'x') + ready + "  \n" + ready + " \r\n";
    // In reads of odd sizes, as a pipe hands them over.
    for (std::size_t at = 0; at < text.size(); at += 4093)
        lines.append(text.data() + at, std::min<std::size_t>(4093, text.size() - at), onLine);
    lines.append("tail", 4, onLine);
    lines.finish(onLine);
    // Four calls are due: the first kMaxLineBytes of filler; the remainder of that line, its
    // trailing blanks kept because it is a piece; the record with blank and carriage return
    // stripped; and "tail", which has no line feed and is handed over by finish.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(gdb_launcher::kMaxLineBytes, 'x'), false));
    EXPECT_EQ(seen[1], std::make_pair(std::string(10, 'x') + ready + "  ", false));
    EXPECT_EQ(seen[2], std::make_pair(ready, true));
    EXPECT_EQ(seen[3], std::make_pair(std::string("tail"), true));

    // Being ready and having usable numbers are separate questions. A port given as text or above
    // 65535, or a unit size of 3, reads as 0, yet the record still counts as ready. Another event,
    // an array or plain text does not.
    const struct
    {
        std::string line;
        bool ready;
        int port;
        int lau;
    } records[] = {
        {R"({"v":1,"event":"ready","port":4000,"lau_size":2})", true, 4000, 2},
        {R"({"event":"ready"})", true, 0, 0},
        {R"({"event":"ready","port":"4000","lau_size":"2"})", true, 0, 0},
        {R"({"event":"ready","port":70000,"lau_size":3})", true, 0, 0},
        {R"({"event":"started","port":4000})", false, 0, 0},
        {R"(["event","ready"])", false, 0, 0},
        {"ready", false, 0, 0},
    };
    for (const auto& each : records)
    {
        // A fresh record for each row, since the zeros expected in later rows would otherwise be
        // hidden by the 4000 and 2 of the first.
        gdb_launcher::ReadyRecord record;
        EXPECT_EQ(gdb_launcher::parseReadyRecord(each.line, record), each.ready) << each.line;
        EXPECT_EQ(record.port, each.port) << each.line;
        EXPECT_EQ(record.lauInBytes, each.lau) << each.line;
    }
}

TEST(GdbServerLauncher, TheReadyRecordIsTakenAndOtherLinesRelayed)
{
    FakeServers servers;
    const std::string server = servers.script("tvx-gdb-server",
                                              "echo 'Waiting for the probe'\n"
                                              "echo '{\"event\":\"started\"}'\n"
                                              "echo 'a warning' >&2\n"
                                              "echo '{\"v\":1,\"event\":\"ready\",\"port\":4321,\"lau_size\":2}'\n"
                                              "echo 'after ready'\n" +
                                                  std::string(kLongSleep));
    GdbServerLauncher launcher;
    // In place before the start, so that lines relayed during start-up land in the file too. It is
    // destroyed before the launcher and the directory, both declared above it.
    const StderrInFile relayed(servers.path("stderr"));
    // The numbers are milliseconds: first the limit for the ready record, then the grace after
    // which a server other than the shipped one counts as started. The empty last argument means
    // that nothing can abandon the wait.
    ASSERT_TRUE(launcher.start("tvx-gdb-server --single", servers.directory(), 60000, 1000, {}))
        << launcher.getErrorString();
    EXPECT_TRUE(launcher.isShippedServer());
    EXPECT_EQ(launcher.getReportedPort(), 4321);
    EXPECT_EQ(launcher.getReportedLauInBytes(), 2);
    EXPECT_FALSE(launcher.hasExited());
    // The relay goes on after the start.
    EXPECT_TRUE(relayed.waitFor("after ready\n")) << relayed.text();
    // The server's two output streams have no fixed order between them, so each text is waited for
    // on its own.
    EXPECT_TRUE(relayed.waitFor("a warning\n")) << relayed.text();
    launcher.stop();
    const std::string text = relayed.text();
    EXPECT_NE(text.find("Waiting for the probe\n"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"event\":\"started\"}\n"), std::string::npos) << text;
    // The ready record is consumed by the launcher and must not show up among the relayed lines,
    // unlike the other JSON line checked above.
    EXPECT_EQ(text.find("\"ready\""), std::string::npos) << text;
}

TEST(GdbServerLauncher, ArgumentsReachTheServerAsWritten)
{
    FakeServers servers;
    // The script takes its first argument as the output file, drops it with shift and writes the
    // others one to a line, so an argument split or joined on the way would show. The blanks in
    // its own path test the quoting of the program.
    const std::string server =
        servers.script("my tools/fake server", "out=\"$1\"; shift\nprintf '%s\\n' \"$@\" > \"$out\"\n"
                                               "echo '{\"event\":\"ready\",\"port\":5}'\n" +
                                                   std::string(kLongSleep));
    const std::string arguments = servers.path("arguments.txt");
    GdbServerLauncher launcher;
    // This server is not the shipped one, so the end of the grace would also count as a start,
    // with port 0. A grace of a full minute makes sure that the ready record ends the wait, even
    // on a slow machine.
    ASSERT_TRUE(launcher.start("\"" + server + "\" \"" + arguments +
                                   "\" --single \"29H85xTU9,TU8-CPU1_JTAG\" \"xds110:{\\\"ap\\\":2}\" plain",
                               servers.directory(), 60000, 60000, {}))
        << launcher.getErrorString();
    EXPECT_FALSE(launcher.isShippedServer());
    EXPECT_EQ(launcher.getReportedPort(), 5);
    // No wait is needed: the script writes this file before its ready record, and the start
    // returned because of that record.
    EXPECT_EQ(readFile(arguments), "--single\n29H85xTU9,TU8-CPU1_JTAG\nxds110:{\"ap\":2}\nplain\n");
    launcher.stop();
}

TEST(GdbServerLauncher, AShippedNameWithADirectoryIsUsedAsItStands)
{
    FakeServers servers;
    // The two servers report different ports, 1111 from the tools directory and 2222 from
    // elsewhere, so the port tells which of them ran.
    servers.script("tvx-gdb-server", "echo '{\"event\":\"ready\",\"port\":1111}'\n" + std::string(kLongSleep));
    const std::string other =
        servers.script("other/TVX-GDB-SERVER.exe", "echo '{\"event\":\"ready\",\"port\":2222}'\n" + std::string(kLongSleep));
    GdbServerLauncher launcher;
    ASSERT_TRUE(launcher.start(other, servers.directory(), 60000, 1000, {})) << launcher.getErrorString();
    EXPECT_TRUE(launcher.isShippedServer());
    EXPECT_EQ(launcher.getReportedPort(), 2222);
    launcher.stop();
    // The same launcher is started again after a stop, and the port of the new server must replace
    // the old one.
    ASSERT_TRUE(launcher.start("tvx-gdb-server", servers.directory(), 60000, 1000, {})) << launcher.getErrorString();
    EXPECT_EQ(launcher.getReportedPort(), 1111);
}

TEST(GdbServerLauncher, AServerThatEndsDuringStartUp)
{
    FakeServers servers;
    // Blanks at the end of a line are dropped and those at its start are kept. A server ended by a
    // signal is reported with the bare signal number, so SIGTERM gives status 15 and not the 143 a
    // shell would show.
    const struct
    {
        std::string body;
        int status;
        std::string output;
    } cases[] = {
        {"echo 'Error: first' >&2\necho '  Error:  port in use  ' >&2\nexit 17\n", 17,
         "Error: first\n  Error:  port in use\n"},
        {"exit 0\n", 0, ""},
        {"kill -TERM $$\n", SIGTERM, ""},
    };
    for (const auto& each : cases)
    {
        const std::string server = servers.script("tvx-gdb-server", each.body);
        GdbServerLauncher launcher;
        const StderrInFile relayed(servers.path("stderr"));
        EXPECT_FALSE(launcher.start("tvx-gdb-server", servers.directory(), 60000, 1000, {})) << each.body;
        EXPECT_TRUE(launcher.exitedDuringStartup()) << each.body;
        EXPECT_TRUE(launcher.hasExited()) << each.body;
        EXPECT_EQ(launcher.getExitCode(), each.status) << each.body;
        EXPECT_EQ(launcher.getStartupOutput(), each.output) << each.body;
        EXPECT_EQ(launcher.getErrorString(),
                  "The GDB server exited during startup with status " + std::to_string(each.status) + ".")
            << each.body;
        // Read without waiting: when a start fails because the server ended, all its output must
        // already have been relayed by the time the call returns.
        EXPECT_EQ(relayed.text(), each.output);
    }

    // Only the last 8000 characters of what it said are kept.
    servers.script("tvx-gdb-server", "i=0\nwhile [ $i -lt 400 ]; do echo \"line $i of the server's start\" >&2; "
                                     "i=$((i+1)); done\nexit 3\n");
    GdbServerLauncher launcher;
    {
        const StderrInFile relayed(servers.path("stderr"));
        EXPECT_FALSE(launcher.start("tvx-gdb-server", servers.directory(), 60000, 1000, {}));
    }
    const std::string output = launcher.getStartupOutput();
    // The lines come to 12290 characters: 10 of 29, 90 of 30 and 300 of 31. The cut goes by
    // characters and not by lines, so the 8000 kept are the last 258 lines, 7998 characters, and
    // the two final characters of the line before them.
    EXPECT_EQ(output.size(), 8000u);
    EXPECT_EQ(output.substr(output.size() - 31), "line 399 of the server's start\n");
}

TEST(GdbServerLauncher, ReadyAndGoneAtOnce)
{
    FakeServers servers;
    servers.script("tvx-gdb-server", "echo '{\"event\":\"ready\",\"port\":7}'\nexit 0\n");
    GdbServerLauncher launcher;
    // The record decides: the start succeeds even if the server is already gone when its line is
    // read.
    ASSERT_TRUE(launcher.start("tvx-gdb-server", servers.directory(), 60000, 1000, {})) << launcher.getErrorString();
    EXPECT_EQ(launcher.getReportedPort(), 7);
    // The exit may be noticed some time after the record, hence the polling; it then counts as an
    // ordinary exit and not as one during start-up.
    EXPECT_TRUE(waitUntil([&launcher] { return launcher.hasExited(); }));
    EXPECT_EQ(launcher.getExitCode(), 0);
    EXPECT_FALSE(launcher.exitedDuringStartup());
}

TEST(GdbServerLauncher, StartFailures)
{
    GdbServerLauncher launcher;
    EXPECT_FALSE(launcher.start("   ", "/nonexistent", 1000, 1000, {}));
    EXPECT_EQ(launcher.getErrorString(), "The server command is empty.");
    EXPECT_FALSE(launcher.start("/nonexistent/tvx-gdb-server --single", "/nonexistent", 1000, 1000, {}));
    // With position 0, rfind can match only at the very beginning, which makes this a test for a
    // prefix. The system's reason that follows is left open.
    EXPECT_EQ(launcher.getErrorString().rfind("Unable to start the GDB server: ", 0), 0u) << launcher.getErrorString();
    EXPECT_EQ(launcher.getErrorString().back(), '.');
    // A program that could not be run is a failed start, not a server that has exited.
    EXPECT_FALSE(launcher.hasExited());
}

TEST(GdbServerLauncher, ANotReadyServerIsKilledWithItsGroup)
{
    FakeServers servers;
    // Passed to the script as $1. The script writes the pid of its background child there, which
    // is how the test can follow a process the launcher did not start itself.
    const std::string pids = servers.path("pids");
    servers.script("tvx-gdb-server", "sleep 600 &\necho $! > \"$1\"\necho 'still looking for the probe'\n" +
                                         std::string(kLongSleep));
    GdbServerLauncher launcher;
    const StderrInFile relayed(servers.path("stderr"));
    // The first poll waits until the script's background child exists, so the kill at the limit has it to
    // reach on a busy machine; false lets the wait run on to the limit.
    EXPECT_FALSE(launcher.start("tvx-gdb-server " + pids, servers.directory(), 300, 1000, [&pids] {
        waitUntil([&pids] { return pidIn(pids) > 0; });
        return false;
    }));
    EXPECT_EQ(launcher.getErrorString(), "The GDB server did not report readiness within 300 ms.");
    EXPECT_FALSE(launcher.exitedDuringStartup());
    const pid_t background = pidIn(pids);
    ASSERT_GT(background, 0);
    // The child belongs to the server's group and must die with it. The launcher is not its parent
    // and cannot wait for its end, so the test polls.
    EXPECT_TRUE(waitUntil([background] { return ended(background); }));
}

TEST(GdbServerLauncher, AnAbandonedWaitEndsTheServer)
{
    FakeServers servers;
    const std::string pids = servers.path("pids");
    servers.script("tvx-gdb-server", "sleep 600 &\necho $! > \"$1\"\necho $$ >> \"$1\"\n" + std::string(kLongSleep));
    int asked = 0;
    GdbServerLauncher launcher;
    // Given up once the server runs, long before the ready timeout of ten minutes.
    EXPECT_FALSE(launcher.start("tvx-gdb-server " + pids, servers.directory(), 600000, 1000,
                                [&asked, &pids]
                                {
                                    ++asked;
                                    // True once the file holds two line feeds, that is, both pids.
                                    // With no line feed both searches give npos, and with one they
                                    // give the same position, so the wait goes on.
                                    return readFile(pids).find('\n') != readFile(pids).rfind('\n');
                                }));
    EXPECT_EQ(launcher.getErrorString(), "The wait for the GDB server was abandoned.");
    EXPECT_GE(asked, 1);
    std::ifstream file(pids);
    pid_t background = -1;
    pid_t server = -1;
    // The order in which the script writes them: the background child first, then the script
    // itself.
    file >> background >> server;
    // Checked at once, unlike the background child: the server has to be dead by the time the
    // abandoned start returns.
    EXPECT_TRUE(ended(server));
    EXPECT_TRUE(waitUntil([background] { return ended(background); }));
}

TEST(GdbServerLauncher, AnotherServerCountsAsStartedAfterItsGraceAndStopLeavesNoneOfItsGroup)
{
    FakeServers servers;
    const std::string pids = servers.path("pids");
    const std::string server = servers.script("other-server", "sleep 600 &\nsleep 600 &\necho $$ > \"$1\"\n"
                                                              "echo 'serving on a port of its own'\n" +
                                                                  std::string(kLongSleep));
    GdbServerLauncher launcher;
    // This server sends no ready record. The start succeeds after the grace of 200 ms although the
    // limit for a record is ten minutes, and the port stays 0.
    ASSERT_TRUE(launcher.start(server + " " + pids, servers.directory(), 600000, 200, {}))
        << launcher.getErrorString();
    EXPECT_FALSE(launcher.isShippedServer());
    EXPECT_EQ(launcher.getReportedPort(), 0);
    // The grace may run out on a busy machine before the script has written its pid.
    ASSERT_TRUE(waitUntil([&pids] { return pidIn(pids) > 0; }));
    // The server leads a process group of its own, so its pid is also the number of the group.
    const pid_t group = pidIn(pids);
    // Three members: the two background sleeps, and the sleep that took the script's place through
    // exec.
    EXPECT_TRUE(waitUntil([group] { return liveMembers(group) == 3; }));
    launcher.stop();
    EXPECT_TRUE(waitUntil([group] { return liveMembers(group) == 0; }));
    // A second stop finds no server left and must simply return.
    launcher.stop();
}

// The SIGINT bit of the signals pending for a whole process.
bool interruptPending(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // The ShdPnd line is a hexadecimal mask in which signal n has bit n - 1; SIGINT is 2, so its
    // bit is 0x2. SigPnd would cover a single thread, while a signal sent to a process is held
    // here. If the process is gone, the text is empty and the answer is false.
    while (std::getline(status, line))
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
    return false;
}

// Started from a thread that then ends, the server gets no signal; when the whole process is killed it gets
// SIGINT. It blocks the signal, so that it stays pending where the test can see it.
void startThenDie(const std::string& command, const fs::path& tools, const std::string& pids)
{
    // The server must not hold the death test's pipe, whose end tells the parent that this process ended.
    for (int fd = 3; fd < 1024; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    GdbServerLauncher launcher;
    bool started = false;
    pid_t starter = 0;
    // Linux sends the parent-death signal when the thread that created the child ends, not when
    // the whole process does. A server started directly from this short-lived thread would
    // therefore be interrupted right after the start.
    std::thread(
        [&]
        {
            // The kernel's thread id is needed, because it names the entry under /proc/self/task;
            // std::thread::id does not give it.
            starter = static_cast<pid_t>(::syscall(SYS_gettid));
            started = launcher.start(command, tools, 60000, 1000, {});
        })
        .join();
    // Each failure leaves with a status of its own, 2 to 4, which the death test reports in place
    // of the expected SIGKILL. _Exit runs no destructors.
    if (!started)
        std::_Exit(2);
    // The join may return slightly before the kernel has removed the thread. Checking for a
    // pending signal earlier could miss one that is still to come.
    if (!waitUntil([starter] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); }))
        std::_Exit(3);
    const pid_t server = pidIn(pids);
    // The server must be alive and without a pending SIGINT here, or the signal seen after the
    // kill would prove nothing.
    if (server <= 0 || ended(server) || interruptPending(server))
        std::_Exit(4);
    ::raise(SIGKILL);
}

TEST(GdbServerLauncher, AServerGetsSigintWhenItsStarterIsKilled)
{
    FakeServers servers("TVX_LAUNCHER_TEST_DIRECTORY");
    const std::string pids = servers.path("pids");
    // Written in python3 because a shell script has no means to block a signal. The pid goes into
    // the file before the ready record, so it can be read as soon as the start returns.
    const std::string server = servers.script(
        "tvx-gdb-server",
        "import os, signal, sys, time\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])\n"
        "open(sys.argv[1], 'w').write(str(os.getpid()))\n"
        "print('{\"event\":\"ready\",\"port\":5}', flush=True)\n"
        "time.sleep(600)\n",
        "#!/usr/bin/env python3");
    // In this style the child is a new run of the test program and not a fork in the middle of
    // this one. It repeats the lines above, writing the same script into the shared directory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startThenDie("tvx-gdb-server " + pids, servers.directory(), pids), ::testing::KilledBySignal(SIGKILL),
                "");
    const pid_t orphan = pidIn(pids);
    ASSERT_GT(orphan, 0);
    // Waits for either outcome so that a wrong one ends the wait at once. The check below then
    // tells them apart: an ended server got something other than the SIGINT it blocks.
    EXPECT_TRUE(waitUntil([orphan] { return interruptPending(orphan) || ended(orphan); }));
    EXPECT_FALSE(ended(orphan));
    ::kill(orphan, SIGKILL);
}

TEST(GdbServerLauncher, ReadyRecordsWithoutAPortOrUnitSizeReadZero)
{
    FakeServers servers;
    // One record lacks both members, the other gives them as text. Either way the server counts as
    // started and both values read 0.
    for (const std::string record : {R"({"v":1,"event":"ready","tool":"tvx-gdb-server 2.5.1-1"})",
                                     R"({"event":"ready","port":"4000","lau_size":"2"})"})
    {
        servers.script("tvx-gdb-server", "echo '" + record + "'\n" + kLongSleep);
        GdbServerLauncher launcher;
        ASSERT_TRUE(launcher.start("tvx-gdb-server", servers.directory(), 60000, 1000, {})) << record;
        EXPECT_EQ(launcher.getReportedPort(), 0) << record;
        EXPECT_EQ(launcher.getReportedLauInBytes(), 0) << record;
        EXPECT_FALSE(launcher.hasExited()) << record;
    }
}

TEST(GdbServerLauncher, AServerThatEndsAfterItsRecordTellsHowItEnded)
{
    FakeServers servers;
    // The same rule as for exits during start-up: an exit code as it is, a signal as its bare
    // number.
    const struct
    {
        std::string end;
        int status;
    } cases[] = {{"exit 3\n", 3}, {"kill -TERM $$\n", SIGTERM}};
    for (const auto& each : cases)
    {
        servers.script("tvx-gdb-server", "echo '{\"event\":\"ready\",\"port\":9}'\n" + each.end);
        GdbServerLauncher launcher;
        ASSERT_TRUE(launcher.start("tvx-gdb-server", servers.directory(), 60000, 1000, {})) << each.end;
        EXPECT_EQ(launcher.getReportedPort(), 9);
        EXPECT_TRUE(waitUntil([&launcher] { return launcher.hasExited(); })) << each.end;
        EXPECT_EQ(launcher.getExitCode(), each.status) << each.end;
        EXPECT_FALSE(launcher.exitedDuringStartup()) << each.end;
    }
}

TEST(GdbServerLauncher, AfterStopNoProcessOfTheServersGroupIsLeft)
{
    FakeServers servers;
    const std::string pids = servers.path("pids");
    servers.script("tvx-gdb-server", "sleep 600 &\necho $$ > \"$1\"\necho '{\"event\":\"ready\",\"port\":9}'\n" +
                                         std::string(kLongSleep));
    GdbServerLauncher launcher;
    ASSERT_TRUE(launcher.start("tvx-gdb-server " + pids, servers.directory(), 60000, 1000, {}))
        << launcher.getErrorString();
    // Needs no wait, since the script writes its pid before the ready record that ended the start.
    const pid_t group = pidIn(pids);
    ASSERT_GT(group, 0);
    // A negative pid addresses the group, and signal 0 sends nothing but tells whether the group
    // has a member.
    EXPECT_EQ(::kill(-group, 0), 0) << "the group runs";
    launcher.stop();
    // The server itself is reaped by the stop; its background child goes to whoever reaps orphans.
    EXPECT_TRUE(waitUntil([group] { return ::kill(-group, 0) == -1 && errno == ESRCH; }));
}

// The bytes this process holds allocated now: the sanitizer's count (freed blocks it keeps in quarantine
// do not count), or the C library's.
std::size_t liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // Large blocks are mapped separately and appear in hblkhd, not in uordblks, so a big line
    // buffer would go unnoticed without the sum. The fields of mallinfo2 are size_t, while those
    // of the older mallinfo are int and can overflow.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

TEST(GdbServerLauncher, TenMebibytesOfStartUpErrorLinesKeepTheLast8000Characters)
{
    FakeServers servers;
    // 104858 lines of 100 bytes: a little over 10 MiB.
    servers.script("tvx-gdb-server",
                   "import sys\n"
                   "for i in range(104858):\n"
                   "    sys.stderr.write('%07d %s\\n' % (i, 'e' * 91))\n"
                   "sys.stderr.flush()\n"
                   "sys.exit(1)\n",
                   "#!/usr/bin/env python3");
    GdbServerLauncher launcher;
    std::string relayedText;
    {
        const StderrInFile relayed(servers.path("stderr"));
        EXPECT_FALSE(launcher.start("tvx-gdb-server", servers.directory(), 120000, 1000, {}));
        relayedText = relayed.text();
    }
    EXPECT_EQ(launcher.getErrorString(), "The GDB server exited during startup with status 1.");
    // Seven digits, a blank, 91 letters and a line feed make 100 bytes; times 104858 that is
    // 10485800, 40 more than 10 MiB.
    EXPECT_EQ(relayedText.size(), 10485800u) << "every line is relayed";
    const std::string output = launcher.getStartupOutput();
    ASSERT_EQ(output.size(), 8000u);
    // The lines have no trailing blanks to strip, so the kept text must equal the end of the
    // relayed text: exactly 80 whole lines.
    EXPECT_EQ(output, relayedText.substr(relayedText.size() - 8000));
}

TEST(GdbServerLauncher, TenMebibytesWithoutALineFeedKeepMemoryBoundedAndEndInTheTimeout)
{
    FakeServers servers;
    const std::string written = servers.path("written");
    servers.script("tvx-gdb-server",
                   "import sys, time\n"
                   "for i in range(160):\n"
                   "    sys.stdout.write('o' * 65536)\n"
                   "    sys.stdout.flush()\n"
                   "    sys.stderr.write('e' * 65536)\n"
                   "    sys.stderr.flush()\n"
                   "open(sys.argv[1], 'w').close()\n"
                   "time.sleep(600)\n",
                   "#!/usr/bin/env python3");
    GdbServerLauncher launcher;
    // Taken after the launcher is constructed and before the start, so the difference below covers
    // what the run itself adds.
    const std::size_t before = liveHeapBytes();
    std::size_t most = before;
    bool allWritten = false;
    std::string relayedText;
    {
        const StderrInFile relayed(servers.path("stderr"));
        // The wait for a ready record that never comes is generous enough for the 20 MiB to pass through.
        EXPECT_FALSE(launcher.start("tvx-gdb-server " + written, servers.directory(), 20000, 1000,
                                    [&]
                                    {
                                        // The callback is polled during the wait and serves as a
                                        // probe: it samples the heap and, by returning false, lets
                                        // the wait run to its limit.
                                        most = std::max(most, liveHeapBytes());
                                        // The script creates this file after its last write. A
                                        // full pipe blocks the writer, so the file also shows that
                                        // the launcher kept reading.
                                        allWritten = allWritten || fs::exists(written);
                                        return false;
                                    }));
        relayedText = relayed.text();
    }
    EXPECT_EQ(launcher.getErrorString(), "The GDB server did not report readiness within 20000 ms.");
    EXPECT_TRUE(allWritten) << "the server was still writing at the end of the wait";
    // The limit is 2 MiB against 20 MiB sent. The subtraction cannot wrap, because most starts at
    // before and only grows.
    EXPECT_LT(most - before, std::size_t{2} << 20) << "the launcher held more than its line cap";
    // Both streams are relayed in pieces of 64 KiB, each on a line of its own.
    EXPECT_EQ(std::count(relayedText.begin(), relayedText.end(), 'o'), 10485760);
    EXPECT_EQ(std::count(relayedText.begin(), relayedText.end(), 'e'), 10485760);
    // Each stream gives 160 pieces, and each piece has a line feed added.
    EXPECT_EQ(std::count(relayedText.begin(), relayedText.end(), '\n'), 320);
    EXPECT_LE(launcher.getStartupOutput().size(), 8000u);
}

} // namespace
} // namespace gdb_server_launcher_cases
