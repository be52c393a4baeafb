/*
 * Carries what surrounds a run's real work: the options become a checked Connection, a server may
 * be started that fills in port and unit size, and the end state becomes one Outcome that is
 * written out and returned as exit status. readConnection has to come first, and channelText
 * belongs after ServerStart::start, which may replace the port. The client's process-wide stop
 * request, together with timedOut(), decides whether a failure counts as an interrupt or a
 * timeout. statusAfterRun must see the outcome before finishRun, which writes it.
 */
#include "tvx-gdb/program/TvxGdbRun.h"

#include "torvex/host/GdbExitStatus.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/program/TvxGdbWatchdogs.h"
#include "tvx-gdb/script/GdbScript.h"
#include "utils/PluginLibrary.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include <iostream>
#include <sstream>

namespace po = boost::program_options;

namespace tvxgdb
{

namespace
{

constexpr const char* kInterruptedText = "Interrupted (Ctrl-C).";
constexpr const char* kCancelledText = "Cancelled by user.";

// A status without a meaning in the server's table gives false, and ServerStart::start then keeps
// reporting a plain connection failure.
bool isServerStatus(int status)
{
    return gdbexit::meaningOf(gdbexit::Program::server, status) != nullptr;
}

// "script:7" of "script:7: ...": up to the second colon of the first colon, digits, colon.
std::string positionIn(const std::string& text)
{
    // In "script:7: bad" the first colon is followed by the digit 7 and another colon, so
    // "script:7" is returned. In "a: b:12: x" the first colon is followed by a space, the search
    // goes on from the second, and the result is "a: b:12".
    for (std::size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1))
    {
        std::size_t at = colon + 1;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at > colon + 1 && at < text.size() && text[at] == ':')
            return text.substr(0, at);
    }
    return "";
}

} // namespace

bool readConnection(const po::variables_map& options, Connection& connection, std::string& error)
{
    connection.url = options["url"].as<std::string>();
    connection.port = options["port"].as<int>();
    // defaulted() tells a typed port from the default even when both are the same number;
    // ServerStart::start replaces only a port that was not typed.
    connection.portGiven = !options["port"].defaulted();
    if (connection.port < 1 || connection.port > 65535)
    {
        error = (boost::format("Invalid port %1%; expecting 1 to 65535.") % connection.port).str();
        return false;
    }
    const std::string endian = options["endian"].as<std::string>();
    if (endian != "big" && endian != "little")
    {
        error = "Invalid endianness; expecting 'big' or 'little'.";
        return false;
    }
    connection.littleEndian = endian == "little";
    // Without the option lauOption stays 0, which settleLauSize takes as "not given".
    if (options.count("lausize"))
    {
        connection.lauOption = options["lausize"].as<int>();
        if (connection.lauOption != 1 && connection.lauOption != 2)
        {
            error = "Invalid LAU size; expecting 1 or 2.";
            return false;
        }
    }
    if (options.count("server-cmd"))
        connection.serverCommand = options["server-cmd"].as<std::string>();
    connection.startDelayMs = options["server-start-delay"].as<int>();
    connection.readyTimeoutMs = options["server-ready-timeout"].as<int>();
    return true;
}

std::string channelText(const Connection& connection)
{
    return connection.url + ":" + std::to_string(connection.port);
}

bool ServerStart::start(Connection& connection, int timeoutMs, Outcome& failure)
{
    if (connection.serverCommand.empty())
        return true;
    if (mLauncher.start(connection.serverCommand, PluginLibrary::ownBinaryDirectory(), connection.readyTimeoutMs,
                        connection.startDelayMs, [] { return GdbClient::isInterruptRequested(); }))
    {
        if (mLauncher.getReportedPort() > 0 && !connection.portGiven)
            connection.port = mLauncher.getReportedPort();
        mReportedLau = mLauncher.getReportedLauInBytes();
        return true;
    }
    failure = Outcome{kConnection, "client", mLauncher.getErrorString()};
    const int serverStatus = mLauncher.getExitCode();
    // The stop request is tested first because giving up the wait for it also makes the launcher
    // fail. A timeout raises the same request, so timedOut() has to tell the two apart.
    if (GdbClient::isInterruptRequested())
        failure = timedOut() ? Outcome{kTimedOut, "client", timeoutText(timeoutMs)}
                             : Outcome{kInterrupted, "client", kInterruptedText};
    else if (mLauncher.isShippedServer() && mLauncher.exitedDuringStartup() && serverStatus != 0 &&
             isServerStatus(serverStatus))
    {
        failure.status = serverStatus;
        failure.layer = "server";
        // Status and layer are the server's from here on; when its output has no "Error: " line,
        // the text stays the launcher's.
        const std::string line = lastErrorLine(mLauncher.getStartupOutput());
        if (!line.empty())
            failure.error =
                (boost::format("The GDB server exited during startup with status %1%: %2%") % serverStatus % line)
                    .str();
    }
    return false;
}

ClientClose::~ClientClose()
{
    mClient.close();
}

void settleLauSize(GdbClient& client, int lauOption, int reportedLau)
{
    // The ready record wins over what the client learned from the target, and 0 means unknown.
    // With no option and a reported size of 2 the client gets 2; with nothing known from either
    // source it gets 1.
    const int serverLau = reportedLau > 0 ? reportedLau : client.getTargetLauInBytes();
    if (lauOption > 0)
    {
        client.lauSize = lauOption;
        // An unknown server size cannot disagree, so it gives no warning. The option is kept even
        // when the sizes differ.
        if (serverLau > 0 && serverLau != lauOption)
            std::cerr << boost::format("Warning: --lausize %1% disagrees with the server, whose target has %2%-byte "
                                       "addressable units; reads longer than one packet return data from the wrong "
                                       "addresses. Omit --lausize to use the server's.") %
                             lauOption % serverLau
                      << std::endl;
        return;
    }
    client.lauSize = serverLau > 0 ? serverLau : 1;
}

void statusAfterRun(GdbClient& client, const std::string& channel, Outcome& outcome)
{
    if (outcome.status == kSuccess || !client.isOutOfStep())
        return;
    // The position has to be taken before the error text is replaced below, since that text is its
    // only source.
    const std::string position = positionIn(outcome.error);
    outcome.status = kConnection;
    outcome.error = position.empty()
                        ? (boost::format("The GDB server at %1% stopped answering.") % channel).str()
                        : (boost::format("The GDB server at %1% stopped answering (at %2%).") % channel % position).str();
}

std::string lastErrorLine(const std::string& output)
{
    std::istringstream lines(output);
    std::string line;
    std::string found;
    while (std::getline(lines, line))
    {
        boost::algorithm::trim(line);
        // rfind with position 0 matches only at the start of the line, and 7 is the length of
        // "Error: ". A line with nothing after the prefix loses its blank to the trim above and
        // does not match, so an earlier message survives it.
        if (line.rfind("Error: ", 0) == 0)
            found = boost::algorithm::trim_copy(line.substr(7));
    }
    return found;
}

std::string timeoutText(int timeoutMs)
{
    return (boost::format("The run did not finish within %1% ms (--timeout).") % timeoutMs).str();
}

int finishRun(Outcome outcome, const GdbScript* host, bool load, int timeoutMs)
{
    // A run that succeeded keeps its success even when a stop request arrived near its end. For a
    // failure the timeout text overrides both the cancelled and the interrupted text.
    if (GdbClient::isInterruptRequested() && outcome.status != kSuccess)
    {
        outcome.error = load ? kCancelledText : kInterruptedText;
        if (timedOut())
        {
            outcome.status = kTimedOut;
            outcome.error = timeoutText(timeoutMs);
        }
        else
            outcome.status = kInterrupted;
    }
    if (!outcome.error.empty())
        writeErrorLine(outcome.error);
    if (host && !host->traceback.empty())
    {
        std::string text = "Lua traceback:\n";
        std::istringstream lines(host->traceback);
        std::string line;
        while (std::getline(lines, line))
            text += "  " + line + "\n";
        std::cerr << text << std::flush;
    }
    // The document gets the adjusted outcome, so the status in it and the returned exit status
    // agree.
    writeResultDocument(outcome, host);
    return outcome.status;
}

} // namespace tvxgdb
