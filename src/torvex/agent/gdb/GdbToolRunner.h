#pragma once

#include "utils/SubprocessRunner.h"

#include <memory>
#include <rapidjson/document.h>
#include <string>
#include <vector>

class GdbServerLauncher;

namespace agent
{

// Runs tvx-gdb (and, for the kept GDB session, tvx-gdb-server) as child processes for the agent's GDB tools,
// and condenses each run into a RunOutcome: the script's result, or a message that names the failing layer,
// explains its exit status, shows the command and says what to do next. Children get argument vectors, never
// a shell; the only command texts are the server's, which the GDB server launcher splits again.
//
// One thread calls the runner, one operation at a time; another may cancel through canceller() while a run
// or a session start is in progress.
class GdbToolRunner
{
public:
    // The server a call runs against, with the options of a server the call starts itself. The tool
    // handlers guarantee the bounds.
    struct Connection
    {
        std::string target;
        std::string emuPort;
        std::string sessionId;
        int port = 0;    // 1 to 65535; 0: none
        int core = -1;   // 1 to 3; -1: none
        int ap = -1;     // 0 to 255; -1: none
        int lauSize = 0; // 1 or 2; 0: inferred
        std::string ccsBasePath;
        std::string elf;
    };

    // What one run or one session start produced; every operation that fills one resets it first.
    struct RunOutcome
    {
        bool hasExitCode = false;
        bool timedOut = false;
        int exitCode = -1;
        std::string layer; // "client" or "server"
        std::string exitMeaning;
        std::string command;
        rapidjson::Document document; // tvx-gdb's whole result document; null without one
        rapidjson::Document result;   // its "result" member; null when the script emitted nothing
        std::string traceback;
        std::string error;
        std::string diagnostics;
        bool targetHint = true;

        void reset();
    };

    // The most a run captures of each output stream.
    static constexpr std::size_t kCaptureLimit = subprocess::SubprocessRunner::kOutputLimit;
    // What diagnostics keep of a child's standard error, behind "...".
    static constexpr std::size_t kDiagnosticsLimit = 2000;
    static constexpr int kSessionReadyTimeoutMs = 30000;
    static constexpr int kSessionStartupGraceMs = 3000;

    GdbToolRunner();
    // Stops an active session.
    ~GdbToolRunner();
    GdbToolRunner(const GdbToolRunner&) = delete;
    GdbToolRunner& operator=(const GdbToolRunner&) = delete;

    // TORVEX_GDB_TOOLS_DIR when set and not empty, otherwise the running executable's directory (an
    // exception when that cannot be read).
    static std::string toolsDirectory();

    // Runs the Lua `script` with tvx-gdb against the server `connection` names; true with the emitted value
    // in the outcome's result, false with its error.
    bool runScript(const Connection& connection, const std::string& script, int timeoutMs, RunOutcome& outcome);
    // tvx-gdb's symbol listing of the ELF `file` (names containing `filter`, locals too when `includeLocal`,
    // at most `limit`), and its answer for the one symbol `name`.
    bool listSymbols(const std::string& file, const std::string& filter, bool includeLocal, int limit, int timeoutMs,
                     RunOutcome& outcome);
    bool lookupSymbol(const std::string& file, const std::string& name, int timeoutMs, RunOutcome& outcome);

    // Starts the one GDB session: a tvx-gdb-server for the connection's target and probe, which halts the
    // target when it attaches unless `nonIntrusive`. True with the session's description in `info`.
    bool launchSession(const Connection& connection, bool nonIntrusive, rapidjson::Document& info, RunOutcome& outcome);
    // False with lastError() when no session is active.
    bool stopSession();
    void stopSessionQuietly();
    bool getSessionInfo(rapidjson::Document& info) const;
    // The active session's id; empty without one.
    const std::string& sessionId() const { return mSessionId; }
    // True when the session's server has exited: the session is then stopped and `message` says so.
    bool checkSessionEnded(std::string& message);
    const std::string& lastError() const { return mLastError; }

    // Reset before a call's work, cancelled from any thread to end the child that the call waits for.
    subprocess::SubprocessCanceller& canceller() { return *mCanceller; }

    // The pieces runs are made of, public for their tests.
    // Quoted for a command line a splitter takes apart again: unchanged unless empty or holding a blank, a
    // tab or a quote; otherwise in double quotes with '"' and '\' escaped.
    static std::string quoteArgument(const std::string& text);
    // Always in double quotes, '"' escaped and backslashes single, trailing slashes and backslashes dropped.
    static std::string quotePathArgument(const std::string& text);
    // A tvx-gdb-server command line's arguments (after the program).
    static std::string serverArguments(const Connection& connection, int port, bool nonIntrusive, bool single);
    // A TCP port free on the loopback interface at the moment of the call; 0 when none was found.
    static int findFreePort();
    // A child's standard error without the TI emulation software's noise lines, trimmed, at most the last
    // kDiagnosticsLimit bytes behind "...".
    static std::string filterServerLog(const std::string& text);
    // The rest of the last line that begins with "Error: "; empty without one.
    static std::string lastErrorLine(const std::string& text);
    // Writes the failure message of the outcome's non-zero exit status into its error.
    static void describeFailure(const std::string& detail, RunOutcome& outcome);
    // Condenses a finished tvx-gdb run (the outcome's command already set) into the outcome.
    static bool readClientRun(const subprocess::SubprocessRunner::Result& run, int timeoutMs, RunOutcome& outcome);

private:
    bool runClient(const std::string& program, const std::vector<std::string>& args, const std::string& stdinText,
                   int timeoutMs, RunOutcome& outcome);
    bool prepareSymbolsRun(std::vector<std::string>& args, std::string& program, RunOutcome& outcome);
    bool failSession(const std::string& message, RunOutcome& outcome);

    std::string mLastError;
    std::unique_ptr<GdbServerLauncher> mLauncher;
    std::string mSessionId;
    int mSessionPort = 0;
    int mSessionLauInBytes = 0;
    rapidjson::Document mSessionInfo;
    unsigned long long mSessionCounter = 0;
    std::unique_ptr<subprocess::SubprocessCanceller> mCanceller;
};

} // namespace agent
