#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A test's peer program in a child process, talked to through its standard input and output. A peer still
// running when the object goes is killed.
class PeerProcess
{
public:
    PeerProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next output line, or "" at end of output or after a generous deadline (20 s).
    std::string readLine();
    void writeLine(const std::string& line);
    void closeInput();
    void kill();
    // Exit status, or -1 when it did not end normally.
    int wait();
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
    std::string mPending;
};
