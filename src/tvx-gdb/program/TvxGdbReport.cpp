/*
 * Turns the end of a command into an error line on standard error and, when standard output was
 * reserved, one line of JSON. The document writers share one envelope and one output step, which
 * drops the document when there is no reservation, so callers need not test for it. The
 * reservation is process-wide state and has to be made before anything is printed.
 */
#include "tvx-gdb/program/TvxGdbReport.h"

#include "tvx-gdb/script/GdbScript.h"
#include "utils/ReservedStdout.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/json/serialize.hpp>

#include <cstring>
#include <iostream>

namespace tvxgdb
{

namespace
{

// "error" is left out when the text is empty, so a reader can take its presence as a sign of
// failure.
boost::json::object resultEnvelope(int status, const std::string& layer, const std::string& error)
{
    boost::json::object document;
    document["report"] = "tvx-gdb-result";
    document["report_version"] = 1;
    document["tool"] = std::string("tvx-gdb ") + kVersion;
    document["exit_code"] = status;
    document["layer"] = layer;
    if (!error.empty())
        document["error"] = error;
    return document;
}

void writeDocument(const boost::json::object& document)
{
    if (!standardOutputReserved())
        return;
    reportStream() << boost::json::serialize(document) << '\n';
    reportStream().flush();
}

} // namespace

void reserveStandardOutput()
{
    redirectStdoutForReport();
}

// The descriptor stays negative until standard output has been redirected.
bool standardOutputReserved()
{
    return reportDescriptor() >= 0;
}

void writeErrorLine(const std::string& message)
{
    std::cerr << "Error: " << message << std::endl;
}

void writeResultDocument(const Outcome& outcome, const GdbScript* host)
{
    boost::json::object document = resultEnvelope(outcome.status, outcome.layer, outcome.error);
    // Traceback and result are independent: a script that set a result and then failed reports
    // both.
    if (host && !host->traceback.empty())
        document["traceback"] = host->traceback;
    if (host && host->hasResult)
        document["result"] = host->result;
    writeDocument(document);
}

void writePayloadDocument(int status, const std::string& error, const boost::json::value& value)
{
    boost::json::object document = resultEnvelope(status, "client", error);
    if (!value.is_null())
        document["result"] = value;
    writeDocument(document);
}

int failUsage(int argc, char** argv, const std::string& message)
{
    writeErrorLine(message);
    // Looks at the raw arguments because parsing may have failed, leaving no options to ask. The 7
    // is the length of "--json=", so its value is not examined, and the break keeps a repeated
    // option from writing a second document.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0 || std::strncmp(argv[i], "--json=", 7) == 0)
        {
            reserveStandardOutput();
            writeResultDocument(Outcome{kUsage, "client", message}, nullptr);
            break;
        }
    return kUsage;
}

int failWith(const Outcome& outcome)
{
    if (!outcome.error.empty())
        writeErrorLine(outcome.error);
    writeResultDocument(outcome, nullptr);
    return outcome.status;
}

// A path whose status cannot be read, for example for lack of permission, is also reported as not
// existing. Links are followed, so a link to a regular file passes.
bool checkSymbolFile(const std::string& path, std::string& error)
{
    boost::system::error_code code;
    const auto status = boost::filesystem::status(path, code);
    if (code || !boost::filesystem::exists(status))
    {
        error = (boost::format("The file '%1%' does not exist.") % path).str();
        return false;
    }
    if (!boost::filesystem::is_regular_file(status))
    {
        error = (boost::format("'%1%' is not a file.") % path).str();
        return false;
    }
    return true;
}

} // namespace tvxgdb
