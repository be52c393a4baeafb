#pragma once

#include "ChildProcess.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// tvx-gdb as a process, in a tree staged like an installation, and the servers it talks to.
namespace tvx_gdb_program
{

// tvx-gdb and tvx-gdb-server side by side in a temporary directory: plugins/ with the simulator and the
// socket serial plug-in, targets/ with the shipped target files and descriptions and the test definitions
// (tests/data/tvx-gdb), scripts/ with the shipped recipes, the cjson module, and an empty home directory.
class TvxGdbStage
{
public:
    TvxGdbStage();
    ~TvxGdbStage();
    TvxGdbStage(const TvxGdbStage&) = delete;
    TvxGdbStage& operator=(const TvxGdbStage&) = delete;

    const std::string& directory() const { return mDirectory; }
    std::string program() const { return mDirectory + "/tvx-gdb"; }
    std::string server() const { return mDirectory + "/tvx-gdb-server"; }
    std::string home() const { return mDirectory + "/home"; }
    // A new empty directory for one test's files, removed with the stage.
    std::string makeDirectory(const std::string& name) const;

private:
    std::string mDirectory;
};

// The stage, made on first use and shared by the program's tests.
const TvxGdbStage& stage();

using Environment = std::map<std::string, std::string>;

struct TvxGdbRun
{
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// One tvx-gdb process with standard output on a pipe and standard error in a file, HOME at the stage's;
// it is killed when it outlives its deadline, and when the object goes.
class TvxGdbProcess
{
public:
    TvxGdbProcess(const std::vector<std::string>& arguments, const Environment& environment = {},
                  const std::string& inputPath = "");
    pid_t pid() const { return mChild.pid(); }
    void signal(int number) { mChild.signal(number); }
    std::string errorText() const;
    // Waits until standard error holds `text` (true) or the deadline passes.
    bool waitForError(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(90)) const;
    TvxGdbRun finish(std::chrono::seconds deadline = std::chrono::seconds(180));

private:
    std::string mErrorPath;
    ChildProcess mChild;
};

// Runs tvx-gdb to its end.
TvxGdbRun runTvxGdb(const std::vector<std::string>& arguments, const Environment& environment = {},
                    const std::string& inputPath = "");

// The one document of a run: the only line of standard output, parsed; null when the output is not
// exactly one line of JSON.
boost::json::value documentOf(const TvxGdbRun& run);
// Compact JSON with the members of every object sorted by name.
std::string sortedJson(const boost::json::value& value);
// The document's member names in their order, as python3's json reads them; empty when it cannot.
std::vector<std::string> memberOrder(const std::string& line);

// tvx-gdb-server of the stage on the simulator with a reserved port, its standard error in a file.
class SimulatorServer
{
public:
    explicit SimulatorServer(const std::string& configuration = "Sim29_JTAG");
    ~SimulatorServer();
    SimulatorServer(const SimulatorServer&) = delete;
    SimulatorServer& operator=(const SimulatorServer&) = delete;

    bool ready() const { return mReady; }
    unsigned short port() const { return mPort.port(); }
    pid_t pid() const { return mChild->pid(); }
    void kill();
    std::string errorText() const;

private:
    PortReservation mPort;
    std::string mErrorPath;
    std::unique_ptr<ChildProcess> mChild;
    bool mReady = false;
};

// The --server-cmd text that starts the stage's server on the simulator at `port`.
std::string serverCommand(unsigned short port, const std::string& configuration = "Sim29_JTAG",
                          const std::string& program = "tvx-gdb-server");

// Sets bytes 18-19 (e_machine) of an ELF file.
void patchMachine(const std::string& path, unsigned short machine);

std::string readWholeFile(const std::string& path);
// An executable shell script; returns its path.
std::string writeScript(const std::string& path, const std::string& body);
// Gone, or a zombie nobody has reaped: either way it runs no more.
bool processEnded(pid_t pid);
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(90));

} // namespace tvx_gdb_program
