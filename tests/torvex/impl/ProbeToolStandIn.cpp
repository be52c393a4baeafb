// Stand-in for TI's probe utilities (xdsdfu, xds100serial, xds2xx_portchk, xds2xx_conf): the tests copy it
// under those names into a temporary ccs_base tree. What a copy does is read from files beside it:
//   <copy>.<args joined by "_">.out or <copy>.out   printed on standard output (nothing when absent)
//   <copy>.sleep                                   milliseconds to sleep after printing
//   <copy>.status                                  exit status (0 when absent)
// Every run appends one line to the file named by TVX_PROBE_TOOL_LOG once it has printed its output (a test
// that sees the line knows the output is in the pipe): the copy's file name, its working directory,
// TORVEX_PARENT_PID and its arguments, separated by tabs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <limits.h>
#include <unistd.h>

namespace {

bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

void writeAll(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

int main(int argc, char** argv)
{
    char self[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return 120;
    const std::string exe(self, static_cast<std::size_t>(length));
    const std::string name = exe.substr(exe.rfind('/') + 1);

    std::string joined;
    for (int i = 1; i < argc; ++i)
        joined += (i > 1 ? "_" : "") + std::string(argv[i]);

    std::string output;
    if (argc < 2 || !readFile(exe + "." + joined + ".out", output))
        readFile(exe + ".out", output);
    writeAll(output);

    if (const char* log = std::getenv("TVX_PROBE_TOOL_LOG"))
    {
        char cwd[PATH_MAX] = {};
        const char* parent = std::getenv("TORVEX_PARENT_PID");
        std::ofstream out(log, std::ios::app);
        out << name << '\t' << (::getcwd(cwd, sizeof(cwd)) ? cwd : "?") << '\t' << (parent ? parent : "");
        for (int i = 1; i < argc; ++i)
            out << '\t' << argv[i];
        out << '\n';
    }

    std::string value;
    if (readFile(exe + ".sleep", value))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
    return readFile(exe + ".status", value) ? std::atoi(value.c_str()) : 0;
}
