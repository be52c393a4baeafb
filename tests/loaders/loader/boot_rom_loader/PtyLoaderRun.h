#pragma once

#include "kxserial/serial/boost_serial/PtyDevice.h"
#include "comm/adapters/SerialAdapterFactory.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "loaders/loader/boot_rom_loader/ScriptedLoaderFixture.h"
#include "loaders/loader/LoaderFactory.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>

namespace boot_rom_test
{

// A loader plug-in end to end: the native serial plug-in on a pty's slave side, the serial bridge, the
// packet adapter and the pass-through layer, all on an owner io_context run by a thread of its own as the
// engine's loader thread does. The test's ROM responder plays the device on the pty's master side.
template <typename PacketAdapterClass> class PtyLoaderRun
{
public:
    using Responder = std::function<void(PtyDevice& device, const std::atomic<bool>& stop)>;

    explicit PtyLoaderRun(const std::string& module)
        : port(SerialAdapterFactory::getInstance(SerialAdapter::BoostSerial, device.path())),
          ownerWork(owner.get_executor()), ownerThread([this] { owner.run(); }),
          bridge(boost::make_shared<SerialBridge>(owner))
    {
        EXPECT_TRUE(port->open()) << device.path();
        std::promise<void> attached;
        boost::asio::post(owner, [&] { bridge->setAdapter(port), attached.set_value(); });
        attached.get_future().wait();
        std::unique_ptr<NetAdapter> net =
            std::make_unique<NoNetAdapter>(boost::make_shared<PacketAdapterClass>(bridge));
        loader = createLoader(module);
        if (loader)
            loader->setAdapter(net);
        else
            ADD_FAILURE() << "the plug-in of " << module << " did not load";
    }

    // Cancels, lets the owner io_context run dry, and only then releases the stack.
    ~PtyLoaderRun()
    {
        if (loader)
            loader->cancel();
        ownerWork.reset();
        ownerThread.join();
        loader.reset();
        bridge.reset();
        port->close();
    }

    // Runs the job against `responder`; the final report, or a Running one when none came in time.
    Report run(const Responder& responder)
    {
        std::atomic<bool> stop{false};
        std::thread deviceThread([&] { responder(device, stop); });
        auto finalReport = std::make_shared<std::promise<Report>>();
        loader->start(
            [this, finalReport](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event)
            {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back({state, progress, event->type, event->data});
                if (state != Loader::Running && ++finals == 1)
                    finalReport->set_value(reports.back());
            });
        auto future = finalReport->get_future();
        Report outcome{Loader::Running, 0.0, -1, "no final report"};
        if (future.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
            outcome = future.get();
        stop = true;
        deviceThread.join();
        return outcome;
    }

    PtyDevice device;
    boost::shared_ptr<SerialAdapter> port;
    boost::asio::io_context owner;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ownerWork;
    std::thread ownerThread;
    boost::shared_ptr<SerialBridge> bridge;
    boost::shared_ptr<Loader> loader;
    std::mutex mutex;
    std::vector<Report> reports;
    int finals = 0;
};

// Reads one byte from the device's side; false when none came within `timeoutMs`.
inline bool readByte(PtyDevice& device, unsigned char& byte, int timeoutMs = 50)
{
    const std::string got = device.read(1, timeoutMs);
    if (got.empty())
        return false;
    byte = static_cast<unsigned char>(got[0]);
    return true;
}

inline void writeBytes(PtyDevice& device, const Bytes& bytes)
{
    device.write(std::string(bytes.begin(), bytes.end()));
}

} // namespace boot_rom_test
