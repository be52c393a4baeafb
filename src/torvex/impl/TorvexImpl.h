#pragma once

#include "torvex/impl/ActionRecord.h"
#include "torvex/impl/FormLogicRunner.h"
#include "torvex/impl/JobProgress.h"
#include "torvex/impl/Torvex.h"
#include "torvex/targets/TorvexConfigurator.h"
#include "utils/SubprocessRunner.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <filesystem>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class EngineSettings;
class GdbServerAction;
class LoaderEngine;
class ProgData;
class VersionGetter;

// The engine object: the one implementation of Torvex, made once per process by getInstance().
class TorvexImpl : public Torvex
{
public:
    static constexpr const char* kVersionText = "2.5.1-1";

    TorvexImpl();
    TorvexImpl(const TorvexImpl&) = delete;
    TorvexImpl& operator=(const TorvexImpl&) = delete;
    ~TorvexImpl() override;

    int32_t getSetting(const std::string& name, std::string& value) override;
    int32_t setSetting(const std::string& name, const std::string& value) override;
    void getVersion(std::string& version) override;
    int32_t getLatestVersion(std::string& version) override;
    void startUpdateCheck() override;
    int32_t setUpdateProxy(const std::string& proxyAddress, const std::string& password) override;
    int32_t cancelUpdateCheck() override;
    int32_t enable(int32_t mode, Feedback feedback) override;
    void disable() override;
    void getFeatures(std::vector<TorvexFeature_t>& features) override;
    int32_t activate(int32_t actionSet, std::string& catalogue) override;
    void getFileFilters(std::vector<std::string>& filters) override;
    int32_t defineTargets(const std::string& functionName, const std::map<std::string, std::string>& arguments) override;
    int32_t openFile(const std::string& path, const std::string& passphrase) override;
    int32_t getConfigurations(std::map<std::string, std::vector<std::string>>& configurations) override;
    int32_t getConfigurationTargets(std::string& json) override;
    int32_t getDomainAddressRange(const std::string& chip, const std::string& cpu, uint32_t& start,
        uint32_t& length) override;
    void reset() override;
    int32_t saveAsRaz(const std::string& path, const std::string& passphrase) override;
    int32_t setComInterface(const std::string& target, const std::string& option) override;
    bool isActionEnabled(const std::string& action) override;
    int32_t getInterfaceType(int32_t& type) override;
    int32_t getFormLogicScript(std::string& form, std::string& fields, std::string& values) override;
    int32_t reservedOperation1() override;
    int32_t reservedOperation2() override;
    int32_t runFormLogicFunction(const std::string& function, const std::string& input, std::string& output) override;
    int32_t setSelection(const std::string& name, const std::string& value) override;
    void getPorts(std::vector<std::string>& ports, bool& listingSupported) override;
    int32_t getPortInfo(std::string& json) override;
    int32_t requestCancel() override;
    void setPort(const std::string& port) override;
    int32_t prepareAction(const std::string& action, std::string& output) override;
    int32_t performAction(Feedback feedback) override;
    void cancelAction() override;
    int32_t stopAction() override;
    int32_t getActionStatus() override;
    int32_t setAuxValue1(uint16_t port) override;
    int32_t setAuxValue2(bool nonIntrusive) override;
    uint16_t getAuxValue1() override;
    bool getAuxValue2() override;
    std::string getLastError() override;
    std::string getResultText(int32_t code) override;
    int32_t verifyRazSignature(const std::string& path, const std::string& key, std::string& keySource,
        bool& isSigned, std::string& message) override;

    // Passes the TI emulator plug-in's status texts on to the host (registered with the plug-in).
    static void onEmulatorStatus(const char* text, int flag, void* context);

private:
    // One prepared programming job: its progress, and the gate its records pass on the engine thread.
    struct JobRun
    {
        JobProgress progress;
        bool started = false;
        // Closed by cancelAction: no record of the job reaches the host after that. Recursive, since a
        // host's callback may cancel from the engine thread while the gate is held.
        std::recursive_mutex gate;
        bool silenced = false;
    };

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    int32_t fail(std::string reason);
    // Posts `records` to the engine thread, which hands them to `callback` (dropped when it is empty).
    void deliver(std::string records, Feedback callback);
    // The same to the callback given to enable().
    void deliverToHost(std::string records);
    Feedback currentFeedback();

    // Called on the update checker's thread at the end of a background check.
    void onUpdateCheckComplete(const boost::system::error_code& error, const std::string& version);

    void applyEmulationSettings();
    void setTargetScriptDirectories(const std::string& libraryDirectory);
    void buildActionSet(int32_t actionSet);
    void recomputeActionStates();
    void cancelFileWatch();
    // Starts (or restarts) the one-second wait of the file watch; stateMutex held.
    void armFileWatch();
    void onFileWatch(const boost::system::error_code& error);
    int32_t buildImage();
    // Whether openedPackage is the package at imagePath as it is now.
    bool openedPackageIsCurrent() const;
    // Loads the open file into `builder` and extends it for the active configuration; -1 with the reason.
    int32_t loadAndExtend(class RazBuilder& builder, std::string& bannerText, std::string& extendResult);
    // The first line of the side file "<image>.txt" when it is a JSON object, else empty.
    std::string engineOptionsText() const;
    // Cancels and joins the held job, if any, and releases it; nothing of it reaches the host afterwards.
    void endLoaderJob();
    void onJobProgress(double fraction, int index, int32_t state, const boost::shared_ptr<class LoaderEvent>& event,
        const std::shared_ptr<JobRun>& job, const Feedback& callback);
    // "start_server": its preparation, and the end of a held action (cancelled and joined, then released).
    int32_t prepareGdbServer();
    void endGdbServer();
    void onServerMessage(const std::string& message, const Feedback& callback);
    // Configuration names of the interfaces a listing admits: serial, can, and jtag with TI support.
    std::list<std::string> listedInterfaces() const;
    // The JTAG port texts: the TI plug-in's custom channels, the discovered probes and the bare probe names.
    void collectJtagPorts(std::vector<std::string>& ports);

    EngineSettings* settings;
    std::atomic<int32_t> mode{0};
    boost::asio::io_context eventLoop;
    boost::asio::deadline_timer fileWatch;
    std::thread engineThread;
    std::optional<WorkGuard> workGuard;
    std::string lastError;
    // Guards feedback: the emulator plug-in reports status from its own thread.
    std::mutex feedbackMutex;
    Feedback feedback;
    int32_t actionSet = 0;
    TorvexConfigurator configurator;
    bool targetsLoaded = false;
    std::string port;
    std::string currentAction;
    std::string imagePath;
    std::string passphrase;
    std::string configurationName;
    std::string banner;
    std::filesystem::file_time_type imageFileTime;
    // The package as openFile read it: the preparation of an action takes it from here while the file has
    // not changed since, so that a package is opened (and its key derived) once.
    boost::shared_ptr<const ProgData> openedPackage;
    boost::shared_ptr<ProgData> image;
    // Guards the loader-engine pointer: stopAction reaches it from other threads during a preparation.
    std::mutex loaderEngineMutex;
    std::shared_ptr<LoaderEngine> loaderEngine;
    std::shared_ptr<JobRun> progress;
    // The file watch (engine thread) and the host's calls reach imagePath, the watch and the action
    // states under this one mutex.
    std::recursive_mutex stateMutex;
    bool watching = false;
    std::map<std::string, boost::shared_ptr<ActionRecord>> actions;
    std::vector<std::string> listedActions;
    std::atomic<bool> jtagAvailable{false};
    // The prepared GDB-server action; performed once, ended by cancelAction or the next preparation.
    boost::shared_ptr<GdbServerAction> gdbServerAction;
    bool gdbServerStarted = false;
    uint16_t gdbServerPort = 2331;
    bool nonIntrusive = false;
    std::unique_ptr<FormLogicRunner> formLogic;
    int32_t actionStatus = 0;
    // Made with the uuid setting read once at construction; ended first in the destructor, since its
    // handler delivers feedback through the engine thread.
    std::unique_ptr<VersionGetter> updateChecker;
    // Stops a probe discovery of the port listing from another thread (requestCancel).
    subprocess::SubprocessCanceller canceller;
};
