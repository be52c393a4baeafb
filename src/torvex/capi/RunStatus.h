#pragma once

#include <string>

namespace capi
{

// What the status functions report of the current run.
enum RunState : int
{
    kIdle = 0,
    kRunning = 1,
    kDone = 2,
    kFailed = 3,
};

struct RunStatus
{
    int state = kIdle;
    double progress = 0.0;
    std::string text = "Idle";
    // 0 no error, 1 an error whose text is `errorText`.
    int errorCode = 0;
    std::string errorText;

    // A new run: idle with no progress and no error code; the last error's text stays.
    void restart()
    {
        state = kIdle;
        progress = 0.0;
        text = "Idle";
        errorCode = 0;
    }

    void fail(const std::string& message)
    {
        state = kFailed;
        text = "Failed";
        errorCode = 1;
        errorText = message;
    }
};

} // namespace capi
