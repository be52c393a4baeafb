// Reserving standard output moves the process's descriptors, so each case runs in a child process whose
// standard output and standard error are files that the test reads afterwards.
#include "utils/ReservedStdout.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;

struct ChildOutput
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const stdfs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs `body` in a child whose standard output and standard error are files; the child exits through
// exit(), so that exit handlers run, with the status `body` returns.
ChildOutput runInChild(const std::function<int()>& body)
{
    std::string pattern = (stdfs::temp_directory_path() / "tvx-reserved-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return {};
    const stdfs::path directory = pattern;
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        const int out = open((directory / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((directory / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(100);
        close(out);
        close(err);
        std::exit(body());
    }
    ChildOutput result;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.out = readFile(directory / "out");
    result.err = readFile(directory / "err");
    stdfs::remove_all(directory);
    return result;
}

} // namespace

TEST(ReservedStdout, ProgramLinesKeepStandardOutputAndStrayPrintsGoToStandardError)
{
    const ChildOutput result = runInChild([] {
        // Buffered before the reservation: still on the real standard output, in order.
        std::printf("before\n");
        std::cout << "cout before\n";
        if (reportDescriptor() != -1 || &reportStream() != &std::cout)
            return 1;
        redirectStdoutForReport();
        const int kept = reportDescriptor();
        if (kept <= STDERR_FILENO || (fcntl(kept, F_GETFD) & FD_CLOEXEC) == 0)
            return 2;
        redirectStdoutForReport();
        if (reportDescriptor() != kept)
            return 3;

        std::cout << "stray cout" << std::endl;
        std::printf("stray printf\n");
        std::puts("stray puts");
        std::fwrite("stray fwrite\n", 1, 13, stdout);
        std::fflush(stdout);
        reportStream() << "own line" << std::endl;
        std::FILE* file = fdopen(dup(kept), "wb");
        if (file == nullptr)
            return 4;
        std::fputs("C stream line\n", file);
        std::fclose(file);
        // Left in the stream's buffer: written at exit.
        reportStream() << "last line\n";
        return 0;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "before\ncout before\nown line\nC stream line\nlast line\n");
    EXPECT_EQ(result.err, "stray cout\nstray printf\nstray puts\nstray fwrite\n");
}

TEST(ReservedStdout, WithoutStandardOutputNothingIsReserved)
{
    const ChildOutput result = runInChild([] {
        close(STDOUT_FILENO);
        redirectStdoutForReport();
        if (reportDescriptor() != -1 || &reportStream() != &std::cout)
            return 1;
        std::cerr << "still running" << std::endl;
        return 0;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "still running\n");
}
