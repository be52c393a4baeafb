#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gdb_server_program
{

// A copy of tvx-gdb-server in a temporary directory laid out like an installation: plugins/ with the
// simulator and the TI plug-in's stand-in (each when asked), targets/ with the test definitions and the
// test description gdb/c29xx.xml (no c28xx.xml), and the cjson module the definitions need.
class GdbServerStage
{
public:
    struct Parts
    {
        bool simulator = true;
        bool tiStandIn = true;
    };

    GdbServerStage() : GdbServerStage(Parts{}) {}
    explicit GdbServerStage(Parts parts);
    ~GdbServerStage();
    GdbServerStage(const GdbServerStage&) = delete;
    GdbServerStage& operator=(const GdbServerStage&) = delete;

    const std::string& directory() const { return mDirectory; }
    std::string program() const { return mDirectory + "/tvx-gdb-server"; }
    // An empty directory for the run's files (a home, an EmuPack), removed with the stage.
    std::string makeDirectory(const std::string& name) const;

private:
    std::string mDirectory;
};

// The stage with every part, made on first use.
const GdbServerStage& fullStage();

struct ServerRun
{
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// One server process with standard output on a pipe and standard error in a file; HOME points at an empty
// directory so that no user's target definitions join in.
class ServerProcess
{
public:
    ServerProcess(const GdbServerStage& stage, const std::vector<std::string>& arguments);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The first line on standard output (the ready record), with a generous deadline.
    std::optional<std::string> readyLine();
    void interrupt() { mChild.signal(SIGINT); }
    pid_t pid() const { return mChild.pid(); }
    // Standard error so far.
    std::string errorText() const;
    // Waits until standard error holds `text` (true) or the deadline passes.
    bool waitForError(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(60)) const;
    // Waits for the end (killing the process at the deadline) and collects the outputs.
    ServerRun finish(std::chrono::seconds deadline = std::chrono::seconds(90));

private:
    std::string mErrorPath;
    ChildProcess mChild;
};

ServerRun runServer(const GdbServerStage& stage, const std::vector<std::string>& arguments);

// A loopback port that nobody listens on now (the system may hand it out again later).
unsigned short freePort();

// gdb -batch with the commands, against 127.0.0.1:port, with the architecture left to gdb.
struct GdbRun
{
    int status = -1;
    std::string out;
    std::string err;
};
GdbRun runGdb(unsigned short port, const std::vector<std::string>& commands);

} // namespace gdb_server_program
