#pragma once

#include "image/LogFile.h"
#include "kxcan/can/CanMessage.h"

#include <boost/shared_ptr.hpp>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

// The SocketCAN adapter's opt-in trace of frames and failures. Written from host threads (errors) and the
// I/O thread (frames), so every write takes one lock. Nothing is written until a target is set.
class SocketCanTrace
{
public:
    SocketCanTrace();

    // "std::cout" and "std::cerr" trace to standard error at once: standard output carries the records of
    // the programs that host the plug-in. Any other value is a file opened by openFile.
    void setTarget(const std::string& value);
    // Opens (truncating) the file target, if one is set, and restarts the time count.
    void start();
    void line(const std::string& text);
    void frame(const char* prefix, const boost::shared_ptr<CanMessage>& message);
    // Writes "closed", flushes and lets go of an opened file.
    void finish();

private:
    std::mutex mutex_;
    LogFile log_;
    std::unique_ptr<std::ofstream> file_;
};
