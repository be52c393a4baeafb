#pragma once

#include "tvx-gdb/launcher/GdbServerLauncher.h"
#include "tvx-gdb/program/TvxGdbReport.h"

#include <boost/program_options/variables_map.hpp>

#include <string>

class GdbClient;
class GdbScript;

// What the script and load commands share: the connection options, the server started on demand, the
// client's unit size, the reading of a server that stopped answering, and the final report.
namespace tvxgdb
{

struct Connection
{
    std::string url;
    int port = 0;
    bool portGiven = false;
    bool littleEndian = true;
    // --lausize, 0 when not given.
    int lauOption = 0;
    std::string serverCommand;
    int startDelayMs = 0;
    int readyTimeoutMs = 0;
};

// The checks of --port, --endian and --lausize; false with the usage error's text.
bool readConnection(const boost::program_options::variables_map& options, Connection& connection,
                    std::string& error);

// "host:port".
std::string channelText(const Connection& connection);

// The server of --server-cmd, started from the program's directory; it waits with the client's stop request
// as its reason to give up.
class ServerStart
{
public:
    // True when there is no command or the server started; the reported port then replaces an unset --port.
    // False with the outcome to report: status 5 and the launcher's text, 8 or 130 after a stop request, or
    // the shipped server's own status when it exited during start-up.
    bool start(Connection& connection, int timeoutMs, Outcome& failure);
    // The unit size the ready record reported, 0 when none.
    int reportedLau() const { return mReportedLau; }
    void stop() { mLauncher.stop(); }

private:
    GdbServerLauncher mLauncher;
    int mReportedLau = 0;
};

// Closes an opened client on every way out, exceptions included.
class ClientClose
{
public:
    explicit ClientClose(GdbClient& client) : mClient(client) {}
    ~ClientClose();
    ClientClose(const ClientClose&) = delete;
    ClientClose& operator=(const ClientClose&) = delete;

private:
    GdbClient& mClient;
};

// The client's unit size: --lausize when given (with a warning when the server says otherwise), else the
// server's (its ready record, or the target description), else 1.
void settleLauSize(GdbClient& client, int lauOption, int reportedLau);

// A failed run whose client fell out of step with the server becomes a connection error naming the channel
// and, when the error text holds one, the script position.
void statusAfterRun(GdbClient& client, const std::string& channel, Outcome& outcome);

// The text after "Error: " of the last line that begins with it (lines and that text trimmed), or "".
std::string lastErrorLine(const std::string& output);

// The text of a run that --timeout ended.
std::string timeoutText(int timeoutMs);

// The end of the script and load commands: a stop request turns a failure into 130 (or 8 after --timeout),
// then the error, the traceback and the document are written. Returns the exit status.
int finishRun(Outcome outcome, const GdbScript* host, bool load, int timeoutMs);

} // namespace tvxgdb
