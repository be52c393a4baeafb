// A test double of the emulator serial plug-in (libKxEmuSerial), staged in place of the real one: its open
// reads the emulator adapter handle out of the channel text, copies the shared handle and asks the adapter
// for its state, and it hands the adapter it reached to the test, proving that the handle was live. It
// carries no bytes.
#include "emu/EmuAdapterHandle.h"
#include "kxserial/serial/plugin/SerialPluginHooks.h"
#include "utils/Export.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex gMutex;
EmuAdapterHandle gLastOpened; // guarded by gMutex
int gLastState = -1;

class StagedEmuSerial : public SerialAdapter
{
public:
    explicit StagedEmuSerial(std::string channel) : mChannel(std::move(channel)) {}

    bool getReceived(std::vector<char>&, unsigned short, unsigned int timeoutMs) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 10u)));
        return false;
    }
    bool send(const std::vector<char>&) override { return mOpen; }
    bool getSent(std::vector<char>&, unsigned short, unsigned int) override { return false; }
    unsigned int numReceivedCharsAvailable() const override { return 0; }
    int getErrorCode() override { return mError.empty() ? 0 : 1; }
    void getErrorDescription(int, std::string& text, int* extra) override
    {
        text = mError;
        if (extra)
            *extra = 0;
    }
    std::string getName() override { return "StagedEmuSerial"; }
    SerialAdapterType getType() override { return EmuSerial; }
    bool setParameter(std::string, std::string) override { return false; }
    bool setBaudRate(unsigned int) override { return true; }
    bool setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity) override { return true; }
    bool open() override
    {
        rapidjson::Document document;
        document.Parse(mChannel.c_str(), mChannel.size());
        if (document.HasParseError() || !document.IsObject() || !document.HasMember("adapter") ||
            !document["adapter"].IsString())
        {
            mError = "The emulator serial channel names no emulator adapter.";
            return false;
        }
        const EmuAdapterHandle* holder = nullptr;
        if (!parseEmuAdapterHandle(document["adapter"].GetString(), holder, mError))
            return false;
        mAdapter = *holder;
        const int state = mAdapter->getState();
        std::lock_guard<std::mutex> lock(gMutex);
        gLastOpened = mAdapter;
        gLastState = state;
        mOpen = true;
        return true;
    }
    void close() override { mOpen = false; }
    int getState() override { return mOpen ? 1 : 0; }
    void destroy() override { delete this; }

private:
    std::string mChannel;
    std::string mError;
    EmuAdapterHandle mAdapter;
    std::atomic<bool> mOpen{false};
};

} // namespace

namespace serial_plugin {

SerialAdapter* createAdapter(const std::string& channelName)
{
    return new StagedEmuSerial(channelName);
}

int interfaceVersion()
{
    return 16;
}

bool listChannels(std::vector<std::string>&)
{
    return false;
}

} // namespace serial_plugin

// The adapter the last successful open copied and the state it answered; the copy is dropped here.
TVX_EXPORT EmuAdapter* testTakeEmuSerialAdapter(int* state)
{
    std::lock_guard<std::mutex> lock(gMutex);
    EmuAdapter* adapter = gLastOpened.get();
    *state = gLastState;
    gLastOpened.reset();
    return adapter;
}
