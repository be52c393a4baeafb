#pragma once

#include "image/LogFile.h"
#include "loaders/loader/Loader.h"
#include "loaders/loader/LoaderEngineConfig.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CanAdapter;
class NetAdapter;
class SerialAdapter;

// One programming job: reads the job out of a program image and runs its loaders one after another, the
// last stage first, each on a new loader thread, while the run's own handlers and the engine callback
// run on one engine thread per run.
//
// The owner calls prepareJob, then run; to stop, cancel and then join. Destroying the engine while a run
// is under way cancels and joins it first (unless that happens on the engine thread itself).
class LoaderEngine
{
public:
    // Overall progress 0.0 to 1.0, the running loader's list index, its state and its event.
    using EngineCallback =
        boost::function<void(double progress, int index, Loader::LoaderState state, boost::shared_ptr<LoaderEvent> event)>;

    // Asked on the reporting loader's thread about each report of a running loader, with what the engine
    // callback would receive: true drops the report there, so that reports the owner would discard anyway
    // cost no trip to the engine thread. It must be safe on any thread and err towards false.
    using ReportFilter = std::function<bool(double progress, int index, const LoaderEvent& event)>;

    // What prepareJob reads before the loaders are set up.
    struct Job
    {
        LoaderStageList stages;
        std::string port;     // the port text without its options
        std::string document; // the engine options with the port options as "port_options", compact
    };

    LoaderEngine();
    LoaderEngine(const LoaderEngine&) = delete;
    LoaderEngine& operator=(const LoaderEngine&) = delete;
    virtual ~LoaderEngine();

    // Reads the job and sets up its loaders; false with the reason in errorText and errorClass.
    bool prepareJob(boost::shared_ptr<ProgData> image, const std::string& portText, int runMode,
                    const std::string& engineOptions);
    // The reading part of prepareJob: options, port options, communication log, stages and banner.
    bool readJob(boost::shared_ptr<ProgData> image, const std::string& portText, const std::string& engineOptions,
                 Job& job);
    bool setUpLoaders(const LoaderStageList& stages, const std::string& port, int runMode, const std::string& document);

    // Set before run; none passes every report on.
    void setReportFilter(ReportFilter filter) { mReportFilter = std::move(filter); }
    void run(EngineCallback callback);
    void cancel();
    // Waits for the engine thread; throws std::system_error (resource deadlock) on the engine thread.
    void join();
    // Aborts a port open that the job set-up is blocked in.
    void cancelPortOpen();
    // Writes one line to the communication log; safe from any thread.
    void log(const std::string& text);

    // The event loop on which loaders and their adapters work.
    boost::asio::io_context& loaderIo() { return mLoaderIo; }

    std::string errorText;
    std::int32_t errorClass = 0;
    std::vector<boost::shared_ptr<Loader>> loaders;
    std::string banner;
    std::vector<std::array<int, 3>> logLevels;
    LogFile comLog{""};
    boost::shared_ptr<SerialAdapter> openingPort; // guarded by mutex
    std::mutex mutex;

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Job set-up steps (LoaderEngineSetUp.cpp); each leaves errorText and errorClass on failure.
    bool createLoaders(const LoaderEngineConfig& config, const LoaderStageList& stages, int runMode);
    bool setUpSerialPort(const LoaderEngineConfig& config, const std::string& port);
    bool setUpCanPort(const LoaderEngineConfig& config, const std::string& port);
    bool setUpJtagPort(const LoaderEngineConfig& config, const std::string& port);
    bool openSerialPort(const boost::shared_ptr<SerialAdapter>& adapter, bool publish);
    // With an emulator handle, each loader receives it as "emu_adapter_ptr" before its stack.
    bool wireSerialLoaders(const LoaderEngineConfig& config, const boost::shared_ptr<SerialAdapter>& adapter,
                           const std::string* emuHandle = nullptr);
    void wireLoader(std::size_t index, std::unique_ptr<NetAdapter> stack);
    bool fail(std::string text, std::int32_t errorClass = 0);

    void startFirstLoader(EngineCallback callback);
    void onLoaderProgress(Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event,
                          EngineCallback callback);
    void handleLoaderProgress(Loader::LoaderState state, boost::shared_ptr<LoaderEvent> event, double progress,
                              EngineCallback callback);
    void doCancel();
    void startCurrentLoader(const EngineCallback& callback);
    void stopCurrentLoader();
    void openComLogFile();
    void closeComLogFile();
    void endRun();
    double overallProgress(std::size_t index, double progress) const;

    // The processor that the link's threads of this job share; -1: none chosen.
    int mLinkProcessor = -1;
    std::optional<WorkGuard> mWork;
    std::atomic<bool> mRunActive{false};
    boost::posix_time::ptime mStageStart;
    // Written on the engine thread while no loader thread runs, read by the reporting loader's thread.
    std::atomic<std::size_t> mCurrentIndex{0};
    ReportFilter mReportFilter;
    boost::asio::io_context mLoaderIo;
    boost::asio::io_context mEngineIo;
    std::optional<WorkGuard> mLoaderWork; // held by each loader thread from its start to its join
    std::thread mLoaderThread;
    std::thread mEngineThread;
    std::mutex mComLogMutex;
};
