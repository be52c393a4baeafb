#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

// A named pipe at `path` that hands `content` to the first reader that opens it, written from a thread of
// its own, as a shell's `<(...)` would. A reader that stops early ends the writing (no SIGPIPE reaches the
// test). The feeder stops waiting for a reader when it is destroyed, and removes the pipe.
class FifoFeeder
{
public:
    FifoFeeder(std::string path, std::string content);
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

    const std::string& path() const { return mPath; }
    // Whether a reader opened the pipe and took every byte.
    bool delivered() const { return mDelivered.load(); }

private:
    void feed();

    std::string mPath;
    std::string mContent;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mDelivered{false};
    std::thread mThread;
};

} // namespace testsupport
