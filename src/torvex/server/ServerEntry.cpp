/*
 * Takes the program from its command line to its exit status. The interrupt waiter is started
 * first, then the options are parsed and checked, the server is started, and the main thread waits
 * in join until the event loop ends. Help ends with 0; a bad option or a failed start ends with 1
 * and the reason on std::cerr.
 */
#include "torvex/server/ServerEntry.h"
#include "torvex/server/ServerReport.h"

#include "torvex/host/ToolVersion.h"
#include "torvex/server/TorvexServer.h"
#include "utils/InterruptWaiter.h"
#include "utils/ReservedStdout.h"

#include <boost/asio/ip/address.hpp>
#include <boost/program_options.hpp>

#include <iostream>

namespace po = boost::program_options;

namespace server {

namespace {

constexpr unsigned kHelpLineLength = 80;
constexpr unsigned kHelpDescriptionColumn = 40;

std::string banner()
{
    return host::versionBanner("Server", ", by Morvale");
}

bool isLoopbackText(const std::string& address)
{
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    return error || parsed.is_loopback(); // a bad address fails the start with its own text
}

} // namespace

int runServer(int argc, char** argv)
{
    // The waiter may print and post; the event loop does not count it as work and still runs empty.
    startInterruptWaiter([] {
        writeReportLine(reportStream(), "\nTorvexServer gracefully exiting...");
        TorvexServer::instance().requestStop();
    });
    redirectStdoutForReport();

    po::options_description shown("Options", kHelpLineLength, kHelpDescriptionColumn);
    shown.add_options()
        ("help", "produce help message")
        ("rpc-port", po::value<std::string>(), "Port number or name")
        ("bind-address", po::value<std::string>()->default_value("127.0.0.1"),
            "IP address to bind the HTTP interface (loopback by default)");
    // Options in this group are accepted by the parser through `all`, but --help prints `shown`
    // and so leaves them out.
    po::options_description hidden;
    hidden.add_options()("rpc-interface", po::value<std::string>()->default_value("http"), "RPC interface [http, ipc]");
    po::options_description all;
    all.add(shown).add(hidden);

    po::variables_map options;
    try
    {
        // The empty positional description makes a bare argument such as "8080" an error.
        po::store(po::command_line_parser(argc, argv).options(all).positional({}).run(), options);
        po::notify(options);
        if (options.count("help"))
        {
            reportStream() << banner() << std::endl << shown << std::endl;
            return 0;
        }
        const std::string interface = options["rpc-interface"].as<std::string>();
        if (interface != "ipc" && interface != "http")
        {
            // Filled in by hand so that the message names the option with its "--" prefix, as the
            // library's own errors do; the catch below prints it.
            po::invalid_option_value error(interface);
            error.set_option_name("rpc-interface");
            error.set_prefix(po::command_line_style::allow_long);
            throw error;
        }
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        return 1;
    }

    const std::string bindAddress = options["bind-address"].as<std::string>();
    if (options["rpc-interface"].as<std::string>() == "http" && !isLoopbackText(bindAddress))
        std::cerr << "Warning: listening on " << bindAddress
                  << " serves anyone who can reach it, without authentication; requests, passphrases included, "
                     "travel in clear."
                  << std::endl;

    TorvexServer& server = TorvexServer::instance();
    // start fails before it creates the event-loop thread, so there is nothing to join on this
    // path.
    if (!server.start(options, reportStream()))
    {
        std::cerr << server.lastError() << std::endl;
        return 1;
    }
    server.join();
    return 0;
}

} // namespace server
