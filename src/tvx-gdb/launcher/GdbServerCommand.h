#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

// The command text that starts a GDB server, as a user or a tool writes it: the program, whether it is the
// shipped server, and the words the child is started with.
namespace gdb_launcher
{

inline constexpr const char* kShippedServerName = "tvx-gdb-server";

struct ServerCommand
{
    // The program part: the text between leading double quotes, else up to the first blank; a bare
    // "tvx-gdb-server" that lies in the tools directory becomes that path.
    std::string program;
    // Everything after the program part, its leading blank included.
    std::string rest;
    // The program's file stem is "tvx-gdb-server", in any letter case.
    bool shipped = false;
    // The child's argument vector: the executable first.
    std::vector<std::string> words;
};

// False when the command holds no program.
bool parseServerCommand(const std::string& command, const boost::filesystem::path& toolsDirectory,
                        ServerCommand& parsed);

// Splits a command line into words at blanks outside double quotes; a word wholly enclosed in double
// quotes loses them, and \" anywhere stands for a double quote (it neither opens nor closes a quoted part).
std::vector<std::string> splitCommandLine(const std::string& line);

} // namespace gdb_launcher
