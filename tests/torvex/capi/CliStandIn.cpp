// Stands in for tvx-cli where the real one never behaves so: the tests copy it as "tvx-cli" beside a copy of
// libtvx. It runs the script named by TVX_STAND_IN_SCRIPT, one command per line:
//   out TEXT        TEXT and a line feed on standard output      out-raw TEXT   TEXT alone
//   err TEXT        TEXT and a line feed on standard error
//   record PATH     PATH.args (argv, one per line), PATH.mode (octal) and PATH.config (the content) of the
//                   --config-file argument, then PATH itself, empty, once the others are complete
//   wait-for PATH   waits until PATH exists (two minutes at most)
//   signal N        raises signal N                              exit N         exits with status N
// At the script's end it exits with status 0.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += std::size_t(written);
    }
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

void record(const std::string& path, int argc, char** argv)
{
    std::string arguments;
    std::string configFile;
    for (int i = 0; i < argc; ++i)
    {
        const std::string argument = argv[i];
        arguments += argument + "\n";
        if (argument.rfind("--config-file=", 0) == 0)
            configFile = argument.substr(14);
    }
    writeFile(path + ".args", arguments);
    struct stat status
    {
    };
    if (!configFile.empty() && ::stat(configFile.c_str(), &status) == 0)
    {
        char mode[16];
        std::snprintf(mode, sizeof(mode), "%04o", unsigned(status.st_mode & 07777));
        writeFile(path + ".mode", mode);
        std::ifstream config(configFile, std::ios::binary);
        std::ostringstream content;
        content << config.rdbuf();
        writeFile(path + ".config", content.str());
    }
    writeFile(path, "");
}

} // namespace

int main(int argc, char** argv)
{
    const char* script = std::getenv("TVX_STAND_IN_SCRIPT");
    if (script == nullptr)
        return 120;
    std::ifstream commands(script);
    std::string line;
    while (std::getline(commands, line))
    {
        const std::size_t blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (command == "out")
            writeAll(STDOUT_FILENO, argument + "\n");
        else if (command == "out-raw")
            writeAll(STDOUT_FILENO, argument);
        else if (command == "err")
            writeAll(STDERR_FILENO, argument + "\n");
        else if (command == "record")
            record(argument, argc, argv);
        else if (command == "wait-for")
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (::access(argument.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        else if (command == "signal")
            std::raise(std::atoi(argument.c_str()));
        else if (command == "exit")
            return std::atoi(argument.c_str());
    }
    return 0;
}
