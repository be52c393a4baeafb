/*
 * Turns the command line into an AgentCommandLine and prints the usage text. Each option is
 * declared with a pointer to the field it fills; storing the parsed values only collects them, and
 * the notify call that follows writes them to the fields. Whether the options suit the command or
 * contradict each other is not checked here. The usage is a table of its own, so a new or changed
 * option has to be entered both there and in the declarations.
 */
#include "torvex/agent/AgentOptions.h"

#include "torvex/host/ToolVersion.h"

#include <boost/program_options.hpp>

namespace po = boost::program_options;

namespace agent {

AgentCommandLine parseAgentCommandLine(int argc, const char* const argv[])
{
    // The declarations below keep pointers into this object, so it must stay alive and in place
    // until notify has run.
    AgentCommandLine parsed;
    RegisterOptions& registration = parsed.registration;
    // The help texts belong to the declarations; printUsage writes the usage instead.
    po::options_description options;
    // A switch takes no value and is false when absent; an absent text option leaves its field
    // empty. Only --host may be repeated: "--host codex --host cursor" gives both in that order,
    // while a second --dir or a second --claude is an error. Each --host takes a single word, so
    // in "--host codex register" the last word is still the command.
    options.add_options()
        ("help", po::bool_switch(&parsed.help), "produce help message")
        ("host", po::value<std::vector<std::string>>(&registration.hosts),
            "with 'register', the agent host to register with; repeatable")
        ("claude", po::bool_switch(&registration.claude), "with 'register', same as --host claude")
        ("codex", po::bool_switch(&registration.codex), "with 'register', same as --host codex")
        ("opencode", po::bool_switch(&registration.opencode), "with 'register', same as --host opencode")
        ("dir", po::value<std::string>(&registration.dir),
            "configuration directory for the selected host; requires exactly one host")
        ("status", po::bool_switch(&registration.status),
            "with 'register', list the hosts and their torvex entries; writes nothing")
        ("status-json", po::bool_switch(&registration.statusJson),
            "with 'register', the --status report as one JSON document on stdout")
        ("print", po::bool_switch(&registration.print),
            "print the MCP server registration and skill path for manual setup in any MCP host (installs "
            "nothing), and exit")
        ("vscode", po::bool_switch(&registration.vscode),
            "print the VS Code .vscode/mcp.json entry and the 'code --add-mcp' command (installs nothing), and exit")
        ("dev", po::bool_switch(&registration.dev),
            "configure for development: link the source skill and write a project-scoped .mcp.json pointing at "
            "this build binary")
        ("project", po::value<std::string>(&registration.project),
            "project directory for 'register --dev' (default: current directory)")
        ("command", po::value<std::string>(&parsed.command), "subcommand");
    po::positional_options_description positional;
    // The first bare word is stored as the option "command", so "mcp" and "--command mcp" mean the
    // same. A second bare word makes the parser throw.
    positional.add("command", 1);
    // Whole option names only: an abbreviation would start another option than the one meant.
    const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    po::variables_map values;
    // Unknown options, missing values and surplus words throw from this line, before any field of
    // the result is written.
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).style(style).run(), values);
    po::notify(values);
    return parsed;
}

void printUsage(std::ostream& out)
{
    const char* const lines[] = {
        "",
        "Usage: tvx-agent <command> [options]",
        "",
        "register              Register the MCP server and install the Torvex skill.",
        "                      With no option, registers with every supported agent host",
        "                      whose configuration directory exists. Options narrow or redirect it:",
        "    --host <id>         register with this host; repeatable. <id> is one of:",
        "                        claude (Claude Code), codex, opencode, claude-desktop,",
        "                        cursor, vscode (user profile), gemini (Gemini CLI)",
        "    --claude            same as --host claude",
        "    --codex             same as --host codex",
        "    --opencode          same as --host opencode",
        "    --dir <dir>         configuration directory for the selected host; requires",
        "                        exactly one host",
        "    --status            list the hosts, whether each is installed, and what its",
        "                        torvex entry launches; writes nothing",
        "    --status-json       the same as one JSON document on stdout",
        "    --vscode            print the VS Code .vscode/mcp.json entry (+ code --add-mcp)",
        "    --print             print a generic mcpServers entry and the skill file path",
        "",
        "mcp                   Run the MCP server over stdio. Takes no options.",
        "",
        "--help                Show this message.",
    };
    // The banner goes out first, and the empty first entry of the table sets it apart from the
    // usage line.
    out << host::versionBanner("Agent") << std::endl;
    for (const char* line : lines)
        out << line << std::endl;
}

} // namespace agent
