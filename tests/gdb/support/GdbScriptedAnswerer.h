#pragma once

#include "gdb/GdbOverSocketServer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The consumer side of a GDB server for tests: a thread that takes every transaction from the server's
// queue, records its request and answers it with what the script returns for it (nothing: no reply). The
// end of a connection (an empty request) is recorded and never answered.
class GdbScriptedAnswerer
{
public:
    using Script = std::function<std::optional<std::string>(const std::string& request)>;

    GdbScriptedAnswerer(GdbOverSocketServer& server, Script script);
    GdbScriptedAnswerer(const GdbScriptedAnswerer&) = delete;
    GdbScriptedAnswerer& operator=(const GdbScriptedAnswerer&) = delete;
    ~GdbScriptedAnswerer();

    // Every request taken so far, in order.
    std::vector<std::string> requests() const;
    // Waits until `count` connections have ended.
    bool waitForEnds(std::size_t count, std::chrono::milliseconds timeout);

private:
    void run();

    GdbOverSocketServer& mServer;
    Script mScript;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mRequests;
    std::size_t mEnds = 0;
    bool mStopping = false;
    std::thread mThread;
};
