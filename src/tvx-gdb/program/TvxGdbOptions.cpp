/*
 * Builds the boost::program_options descriptions that the command line is parsed with, and renders
 * the help text from the same descriptions so that the two agree. Two helpers add the connection
 * and server groups to the script and load commands. commandOptions wraps a command's description
 * with hidden entries for the positional arguments; helpText calls the plain builders, so those
 * entries are not printed. The option names double as the keys the commands look up after parsing,
 * so renaming one means changing its readers too. Nothing is parsed here, and each call builds a
 * fresh description.
 */
#include "tvx-gdb/program/TvxGdbOptions.h"

#include "torvex/host/GdbExitStatus.h"
#include "tvx-gdb/program/TvxGdbReport.h"

#include <boost/program_options/value_semantic.hpp>

#include <sstream>

namespace po = boost::program_options;

namespace tvxgdb
{

namespace
{

// Of the 80 columns of a help line, 40 are reserved for the description text.
constexpr unsigned kLineLength = 80;
constexpr unsigned kDescriptionColumn = kLineLength / 2;
constexpr const char* kJsonHelp = "write one JSON result document on stdout, everything else on stderr";

// lausize alone has no default, so its absence can be told from a chosen value and the size taken
// from the server. The other three have a value even when they are not given.
void addConnectionOptions(po::options_description& options)
{
    options.add_options()
        ("endian", po::value<std::string>()->default_value("little"), "[big]/[little]")
        ("lausize", po::value<int>(), "LAU in bytes (default: the server's target, else 1)")
        ("url", po::value<std::string>()->default_value("127.0.0.1"), "server URL")
        ("port", po::value<int>()->default_value(3334), "server port");
}

// Without --server-cmd the map holds no such key, while the two times are present regardless, as
// 1000 and 30000 ms.
void addServerOptions(po::options_description& options)
{
    options.add_options()
        ("server-cmd", po::value<std::string>(), "server launch command")
        ("server-start-delay", po::value<int>()->default_value(1000),
         "startup delay for a server that announces no ready record [ms]")
        ("server-ready-timeout", po::value<int>()->default_value(30000),
         "how long to wait for the ready record of a tvx-gdb-server [ms]");
}

} // namespace

// commandOptions does not include these: they are handled in the first pass over the command line,
// which ends the program before a command's own options are parsed.
po::options_description generalOptions()
{
    po::options_description options("General options", kLineLength, kDescriptionColumn);
    options.add_options()("help", "produce help message")("version", "print the version");
    return options;
}

// The caption holds the usage line, and its last line, "options", becomes the heading of the list,
// to which boost adds a colon. Help shows options in the order they are added, which is why the
// groups are added between the script's own.
po::options_description scriptOptions()
{
    po::options_description options("tvx-gdb script [options] <script file>|-\noptions", kLineLength,
                                    kDescriptionColumn);
    addConnectionOptions(options);
    // "eval,e" also registers the short form -e; both are stored under "eval".
    options.add_options()
        ("elf", po::value<std::string>(), "ELF file whose symbols gdb.symbol reads")
        ("eval,e", po::value<std::string>(), "inline Lua source");
    addServerOptions(options);
    // A default and a bool_switch each put a value in the map, so runScript reads "timeout" and
    // "json" without testing count first.
    options.add_options()
        ("timeout", po::value<int>()->default_value(0), "bound on the whole run, server start included [ms]; 0: none")
        ("json", po::bool_switch(), kJsonHelp);
    return options;
}

// There is no --json here, so passing it to load is an unknown option and a usage error. failUsage
// scans the raw arguments itself and therefore still writes a document for it.
po::options_description loadOptions()
{
    po::options_description options("tvx-gdb load [options] <binary file>\noptions", kLineLength,
                                    kDescriptionColumn);
    addConnectionOptions(options);
    addServerOptions(options);
    options.add_options()("nvic", po::value<std::string>(), "NVIC base");
    return options;
}

// --name and --filter have no default because runSymbols uses their presence to choose between
// lookup and listing, and to refuse the two together.
po::options_description symbolsOptions()
{
    po::options_description options("tvx-gdb symbols [options] <ELF file>\noptions", kLineLength,
                                    kDescriptionColumn);
    options.add_options()
        ("json", po::bool_switch(), kJsonHelp)
        ("all", po::bool_switch(), "list the local symbols too")
        ("limit", po::value<int>()->default_value(0), "how many symbols to list (0 lists all)")
        ("filter", po::value<std::string>(), "list only the symbols whose name holds this text")
        ("name", po::value<std::string>(), "report the one symbol of this name");
    return options;
}

// A name other than "script" or "load" is treated as "symbols", so the caller must have validated
// the command, as readCommand does.
po::options_description commandOptions(const std::string& command, po::positional_options_description& positional)
{
    po::options_description options;
    // The map key under which the command later finds its file: "script", "bin" or "elf".
    std::string argument;
    if (command == "script")
    {
        options.add(scriptOptions());
        argument = "script";
    }
    else if (command == "load")
    {
        options.add(loadOptions());
        argument = "bin";
    }
    else
    {
        options.add(symbolsOptions());
        argument = "elf";
    }
    // The second pass parses the whole line again, so the command word must be registered here
    // too. Being ordinary options, the hidden ones can also be written by name, as in "symbols
    // --elf=app.out".
    options.add_options()("command", po::value<std::string>())(argument.c_str(), po::value<std::string>());
    // "symbols app.out" gives command=symbols and elf=app.out. Each name takes one argument, so a
    // further one makes the parser throw a po::error, which ends as a usage error.
    positional.add("command", 1).add(argument.c_str(), 1);
    return options;
}

std::string helpText()
{
    std::ostringstream out;
    out << "tvx-gdb v" << kVersion << ", a GDB client that runs Lua scripts, lists symbols and loads images\n";
    // Widths and captions come from the builders, so a new option shows up here by itself; the
    // notes and examples below are fixed text and must be kept in step by hand.
    out << generalOptions() << "\n" << scriptOptions() << "\n" << loadOptions() << "\n" << symbolsOptions() << "\n";
    out << "--lausize is taken from the server when omitted: a tvx-gdb-server started with --server-cmd\n"
           "states it (2 for C28x, 1 for C29x), and another server implies it through its target\n"
           "description. Scripts are Lua 5.4; require searches the script's directory, ~/tvx, and the\n"
           "scripts directory beside tvx-gdb, where the shipped diagnostics recipes are.\n"
           "\n"
           "Examples\n"
           "  C28x: tvx-gdb script --json --server-cmd \"tvx-gdb-server --ccs-base-path=<ccs_base> --single "
           "--non-intrusive 28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG xds110\" -e \"gdb.emit(gdb.read_memory(0x5D00A, 1, "
           "4))\"\n"
           "  C29x: tvx-gdb script --json --server-cmd \"tvx-gdb-server --ccs-base-path=<ccs_base> --single "
           "--non-intrusive 29H85xTU9,TU8-CPU1_JTAG xds110\" -e \"gdb.emit(gdb.read_memory(0x30200040, 1, 4))\"\n"
           "\n"
           "Exit status\n";
    gdbexit::writeExitStatusRows(out, gdbexit::Program::client);
    out << "A tvx-gdb-server launched with --server-cmd that fails to start passes its own\n"
           "status through (the --json document then reports \"layer\": \"server\"):\n";
    gdbexit::writeExitStatusRows(out, gdbexit::Program::server, false);
    return out.str();
}

} // namespace tvxgdb
