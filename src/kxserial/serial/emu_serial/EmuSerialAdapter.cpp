/*
 * Runs the emulator serial channel on an I/O thread with a repeating timer. Opening reads the
 * probe and optional mailbox numbers from the JSON channel name and starts the timer; each tick
 * polls the mailbox under the chosen protocol if the channel is active, then arms the next. The
 * polling state has no lock of its own: while the channel is open, parameter changes are posted to
 * the I/O thread and waited for. A lifecycle mutex keeps open, close and parameter changes from
 * overlapping. Activation succeeds only on an open channel whose mailbox numbers suit the
 * protocol.
 */
#include "kxserial/serial/emu_serial/EmuSerialAdapter.h"

#include "emu/EmuAdapterHandle.h"
#include "image/JsonParse.h"
#include "image/Logging.h"


#include <rapidjson/error/en.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace {

// Reasons are written into "(...)" texts that add their own full stop.
std::string withoutFullStop(std::string text)
{
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// The probe and the optional mailbox numbers named by the channel configuration.
bool readChannelConfig(const std::string& config, EmuAdapterHandle& port, std::vector<std::uint32_t>& buffer,
                       bool& hasBuffer, std::string& reason)
{
    rapidjson::Document document;
    if (!parseJson(document, config))
    {
        reason = document.HasParseError() ? rapidjson::GetParseError_En(document.GetParseError())
                                          : "the configuration nests too deeply";
        return false;
    }
    if (!document.IsObject())
    {
        reason = "the configuration is not a JSON object";
        return false;
    }
    // The mailbox numbers may be left out, but if present they must be valid, or the whole
    // configuration is refused.
    hasBuffer = document.HasMember("buffer");
    if (hasBuffer && !emu_mailbox::toNumbers(document["buffer"], buffer, reason))
        return false;
    if (!document.HasMember("adapter") || !document["adapter"].IsString())
    {
        reason = "\"adapter\" is missing or not a string";
        return false;
    }
    const EmuAdapterHandle* holder = nullptr;
    if (!parseEmuAdapterHandle(document["adapter"].GetString(), holder, reason))
        return false;
    // The handle is copied here, so the host's own handle object is not read again after the
    // configuration has been parsed.
    port = *holder;
    if (!port)
    {
        reason = "the emulator adapter handle holds no adapter";
        return false;
    }
    return true;
}

} // namespace

EmuSerialAdapter::EmuSerialAdapter(std::string channelConfig, unsigned int)
    : PolledSerialAdapter(std::move(channelConfig), "EmuSerialAdapter IoService", "[EmuSerial]:")
{
}

EmuSerialAdapter::~EmuSerialAdapter()
{
    mIsOpen.exchange(false);
    try
    {
        stopIoThread();
    }
    catch (...)
    {
        // Destroyed on its own I/O thread: it cannot wait for itself.
        Logging() << "Exception in destructor ~EmuSerialAdapter.";
        if (mPoll.joinable())
            mPoll.detach();
    }
}

bool EmuSerialAdapter::open()
{
    std::lock_guard<std::mutex> lock(mLifecycleMutex);
    // A second open is refused without an error text and leaves the running session alone.
    if (mIsOpen)
        return false;
    // A thread left from an earlier session must end first, since it reads the probe and the
    // mailbox numbers without a lock.
    if (mPoll.joinable())
        mPoll.join();

    // Parsed into locals: a configuration that fails drops the probe but keeps the mailbox numbers
    // set before.
    EmuAdapterHandle port;
    std::vector<std::uint32_t> buffer;
    bool hasBuffer = false;
    std::string reason;
    if (!readChannelConfig(mChannelName, port, buffer, hasBuffer, reason))
    {
        setError("Unable to parse configuration (" + withoutFullStop(reason) + ".)");
        mEmuPort.reset();
        return false;
    }
    // Without "buffer" in the configuration, numbers set earlier through setParameter stay in
    // force.
    if (hasBuffer)
        mMailboxBuffer = std::move(buffer);
    mEmuPort = std::move(port);

    // Raised before the thread starts, because a tick that finds the adapter closed returns
    // without arming another. Probe and numbers are already in place for the first tick.
    mIsOpen.exchange(true);
    mPoll.start([this](const boost::system::error_code& error) { tick(error); });
    return true;
}

void EmuSerialAdapter::close()
{
    std::lock_guard<std::mutex> lock(mLifecycleMutex);
    // Cleared before the wait is cancelled, so that a tick under way cannot be followed by another
    // poll. mIsActive keeps its value, and a channel closed while active polls again once
    // reopened.
    mIsOpen.exchange(false);
    stopIoThread();
}

void EmuSerialAdapter::stopIoThread()
{
    if (!mPoll.joinable())
        return;
    // Ends the pending wait at once instead of at its expiry; the tick then sees the adapter closed.
    mPoll.cancelStep();
    mPoll.join();
}

// Called by the timer and also directly by sendQueued, both on the I/O thread.
void EmuSerialAdapter::tick(const boost::system::error_code& error)
{
    // Returning without rearming is what ends the loop.
    if (error || !mIsOpen)
        return;
    // The timer goes on while inactive, so a change to active takes effect at the next tick.
    if (mIsActive)
    {
        try
        {
            if (mProtocol == kContinuousProtocol)
                nonIntrusivePoll();
            else
                breakPointPoll();
        }
        catch (const std::exception& failure)
        {
            // A probe that throws must not end the I/O thread: mode changes wait for it.
            Logging() << "[EmuSerial]:poll failed: " << failure.what();
        }
    }
    // Fixed rate from the previous expiry; a wait still pending is cancelled and returns above.
    mPoll.rearm(std::chrono::milliseconds(kPollPeriodMs));
}

// The answer depends on the protocol: [4096, 64] suits both, [4096, 2] only the stepped one, and
// three numbers neither.
bool EmuSerialAdapter::usableMailbox() const
{
    emu_mailbox::ContinuousMailbox mailbox;
    return mProtocol == kContinuousProtocol ? emu_mailbox::continuousMailbox(mMailboxBuffer, mailbox)
                                            : emu_mailbox::isSteppedMailbox(mMailboxBuffer);
}

void EmuSerialAdapter::nonIntrusivePoll()
{
    // Checked again at each poll, because "buffer" and "protocol" can change while the channel is
    // active; numbers that do not fit just make the poll do nothing.
    emu_mailbox::ContinuousMailbox mailbox;
    if (emu_mailbox::continuousMailbox(mMailboxBuffer, mailbox))
        emu_mailbox::pollContinuous(*mEmuPort, mailbox, mSendQueue, mReceiveQueue);
}

void EmuSerialAdapter::breakPointPoll()
{
    // The second number is the block the target fills; doSend uses the first for the other
    // direction.
    if (emu_mailbox::isSteppedMailbox(mMailboxBuffer))
        emu_mailbox::pollStepped(*mEmuPort, mMailboxBuffer[1], mReceiveQueue);
}

// Unlike the polls, this does not look at mIsActive.
void EmuSerialAdapter::doSend()
{
    // Without a mailbox the bytes stay queued for the next send.
    if (!mIsOpen || !emu_mailbox::isSteppedMailbox(mMailboxBuffer))
        return;
    try
    {
        emu_mailbox::sendStepped(*mEmuPort, mMailboxBuffer[0], mSendQueue);
    }
    catch (const std::exception& failure)
    {
        Logging() << "[EmuSerial]:send failed: " << failure.what();
    }
}

// Under the continuous protocol the host may write only in its own turn, so this runs a poll early
// instead of writing directly. If the target is not done, the bytes stay queued for a later tick.
void EmuSerialAdapter::sendQueued()
{
    if (mProtocol == kContinuousProtocol)
        tick(boost::system::error_code());
    else
        doSend();
}

bool EmuSerialAdapter::setParameter(std::string name, std::string value)
{
    // Held until the change has been applied, so close cannot stop the I/O thread while a posted
    // change is being waited for.
    std::lock_guard<std::mutex> lock(mLifecycleMutex);
    try
    {
        return applyParameter(name, value);
    }
    catch (const std::exception& failure)
    {
        setError("Unable to set parameter (" + withoutFullStop(failure.what()) + ".)");
        return false;
    }
}

bool EmuSerialAdapter::applyParameter(const std::string& name, const std::string& value)
{
    if (name == "buffer")
    {
        std::vector<std::uint32_t> numbers;
        std::string reason;
        if (!emu_mailbox::parseNumbers(value, numbers, reason))
        {
            setError("Unable to set parameter (" + withoutFullStop(reason) + ".)");
            return false;
        }
        // Capturing the local by reference works because applyOnIoThread returns only after the
        // change has run. The numbers are not checked against the protocol here; setMode and the
        // polls do that.
        applyOnIoThread([this, &numbers] { mMailboxBuffer = std::move(numbers); });
        return true;
    }
    if (name == "protocol")
    {
        int protocol = 0;
        if (value == "continuous")
            protocol = kContinuousProtocol;
        else if (value == "stepped")
            protocol = kSteppedProtocol;
        else
        {
            setError("Unsupported protocol.");
            return false;
        }
        applyOnIoThread([this, protocol] { mProtocol = protocol; });
        return true;
    }
    // Any value other than "active" asks for inactive.
    if (name == "mode")
        return setMode(value == "active");
    return false;
}

bool EmuSerialAdapter::setMode(bool wanted)
{
    // mIsActive is written only on the I/O thread, and only while this thread waits below.
    if (wanted == mIsActive)
        return true;
    if (!mIsOpen)
    {
        setError("Mode can only be changed when open.");
        return false;
    }
    bool active = false;
    // The mailbox is judged on the I/O thread, in the same step that sets the flag, and the
    // outcome comes back through the local. Switching off needs no usable mailbox.
    applyOnIoThread([this, wanted, &active] {
        mIsActive = wanted && usableMailbox();
        active = mIsActive;
    });
    if (active != wanted)
    {
        setError("Unable to change mode.");
        return false;
    }
    return true;
}

void EmuSerialAdapter::applyOnIoThread(const std::function<void()>& change)
{
    // With the channel closed there is no polling to disturb, so the change runs on the calling
    // thread.
    if (!mIsOpen)
    {
        change();
        return;
    }
    std::packaged_task<void()> task(change);
    auto done = task.get_future();
    mPoll.post([&task] { task(); });
    // Blocks until the change has run and rethrows what it threw, which setParameter turns into an
    // error text. On the I/O thread itself this would wait forever, for "buffer" and "protocol" as
    // much as for "mode".
    done.get();
}

SerialAdapter::SerialAdapterType EmuSerialAdapter::getType()
{
    return EmuSerial;
}

// A mailbox has no line speed, so every rate is accepted and none is kept.
bool EmuSerialAdapter::setBaudRate(unsigned int)
{
    return true;
}

bool EmuSerialAdapter::setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity)
{
    return true;
}
