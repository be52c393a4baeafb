/*
 * Builds two loader sides, joins them by serial ports or by a CAN bus, and runs them as one job.
 * The constructors make the ports first and then hand one to each side; a failure is kept as text,
 * so callers check ready() before start(). Each side runs its own thread, and the pair only orders
 * their start, their waits and their end.
 */
#include "loaders/support/LoaderPair.h"

#include "comm/adapters/SerialAdapterFactory.h"

#include <algorithm>
#include <thread>

namespace loader_pair {

boost::shared_ptr<SerialAdapter> openVirtualPort(const std::string& channel, unsigned int baudRate, std::string& error)
{
    auto port = SerialAdapterFactory::getInstance(SerialAdapter::VirtualSerial, channel);
    // An adapter of another type is treated like a missing one.
    if (!port || port->getType() != SerialAdapter::VirtualSerial)
    {
        error = "Unable to load the virtual serial adapter.";
        return {};
    }
    // The rate is set before the port opens, and a refused rate skips the open.
    if (!port->setBaudRate(baudRate) || !port->open())
    {
        int extra = 0;
        port->getErrorDescription(port->getErrorCode(), error, &extra);
        if (error.empty())
            error = "Unable to open the virtual serial adapter.";
        return {};
    }
    return port;
}

void onOwnThread(const std::function<void()>& work)
{
    // The join comes before the return, so `work` may capture the caller's locals by reference. An
    // exception that leaves `work` ends the process.
    std::thread(work).join();
}

LoaderPair::LoaderPair(const std::string& hostModule, const std::string& targetModule,
                       const std::string& packetProtocol, unsigned int baudRate)
{
    mHostPort = openVirtualPort("host", baudRate, mError);
    // The second port is tried only after the first opened, so mError keeps the first reason. Both
    // sides are made even without a port, which lets ready() and error() dereference them.
    if (mHostPort)
        mTargetPort = openVirtualPort("target", baudRate, mError);
    mHost = std::make_unique<LoaderSide>(hostModule, mHostPort, packetProtocol);
    mTarget = std::make_unique<LoaderSide>(targetModule, mTargetPort, packetProtocol);
}

LoaderPair::LoaderPair(const std::string& hostModule, const std::string& targetModule, CanLink link)
    : mCanBus(std::make_unique<InProcessCanBus>())
{
    // The largest data field of one frame: 64 bytes with CAN FD, 8 without.
    const std::size_t frameLength = link.canFd ? 64 : 8;
    mHostCan = mCanBus->makeEndpoint("host", link.canFd);
    mTargetCan = mCanBus->makeEndpoint("target", link.canFd);
    mHost = std::make_unique<LoaderSide>(hostModule, mHostCan, frameLength);
    mTarget = std::make_unique<LoaderSide>(targetModule, mTargetCan, frameLength);
}

LoaderPair::~LoaderPair()
{
    // Destroying a side joins its thread, so no loader step is using a port when it closes. In the
    // CAN form both serial ports are null and the loop does nothing.
    mHost.reset();
    mTarget.reset();
    for (const auto& port : {mHostPort, mTargetPort})
        if (port)
            port->close();
}

bool LoaderPair::ready() const
{
    return mError.empty() && mHost->ready() && mTarget->ready();
}

std::string LoaderPair::error() const
{
    if (!mError.empty())
        return mError;
    if (!mHost->ready())
        return "host: " + mHost->error();
    if (!mTarget->ready())
        return "target: " + mTarget->error();
    return {};
}

void LoaderPair::start()
{
    mTarget->start();
    mHost->start();
}

bool LoaderPair::awaitFinal(std::chrono::milliseconds limit)
{
    // Both waits share one limit: if the host takes 45 of 60 seconds, the target gets 15. With
    // nothing left the wait is 0, which still accepts a final report already made. A target that
    // serves until it is cancelled makes this return false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!mHost->awaitFinal(limit))
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return mTarget->awaitFinal(std::max(left, std::chrono::milliseconds(0)));
}

} // namespace loader_pair
