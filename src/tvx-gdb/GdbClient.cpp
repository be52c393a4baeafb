/*
 * Runs a GDB session in which the caller's thread blocks while network completions arrive on an
 * I/O thread. Each request first asks getInstructionsChannel for a connection, which is made on
 * demand and depends on whether a continue is outstanding. asyncCont marks the run as started,
 * asyncContinueIndication marks its end from the I/O thread, and waitForRunEnd ties the two
 * together through a mutex and a condition variable. The target description is cached, and
 * architecture, ELF machine and unit size are derived from it.
 */
#include "tvx-gdb/GdbClient.h"

#include "comm/adapters/SerialAdapterFactory.h"
#include "image/Logging.h"
#include "image/XmlParse.h"
#include "tvx-gdb/GdbArchitecture.h"
#include "tvx-gdb/GdbsPacketAdapter.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

namespace
{
// Outside any session because the static requestInterrupt has no object to work on; waits that
// honour interrupts poll it.
std::atomic<bool> gInterruptPending{false};
constexpr auto kRunEndSlice = std::chrono::milliseconds(100);
constexpr auto kInterruptPatience = std::chrono::seconds(1);
constexpr std::uint16_t kElfMachineC28 = 141;
constexpr std::uint16_t kElfMachineC29 = 146;
} // namespace

const std::string& gdbClientThreadName()
{
    return currentThreadName();
}

GdbClient::GdbClient(std::string address, bool littleEndian, int lauSize)
    : littleEndian(littleEndian), lauSize(lauSize), mAddress(std::move(address))
{
}

GdbClient::~GdbClient() = default;

bool GdbClient::open()
{
    // The guard must exist before the thread starts: with no work queued, run() would return at
    // once and later completions would have no thread to run on.
    mWorkGuard.emplace(mIoContext.get_executor());
    boost::asio::post(mIoContext, [] { nameCurrentThread(kIoThreadName, LongThreadName::Shortened); });
    mIoThread = boost::thread([this] { mIoContext.run(); });
    // Asking for a channel here makes the first connection, so an unreachable server also shows up
    // as a failure of this call.
    if (!getSupported())
    {
        close();
        return false;
    }
    // The result is ignored on purpose of the flow: open succeeds even when the server declines
    // this mode.
    std::string reply;
    startNoAckMode(reply);
    return true;
}

void GdbClient::close()
{
    // Cancelling comes first so that pending operations can finish; otherwise they would count as
    // work and keep run() from returning.
    if (mPrimaryChannel)
        mPrimaryChannel->cancel();
    if (mSecondaryChannel)
        mSecondaryChannel->cancel();
    // With the guard gone, run() returns once the remaining handlers are done. The context is then
    // stopped, and a further run() would need a restart() before it.
    mWorkGuard.reset();
    if (mIoThread.joinable())
        mIoThread.join();
    // Dropped after the join, when no handler on the I/O thread can still be using them.
    mPrimaryChannel.reset();
    mSecondaryChannel.reset();
}

boost::shared_ptr<GdbInstructions> GdbClient::connect()
{
    boost::shared_ptr<SerialAdapter> port = SerialAdapterFactory::getInstance(SerialAdapter::SocketSerial, mAddress);
    port->setParameter("reconnect", "0");
    if (!port->open())
    {
        std::string description;
        int detail = 0;
        port->getErrorDescription(port->getErrorCode(), description, &detail);
        Logging() << "Unable to open port: " << description;
        return {};
    }
    // The bridge is tied to the session's context, which is what brings its completions onto the
    // I/O thread.
    auto serialIo = boost::make_shared<SerialBridge>(mIoContext);
    serialIo->setAdapter(port);
    return boost::make_shared<GdbInstructions>(boost::make_shared<GdbsPacketAdapter>(serialIo));
}

bool GdbClient::getInstructionsChannel(boost::shared_ptr<GdbInstructions>& channel)
{
    if (!mPrimaryChannel)
    {
        mPrimaryChannel = connect();
        if (!mPrimaryChannel)
            return false;
    }
    // With no run outstanding the first connection is free again, so the second is dropped here
    // and not at the moment of the stop. That keeps the release on the caller's thread instead of
    // in the stop indication.
    if (!mRunning.load())
    {
        mSecondaryChannel.reset();
        channel = mPrimaryChannel;
        return true;
    }
    if (!mSecondaryChannel)
    {
        mSecondaryChannel = connect();
        if (!mSecondaryChannel)
            return false;
    }
    channel = mSecondaryChannel;
    return true;
}

void GdbClient::requestInterrupt()
{
    gInterruptPending.exchange(true);
}

bool GdbClient::isInterruptRequested()
{
    return gInterruptPending.load();
}

bool GdbClient::isOutOfStep() const
{
    if (mPrimaryChannel && mPrimaryChannel->isOutOfStep())
        return true;
    return mSecondaryChannel && mSecondaryChannel->isOutOfStep();
}

bool GdbClient::asyncCont()
{
    if (mRunning.load())
        return true;
    // Fetched while mRunning is still false, so the continue goes out on the first connection;
    // after the flag is set this call would return the second.
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel))
        return false;
    {
        // Set before the request is sent, since the stop may be indicated on the I/O thread before
        // asyncContinue returns. Setting the flag afterwards could overwrite that end and leave
        // the session running forever.
        std::lock_guard<std::mutex> lock(mStateMutex);
        mRunning = true;
        mStopOk = false;
    }
    if (!channel->asyncContinue(0, [this](bool ok) { asyncContinueIndication(ok); }))
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mRunning = false;
        return false;
    }
    return true;
}

void GdbClient::asyncContinueIndication(bool ok)
{
    {
        // Both values change under the waiter's mutex, so the end cannot slip in between its check
        // and its wait. The result is stored before mRunning falls, so whoever sees the run ended
        // also sees how it ended.
        std::lock_guard<std::mutex> lock(mStateMutex);
        mStopOk = ok;
        mRunning = false;
    }
    mRunEnded.notify_all();
}

bool GdbClient::waitForRunEnd(Clock::time_point deadline, bool honourInterrupt)
{
    std::unique_lock<std::mutex> lock(mStateMutex);
    for (;;)
    {
        if (!mRunning.load())
            return true;
        if (honourInterrupt && gInterruptPending.load())
            return false;
        // The run flag is tested ahead of the clock on each round, so a run that ended by the
        // deadline counts as ended even if the waiter wakes late. A limit of 250 ms is waited in
        // slices of about 100, 100 and 50 ms.
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        // Slices bound the delay with which an interrupt request, which wakes nobody, is seen.
        mRunEnded.wait_until(lock, deadline - now > kRunEndSlice ? now + kRunEndSlice : deadline);
    }
}

bool GdbClient::cont(unsigned int timeoutMs)
{
    if (!asyncCont())
        return false;
    // If a continue was already outstanding, asyncCont has sent nothing and this waits for that
    // earlier run, with the time limit counted from now.
    const Clock::time_point deadline =
        timeoutMs == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The result is read only after the run has ended. A timeout or an interrupt request returns
    // false with the continue still outstanding, so the caller has to stop the target itself, for
    // example with interrupt().
    return waitForRunEnd(deadline, true) && mStopOk.load();
}

bool GdbClient::interrupt()
{
    if (!mPrimaryChannel)
        return false;
    // Goes to the first connection directly, not through getInstructionsChannel, which would pick
    // the second one during a run; the stop reply is awaited on the first.
    mPrimaryChannel->interrupt();
    if (!mRunning.load())
        return true;
    // Interrupt requests are not honoured here: one that is already latched would end this wait at
    // once, before the target had time to stop.
    if (waitForRunEnd(Clock::now() + kInterruptPatience, false))
        return true;
    lastError = "The target did not stop after the interrupt.";
    return false;
}

bool GdbClient::getSupported()
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->getSupported();
}

bool GdbClient::startNoAckMode(std::string& reply)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->startNoAckMode(reply);
}

bool GdbClient::restart()
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->restart();
}

bool GdbClient::step()
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->step();
}

bool GdbClient::remoteCommand(const std::string& command, std::string& output)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->remoteCommand(command, output, kCommandTimeoutMs);
}

bool GdbClient::setBreakpoint(unsigned int address)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->setBreakpoint(address, 2, kCommandTimeoutMs);
}

bool GdbClient::clearBreakpoint(unsigned int address)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->clearBreakpoint(address, 2, kCommandTimeoutMs);
}

bool GdbClient::setWatchpoint(unsigned int address, unsigned int length, unsigned int type, bool& supported)
{
    supported = true;
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel))
        return false;
    // Stays as it is when the request fails before a reply is awaited: only a reply that came empty tells
    // that the server does not know the type.
    std::string reply = "-";
    if (!channel->changeWatchpoint(true, type, address, length, reply, kCommandTimeoutMs))
    {
        // An empty reply counts as "type unknown" only while the connection is in step; otherwise
        // it may not belong to this request, and the failure is reported with `supported` left
        // true.
        if (reply.empty() && !channel->isOutOfStep())
            supported = false;
        return false;
    }
    // Any other reply that gets this far is a plain failure, with `supported` still true.
    return reply == "OK";
}

bool GdbClient::clearWatchpoint(unsigned int address, unsigned int length, unsigned int type)
{
    boost::shared_ptr<GdbInstructions> channel;
    std::string reply;
    return getInstructionsChannel(channel) &&
           channel->changeWatchpoint(false, type, address, length, reply, kCommandTimeoutMs) && reply == "OK";
}

bool GdbClient::readObject(const std::string& object, const std::string& annex, std::string& data)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->readObject(object, annex, data);
}

bool GdbClient::setThreadForGeneralOps(unsigned short thread)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->setThreadForGeneralOps(thread);
}

bool GdbClient::readTargetDescription(std::string& xml)
{
    // A flag rather than a test for empty text, so that a description read successfully but empty
    // is not requested again.
    if (!mTargetDescriptionRead)
    {
        std::string text;
        if (!readObject("features", "target.xml", text))
            return false;
        mTargetDescription = std::move(text);
        mTargetDescriptionRead = true;
    }
    xml = mTargetDescription;
    return true;
}

std::string GdbClient::getTargetArchitecture()
{
    std::string xml;
    if (!readTargetDescription(xml))
        return {};
    // The cached text is parsed anew on each call. XML that cannot be parsed gives the same empty
    // name as a failed read, so callers need only one test for an unknown architecture.
    try
    {
        const XmlDocument document(xml);
        return xmlnode::text(xmlnode::child(document.topElement("target"), "architecture"));
    }
    catch (const std::exception& error)
    {
        Logging() << "Unable to parse the target description: " << error.what();
        return {};
    }
}

std::uint16_t GdbClient::getTargetElfMachine()
{
    const std::string architecture = getTargetArchitecture();
    if (architecture == gdbarchitecture::kC28x)
        return kElfMachineC28;
    if (architecture == gdbarchitecture::kC29x)
        return kElfMachineC29;
    return 0;
}

int GdbClient::getTargetLauInBytes()
{
    const std::string architecture = getTargetArchitecture();
    // Must be tested before unitBytes, which returns 1 for any name other than the C28x one and so
    // would report an unread architecture as byte-addressed.
    if (architecture.empty())
        return 0;
    return gdbarchitecture::unitBytes(architecture);
}
