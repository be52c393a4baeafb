#pragma once

#include "comm/adapters/CanAdapter.h"
#include "comm/adapters/SerialAdapter.h"
#include "comm/can_bridge/CanBridge.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "loaders/loader/Loader.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace loader_pair {

// One progress report as the loader's callback got it.
struct Report
{
    int state;
    double progress;
    int type;
    std::string data;
};

Report reportOf(int state, double progress, const boost::shared_ptr<LoaderEvent>& event);
bool operator==(const Report& a, const Report& b);
std::ostream& operator<<(std::ostream& out, const Report& report);

// A loader plug-in, made by module name through the loader factory, on a stack of its own as the engine
// wires it: an io_context run by a thread of its own once started (the loader thread), a serial bridge on
// that io_context over `port`, the packet adapter named by `packetProtocol` and the pass-through network
// layer. Configure the loader through loader() before start(). Reports are recorded in order.
//
// On a CAN port the stack is the engine's for the UDS loaders: a CAN bridge, the CAN packet adapter with
// frames of `frameLength` bytes and the ISO 15765-2 network layer.
class LoaderSide
{
public:
    LoaderSide(const std::string& moduleName, boost::shared_ptr<SerialAdapter> port,
               const std::string& packetProtocol = "RaPacket");
    LoaderSide(const std::string& moduleName, boost::shared_ptr<CanAdapter> port, std::size_t frameLength = 8);
    // Cancels the loader, lets its thread run dry, then releases the loader before the bridge.
    ~LoaderSide();
    LoaderSide(const LoaderSide&) = delete;
    LoaderSide& operator=(const LoaderSide&) = delete;

    // False when the plug-in could not be loaded or the stack not made; error() says why.
    bool ready() const { return static_cast<bool>(mLoader) && mError.empty(); }
    const std::string& error() const { return mError; }
    Loader& loader() { return *mLoader; }

    // Hands the stack to the loader, starts it and starts the loader thread. Once only.
    void start();
    // Waits until a report with a state other than Running came; false when `limit` passed first.
    bool awaitFinal(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until at least `count` reports came; false when `limit` passed first.
    bool awaitReports(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::vector<Report> reports() const;
    // Reports that came after the first final one (a loader must make none).
    std::size_t reportsAfterFinal() const;

    // Loader::cancel from the calling thread.
    void cancel();
    // Cancels and joins the loader thread; the loader stays, idle. Safe to call more than once.
    void stop();

private:
    void record(Loader::LoaderState state, double progress, const boost::shared_ptr<LoaderEvent>& event);

    std::string mError;
    boost::asio::io_context mIo;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    boost::shared_ptr<SerialBridge> mBridge;
    boost::shared_ptr<CanBridge> mCanBridge;
    std::unique_ptr<NetAdapter> mStack;
    boost::shared_ptr<Loader> mLoader;
    std::thread mThread;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Report> mReports;
    std::optional<std::size_t> mFinalIndex;
};

} // namespace loader_pair
