#pragma once

#include <string>
#include <vector>

class Torvex;

// The scriptable fake engine (FakeEngine.cpp) loaded into the test process. Its TVX_FAKE_* variables are
// set through this object and unset again with it; the calls it logs are read back.
class FakeEngineInProcess
{
public:
    FakeEngineInProcess();
    ~FakeEngineInProcess();
    FakeEngineInProcess(const FakeEngineInProcess&) = delete;
    FakeEngineInProcess& operator=(const FakeEngineInProcess&) = delete;

    Torvex& engine() { return *mEngine; }
    void set(const std::string& name, const std::string& value);
    std::vector<std::string> calls() const;
    void clearLog();

private:
    Torvex* mEngine = nullptr;
    std::string mLogPath;
    std::vector<std::string> mSet;
};
