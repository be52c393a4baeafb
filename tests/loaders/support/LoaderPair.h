#pragma once

#include "comm/support/InProcessCanBus.h"
#include "loaders/support/LoaderPairSide.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace loader_pair {

// A virtual serial adapter made by the serial adapter factory (libKxVirtualSerial), given the rate and
// opened; empty with the reason in `error` when that fails. Every open virtual adapter of the process
// hears every other one, so a process holds one such pair at a time.
boost::shared_ptr<SerialAdapter> openVirtualPort(const std::string& channel, unsigned int baudRate,
                                                 std::string& error);

// Runs `work` on a thread of its own and waits for it to end. Configure a loader that opens a target-access
// plug-in this way: the dynamic thread-local storage that the open leaves on the calling thread is misread
// by GCC 12's LeakSanitizer, whose scan at exit then crashes; a thread that has ended is not scanned.
void onOwnThread(const std::function<void()>& work);

// Two loaders joined by two virtual serial adapters, or by two endpoints of one in-process CAN bus: the host (the programming loader) and the target
// (the loader that plays the device), each a LoaderSide of its own. Both ports are open before either
// loader starts; they close once both sides are gone.
class LoaderPair
{
public:
    LoaderPair(const std::string& hostModule, const std::string& targetModule,
               const std::string& packetProtocol = "RaPacket", unsigned int baudRate = 115200);
    // The CAN form: each side on its own CAN stack (see LoaderSide) over its endpoint of one bus.
    struct CanLink
    {
        bool canFd = false;
    };
    LoaderPair(const std::string& hostModule, const std::string& targetModule, CanLink link);
    ~LoaderPair();
    LoaderPair(const LoaderPair&) = delete;
    LoaderPair& operator=(const LoaderPair&) = delete;

    // False when a port or a side could not be made; error() says why.
    bool ready() const;
    std::string error() const;

    LoaderSide& host() { return *mHost; }
    // The CAN form's endpoints (null in the serial form), to watch the frames each side put on the bus.
    InProcessCanEndpoint* hostCanPort() const { return mHostCan.get(); }
    InProcessCanEndpoint* targetCanPort() const { return mTargetCan.get(); }
    LoaderSide& target() { return *mTarget; }

    // Starts the target first, so it waits before the host's first request is on the line.
    void start();
    // Waits until both sides made their final report; false when `limit` passed first.
    bool awaitFinal(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    std::string mError;
    boost::shared_ptr<SerialAdapter> mHostPort;
    boost::shared_ptr<SerialAdapter> mTargetPort;
    std::unique_ptr<InProcessCanBus> mCanBus;
    boost::shared_ptr<InProcessCanEndpoint> mHostCan;
    boost::shared_ptr<InProcessCanEndpoint> mTargetCan;
    std::unique_ptr<LoaderSide> mHost;
    std::unique_ptr<LoaderSide> mTarget;
};

} // namespace loader_pair
