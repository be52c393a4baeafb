// A scriptable engine for the tvx-cli tests, built on the real engine interface. Each test stages it as
// libKxTorvexImpl.so beside a copy of tvx-cli and scripts it through TVX_FAKE_* environment variables:
//   TVX_FAKE_LOG             file that receives one line per engine call (appended at once)
//   TVX_FAKE_VERSION         text of getVersion
//   TVX_FAKE_PRINT           a line that enable writes to standard output, as a chatty library would
//   TVX_FAKE_ENABLE, _ACTIVATE, _OPEN, _PREPARE, _PERFORM, _CONFIGS_RESULT, _INTERFACE_RESULT   results
//   TVX_FAKE_CONFIGS         "key_option,key_option" listed by getConfigurations ("-" lists none)
//   TVX_FAKE_INTERFACE       kind of getInterfaceType (0 serial, 1 JTAG, 2 CAN)
//   TVX_FAKE_ACTION_STATUS   getActionStatus
//   TVX_FAKE_OPEN_BLOCK      "1": openFile never returns by itself
//   TVX_FAKE_ACTIVATE_WAIT   a file: activate returns once it exists
//   TVX_FAKE_PREPARE_BLOCK   "stop": prepareAction waits for stopAction; "ignore": waits regardless
//   TVX_FAKE_FEEDBACK        file of feedback texts, each "<length>\n<bytes>\n", sent from a thread of the
//                            engine's own after performAction; "fed" is logged after the last one
//   TVX_FAKE_RUN_HOLD        "1": after the feedback the run waits for cancelAction
//   TVX_FAKE_SET             result of setSetting, logged as "setSetting <name> [<value>]"
//   TVX_FAKE_LAST_ERROR      text of getLastError (the result text of -1)
//   TVX_FAKE_SETTING         "<name>=<value>": the one setting getSetting knows (-5 for every name when unset)
//   TVX_FAKE_DEFINE          result of defineTargets (-5 when unset), logged as
//                            "defineTargets <function> <key>=<value>;…" (the map in key order)
//   TVX_FAKE_DOMAINS         "<chip>/<domain>=<start>:<length>,…" (decimal) that getDomainAddressRange
//                            knows; any other pair answers -1 (-5 when the variable is unset)
//   TVX_FAKE_SETCOM          result of setComInterface
//   TVX_FAKE_SAVE            result of saveAsRaz (-5 when unset), logged as "saveAsRaz <path> <passphrase>";
//   TVX_FAKE_SAVE_COPY       a file that a successful saveAsRaz copies to its path
//   TVX_FAKE_FORM_DATA       the configuration data of getFormLogicScript (-5 when unset)
//   TVX_FAKE_SELECTION       result of setSelection (-5 when unset), logged as "setSelection <name> <value>"
//   TVX_FAKE_PORT_INFO       the text of getPortInfo (result -5 and no text when unset)
//   TVX_FAKE_TARGETS         the text of getConfigurationTargets (result -5 and no text when unset)
//   TVX_FAKE_TARGETS_RESULT  its result when the text is set (0 when unset)
//   TVX_FAKE_THROW           the name of an operation (setComInterface, getFormLogicScript) that throws
#include "torvex/impl/Torvex.h"
#include "utils/Export.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

std::string env(const char* name, const std::string& fallback = "")
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : fallback;
}

int32_t envInt(const char* name, int32_t fallback)
{
    const char* value = std::getenv(name);
    return value ? int32_t(std::strtol(value, nullptr, 10)) : fallback;
}

void logCall(const std::string& line)
{
    const std::string path = env("TVX_FAKE_LOG");
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::vector<std::string> readFeedbackFile(const std::string& path)
{
    std::vector<std::string> texts;
    std::ifstream file(path, std::ios::binary);
    std::size_t length = 0;
    while (file >> length)
    {
        file.get(); // the line feed after the length
        std::string text(length, '\0');
        file.read(text.data(), std::streamsize(length));
        file.get(); // the line feed after the text
        texts.push_back(std::move(text));
    }
    return texts;
}

void throwIfAsked(const char* operation)
{
    if (env("TVX_FAKE_THROW") == operation)
        throw std::runtime_error(std::string(operation) + " threw on purpose");
}

// Long enough for any test, short enough that a forgotten process does not stay.
constexpr auto kBlockLimit = std::chrono::seconds(120);

class FakeEngine final : public Torvex
{
public:
    ~FakeEngine() override { joinRun(); }

    int32_t getSetting(const std::string& name, std::string& value) override
    {
        const char* setting = std::getenv("TVX_FAKE_SETTING");
        if (setting == nullptr)
            return -5;
        const std::string text = setting;
        const size_t equals = text.find('=');
        if (text.substr(0, equals) != name)
            return -1;
        value = text.substr(equals + 1);
        return 0;
    }
    int32_t setSetting(const std::string& name, const std::string& value) override
    {
        logCall("setSetting " + name + " [" + value + "]");
        return envInt("TVX_FAKE_SET", 0);
    }
    void getVersion(std::string& version) override
    {
        logCall("getVersion");
        version = env("TVX_FAKE_VERSION", "9.8.7-fake");
    }
    int32_t getLatestVersion(std::string&) override { return -5; }
    void startUpdateCheck() override {}
    int32_t setUpdateProxy(const std::string&, const std::string&) override { return -5; }
    int32_t cancelUpdateCheck() override { return 0; }

    int32_t enable(int32_t mode, Feedback) override
    {
        logCall("enable " + std::to_string(mode));
        if (const char* line = std::getenv("TVX_FAKE_PRINT"))
        {
            std::printf("%s\n", line);
            std::fflush(stdout);
        }
        return envInt("TVX_FAKE_ENABLE", 0);
    }
    void disable() override
    {
        logCall("disable");
        joinRun();
    }
    void getFeatures(std::vector<TorvexFeature_t>& features) override { features = {FeatureProgramming}; }

    int32_t activate(int32_t actionSet, std::string& catalogue) override
    {
        logCall("activate " + std::to_string(actionSet));
        const std::string waitFor = env("TVX_FAKE_ACTIVATE_WAIT");
        for (const auto end = std::chrono::steady_clock::now() + kBlockLimit;
             !waitFor.empty() && ::access(waitFor.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        catalogue = "[]";
        return envInt("TVX_FAKE_ACTIVATE", 0);
    }
    void getFileFilters(std::vector<std::string>&) override {}
    int32_t defineTargets(const std::string& function, const std::map<std::string, std::string>& arguments) override
    {
        std::string line = "defineTargets " + function + " ";
        for (const auto& [key, value] : arguments)
            line += key + "=" + value + ";";
        logCall(line);
        return envInt("TVX_FAKE_DEFINE", -5);
    }
    int32_t openFile(const std::string& path, const std::string& passphrase) override
    {
        logCall("openFile " + path + " " + passphrase);
        if (env("TVX_FAKE_OPEN_BLOCK") == "1")
            std::this_thread::sleep_for(kBlockLimit);
        return envInt("TVX_FAKE_OPEN", 0);
    }
    int32_t getConfigurations(std::map<std::string, std::vector<std::string>>& configurations) override
    {
        logCall("getConfigurations");
        configurations.clear();
        std::istringstream list(env("TVX_FAKE_CONFIGS", "T_serial"));
        std::string item;
        while (std::getline(list, item, ','))
        {
            const auto underscore = item.find('_');
            if (underscore != std::string::npos)
                configurations[item.substr(0, underscore)].push_back(item.substr(underscore + 1));
        }
        return envInt("TVX_FAKE_CONFIGS_RESULT", 0);
    }
    int32_t getConfigurationTargets(std::string& json) override
    {
        const char* targets = std::getenv("TVX_FAKE_TARGETS");
        if (targets == nullptr)
            return -5;
        json = targets;
        return envInt("TVX_FAKE_TARGETS_RESULT", 0);
    }
    int32_t getDomainAddressRange(const std::string& chip, const std::string& domain, uint32_t& start,
        uint32_t& length) override
    {
        logCall("getDomainAddressRange " + chip + " " + domain);
        if (!std::getenv("TVX_FAKE_DOMAINS"))
            return -5;
        std::istringstream list(env("TVX_FAKE_DOMAINS"));
        std::string item;
        const std::string wanted = chip + "/" + domain + "=";
        while (std::getline(list, item, ','))
        {
            if (item.rfind(wanted, 0) != 0)
                continue;
            const std::string range = item.substr(wanted.size());
            start = uint32_t(std::strtoul(range.c_str(), nullptr, 10));
            length = uint32_t(std::strtoul(range.substr(range.find(':') + 1).c_str(), nullptr, 10));
            return 0;
        }
        return -1;
    }
    void reset() override {}
    int32_t saveAsRaz(const std::string& path, const std::string& passphrase) override
    {
        logCall("saveAsRaz " + path + " " + passphrase);
        const int32_t result = envInt("TVX_FAKE_SAVE", -5);
        const std::string copy = env("TVX_FAKE_SAVE_COPY");
        if (result == 0 && !copy.empty())
        {
            std::ifstream from(copy, std::ios::binary);
            std::ofstream to(path, std::ios::binary | std::ios::trunc);
            to << from.rdbuf();
        }
        return result;
    }
    int32_t setComInterface(const std::string& target, const std::string& option) override
    {
        logCall("setComInterface " + target + " " + option);
        throwIfAsked("setComInterface");
        return envInt("TVX_FAKE_SETCOM", 0);
    }
    bool isActionEnabled(const std::string&) override { return true; }
    int32_t getInterfaceType(int32_t& type) override
    {
        type = envInt("TVX_FAKE_INTERFACE", 0);
        return envInt("TVX_FAKE_INTERFACE_RESULT", 0);
    }

    int32_t getFormLogicScript(std::string& form, std::string& fields, std::string& values) override
    {
        throwIfAsked("getFormLogicScript");
        const char* data = std::getenv("TVX_FAKE_FORM_DATA");
        if (data == nullptr)
            return -5;
        form = "{}";
        fields = "{}";
        values = data;
        return 0;
    }
    int32_t reservedOperation1() override { return -5; }
    int32_t reservedOperation2() override { return -5; }
    int32_t runFormLogicFunction(const std::string&, const std::string&, std::string&) override { return -5; }
    int32_t setSelection(const std::string& name, const std::string& value) override
    {
        logCall("setSelection " + name + " " + value);
        return envInt("TVX_FAKE_SELECTION", -5);
    }

    void getPorts(std::vector<std::string>& ports, bool& listingSupported) override
    {
        ports.clear();
        listingSupported = false;
    }
    int32_t getPortInfo(std::string& json) override
    {
        const char* info = std::getenv("TVX_FAKE_PORT_INFO");
        if (info == nullptr)
            return -5;
        json = info;
        return 0;
    }
    int32_t requestCancel() override { return 0; }
    void setPort(const std::string& port) override { logCall("setPort " + port); }

    int32_t prepareAction(const std::string& action, std::string& port) override
    {
        logCall("prepareAction " + action + " " + port);
        const std::string block = env("TVX_FAKE_PREPARE_BLOCK");
        if (block == "stop" || block == "ignore")
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait_for(lock, kBlockLimit, [&] { return block == "stop" && mStopped; });
        }
        return envInt("TVX_FAKE_PREPARE", 0);
    }
    int32_t performAction(Feedback feedback) override
    {
        logCall("performAction");
        const int32_t result = envInt("TVX_FAKE_PERFORM", 0);
        if (result != 0)
            return result;
        joinRun();
        mRun = std::thread([this, feedback] {
            for (const std::string& text : readFeedbackFile(env("TVX_FAKE_FEEDBACK")))
                feedback(text);
            logCall("fed");
            if (env("TVX_FAKE_RUN_HOLD") == "1")
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mChanged.wait_for(lock, kBlockLimit, [&] { return mCancelled; });
            }
        });
        return 0;
    }
    void cancelAction() override
    {
        logCall("cancelAction");
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCancelled = true;
        }
        mChanged.notify_all();
        joinRun();
    }
    int32_t stopAction() override
    {
        logCall("stopAction");
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
        }
        mChanged.notify_all();
        return 0;
    }
    int32_t getActionStatus() override { return envInt("TVX_FAKE_ACTION_STATUS", 0); }

    int32_t setAuxValue1(uint16_t) override { return 0; }
    int32_t setAuxValue2(bool) override { return 0; }
    uint16_t getAuxValue1() override { return 0; }
    bool getAuxValue2() override { return false; }

    std::string getLastError() override { return env("TVX_FAKE_LAST_ERROR", "Fake failure."); }
    std::string getResultText(int32_t code) override
    {
        switch (code)
        {
        case 0:
            return "Success.";
        case -1:
            return getLastError();
        case -2:
            return "Invalid password.";
        case -5:
            return "Feature not implemented.";
        case -6:
            return "Action not enabled.";
        case -7:
            return "Invalid operation.";
        default:
            return "Undefine result code.";
        }
    }
    int32_t verifyRazSignature(const std::string&, const std::string&, std::string&, bool&, std::string&) override
    {
        return 0;
    }

private:
    void joinRun()
    {
        if (mRun.joinable() && mRun.get_id() != std::this_thread::get_id())
            mRun.join();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mStopped = false;
    bool mCancelled = false;
    std::thread mRun;
};

} // namespace

TVX_EXPORT Torvex* getInstance()
{
    static FakeEngine engine;
    return &engine;
}
