#pragma once

#include <boost/filesystem.hpp>

#include <stdexcept>

#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace hextest {

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const boost::filesystem::path& path() const { return mPath; }
    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    boost::filesystem::path mPath;
};

std::string readFile(const boost::filesystem::path& path);
void writeFile(const boost::filesystem::path& path, const std::string& bytes);

// Runs a shell command and returns its standard output; `status` receives its exit status.
std::string runCommand(const std::string& command, int* status = nullptr);

// Runs a Python 3 program (given as its text) with the interpreter that has the test oracles installed.
std::string runPython(const std::string& program, int* status = nullptr);

// `text` with the first occurrence of `from` replaced; a test failure when there is none.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to);

// Flushes every output stream, so that nothing buffered before a fork is written twice.
void flushStreams();

// In a child process as root: drops to the user and group "nobody" (65534), without supplementary
// groups. True when done, and when not root to begin with.
bool becomeNobody();

// Runs `body` in a child process and returns its exit status (-1 when it did not exit); text the body
// puts into its report comes back through `reported`.
template <typename Body>
int inChild(Body body, std::string* reported = nullptr)
{
    int channel[2];
    if (::pipe(channel) != 0)
        throw std::runtime_error("pipe");
    flushStreams();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(channel[0]);
        // The child never returns into the test program: an escaping exception would let it run the
        // remaining tests a second time.
        std::string report;
        int status = 125;
        try
        {
            status = body(report);
        }
        catch (const std::exception& error)
        {
            report += std::string("exception in the child: ") + error.what();
        }
        catch (...)
        {
            report += "unknown exception in the child";
        }
        (void)!::write(channel[1], report.data(), report.size());
        ::_exit(status);
    }
    ::close(channel[1]);
    std::string text;
    char chunk[256];
    ssize_t count = 0;
    while ((count = ::read(channel[0], chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(count));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (reported != nullptr)
        *reported = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);

} // namespace hextest
