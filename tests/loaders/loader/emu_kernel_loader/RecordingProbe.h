#pragma once

#include "emu/NullEmuAdapter.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace emu_kernel_loader_test {

// A debug probe and target script that answer what the test set and log every call in order, for the
// loaders that place a flasher through a probe. Safe to call from the loader's thread while the test reads.
class RecordingProbe : public NullEmuAdapter
{
public:
    struct Write
    {
        std::uint32_t address;
        std::vector<std::uint16_t> units;
    };

    // --- What the probe answers (set before the run) ------------------------------------------------
    void setHasScript(bool scripted);
    // getInfo(key) gives `value`; without an answer the value stays empty and the call answers false.
    void answer(const std::string& key, const std::string& value);
    // setParameter(key, value) answers `ok` with `result`; a "key=value" entry wins over a "key" entry.
    // Unset: true with "<key> <value>".
    void setResult(const std::string& keyOrKeyValue, bool ok, const std::string& result);
    // Operation `operation` ("halt", "reset", "run", "write", "read", "writeRegister") fails on its call
    // number `call` (counted from 1); 0 fails every call.
    void failOn(const std::string& operation, int call = 0);
    // getState answers these in turn, then `after` for ever.
    void setStates(std::vector<int> states, int after);
    void setError(int code, const std::string& description);
    // A unit of target memory; reads of other units give 0.
    void poke(std::uint32_t address, std::uint16_t unit);
    // Runs before each call is carried out, outside the probe's lock.
    void beforeEachCall(std::function<void(const std::string& call)> hook);

    // --- What happened ----------------------------------------------------------------------------------
    // Every call as text, error queries ("getErrorCode", "getErrorDescription") left out.
    std::vector<std::string> calls();
    std::vector<std::string> allCalls();
    std::vector<Write> writes();
    std::uint16_t peek(std::uint32_t address);
    int count(const std::string& call);

    bool run() override;
    bool halt() override;
    bool reset() override;
    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool writeRegister(unsigned int number, unsigned int value) override;
    bool getInfo(std::string key, std::string& value) override;
    bool setParameter(std::string key, std::string value, std::string& reply) override;
    int getState() override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* detail) override;
    bool hasScript() override;

private:
    // Logs the call and answers whether the operation's scripted result lets it pass.
    bool enter(const std::string& call, const std::string& operation);

    std::mutex mMutex;
    bool mHasScript = true;
    std::map<std::string, std::string> mAnswers;
    std::map<std::string, std::pair<bool, std::string>> mResults;
    std::map<std::string, std::set<int>> mFailures;
    std::map<std::string, int> mOperationCalls;
    std::deque<int> mStates;
    int mStateAfter = EmuPort::StateHalted;
    int mErrorCode = 0;
    std::string mErrorDescription;
    std::map<std::uint32_t, std::uint16_t> mMemory;
    std::function<void(const std::string&)> mHook;
    std::vector<std::string> mCalls;
    std::vector<Write> mWrites;
};

} // namespace emu_kernel_loader_test
