/*
 * Connects CAN adapters inside one process: a frame taken from one endpoint is queued for each
 * other open endpoint, and an echo of it goes to the sender's own sent queue. Endpoints share one
 * State, whose single mutex guards the endpoint list and each endpoint's queues, settings and call
 * records. Readers block on the State's condition variable, which sendMessage, open and close
 * notify. Settings such as the send mode change how later sends end, while the recorded timeouts,
 * baud rates and switches can be read back at any moment.
 */
#include "comm/support/InProcessCanBus.h"

#include <algorithm>
#include <chrono>

namespace
{
constexpr int kLengthRefused = 1;

// Turns a relative timeout into a fixed point in time, so wakeups for other endpoints do not
// restart the wait. The steady clock keeps wall-clock changes from stretching or cutting it. A
// timeout of 0 gives a deadline of now, which makes the wait a plain poll.
std::chrono::steady_clock::time_point deadlineAfter(unsigned int timeoutMs)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}
} // namespace

InProcessCanBus::InProcessCanBus() : mState(std::make_shared<State>())
{
}

boost::shared_ptr<InProcessCanEndpoint> InProcessCanBus::makeEndpoint(const EndpointOptions& options)
{
    auto* endpoint = new InProcessCanEndpoint(mState, options);
    return boost::shared_ptr<InProcessCanEndpoint>(endpoint, [](InProcessCanEndpoint* e) { e->destroy(); });
}

boost::shared_ptr<InProcessCanEndpoint> InProcessCanBus::makeEndpoint(const std::string& name, bool canFd)
{
    EndpointOptions options;
    options.name = name;
    options.canFd = canFd;
    return makeEndpoint(options);
}

// The count stays raised while a call sleeps on the condition, although the sleep releases the
// mutex. One thread waiting in getReceivedMessage and another in getSentMessage therefore give a
// maximum of 2. Declare the scope after the lock: it is then destroyed first, and the decrement
// still happens under the mutex.
class InProcessCanEndpoint::CallScope
{
public:
    explicit CallScope(InProcessCanEndpoint& endpoint) : mEndpoint(endpoint)
    {
        ++mEndpoint.mActiveCalls;
        mEndpoint.mMaxActiveCalls = std::max(mEndpoint.mMaxActiveCalls, mEndpoint.mActiveCalls);
    }
    ~CallScope() { --mEndpoint.mActiveCalls; }

private:
    InProcessCanEndpoint& mEndpoint;
};

InProcessCanEndpoint::InProcessCanEndpoint(std::shared_ptr<InProcessCanBus::State> bus,
                                           InProcessCanBus::EndpointOptions options)
    : mBus(std::move(bus)), mOptions(std::move(options))
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    // The list holds plain pointers and owns nothing; the destructor has to take this entry out
    // again.
    mBus->endpoints.push_back(this);
}

InProcessCanEndpoint::~InProcessCanEndpoint()
{
    // Taking the lock waits for a delivery in progress on another thread; once the entry is gone,
    // no peer can push into this endpoint's queues. The guard unlocks before mBus releases its
    // share of the State, so the mutex outlives its use here.
    std::lock_guard<std::mutex> lock(mBus->mutex);
    auto& endpoints = mBus->endpoints;
    endpoints.erase(std::remove(endpoints.begin(), endpoints.end(), this), endpoints.end());
}

// Classic channels take 0 to 8 bytes. For CAN FD only the answer of getFdDlc counts and the code
// itself is dropped: 12 bytes has a length code, 9 has none.
bool InProcessCanEndpoint::acceptsLength(unsigned int length) const
{
    if (!mOptions.canFd)
        return length <= 8;
    unsigned char dlc = 0;
    return CanMessage::getFdDlc(length, dlc);
}

// Needs the bus mutex held, because it walks the shared list and writes into the queues of other
// endpoints. A peer that is closed at this moment misses the frame for good. Waiting readers are
// not woken here; sendMessage does that once the echo is queued too.
void InProcessCanEndpoint::deliver(const boost::shared_ptr<CanMessage>& frame)
{
    for (InProcessCanEndpoint* peer : mBus->endpoints)
        if (peer != this && peer->mOpen)
            peer->mReceived.push_back(CanMessage::getSharedInstance(frame));
}

// Takes the oldest entry of one of this endpoint's two queues. The caller passes the held bus
// lock, which the wait releases and regains. On false, message keeps its old value.
bool InProcessCanEndpoint::waitAndTake(std::unique_lock<std::mutex>& lock,
                                       std::deque<boost::shared_ptr<CanMessage>>& queue,
                                       boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs)
{
    // A closed channel answers at once, as a plug-in's does.
    mBus->changed.wait_until(lock, deadlineAfter(timeoutMs), [&] { return !mOpen || !queue.empty(); });
    // The wait can end by timeout, by close() or by a frame, so the state is checked again instead
    // of the wait's result.
    if (!mOpen || queue.empty())
        return false;
    message = queue.front();
    queue.pop_front();
    return true;
}

// Checks run in a fixed order: closed or null, then length, then the send mode. A frame of bad
// length is thus refused at once even in NeverTake mode.
bool InProcessCanEndpoint::sendMessage(boost::shared_ptr<CanMessage> message, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mBus->mutex);
    CallScope scope(*this);
    ++mSendCalls;
    // Recorded before any check, so refused sends appear in the counts and timeouts as well.
    mSendTimeouts.push_back(timeoutMs);
    if (!mOpen || !message)
        return false;
    if (!acceptsLength(message->mLength))
    {
        // This is the only place that sets the error; a closed channel, a null message or a
        // timeout leaves the previous code and text standing.
        mErrorCode = kLengthRefused;
        mErrorText = mOptions.canFd ? "Length has no CAN FD length code." : "Length above 8 on a classic channel.";
        return false;
    }
    // The wait gives up the bus mutex, so peers and other threads go on using the bus meanwhile.
    if (mMode == SendMode::NeverTake)
    {
        // Nothing on the bus frees a slot; only the timeout ends the wait.
        mBus->changed.wait_until(lock, deadlineAfter(timeoutMs), [] { return false; });
        return false;
    }

    const boost::shared_ptr<CanMessage> frame = CanMessage::getSharedInstance(message);
    // A lost frame still returns true to the sender but is left out of transmittedFrames().
    if (mMode != SendMode::TakeNeverConfirm)
    {
        mTransmitted.push_back(frame);
        deliver(frame);
        // The echo is an instance of its own, because its mId may be rewritten while mTransmitted
        // and the peers keep the identifier that was sent.
        const boost::shared_ptr<CanMessage> echo = CanMessage::getSharedInstance(frame);
        if (mMode == SendMode::ConfirmWithOtherId)
            echo->mId = mEchoIdentifier;
        mSent.push_back(echo);
    }
    // Both queues of all endpoints share this condition, so notify_one could wake a thread whose
    // own queue is still empty and leave the right one asleep.
    mBus->changed.notify_all();
    return true;
}

int InProcessCanEndpoint::numReceivedMessagesAvailable()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return static_cast<int>(mReceived.size());
}

bool InProcessCanEndpoint::getReceivedMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mBus->mutex);
    CallScope scope(*this);
    mReceiveTimeouts.push_back(timeoutMs);
    return waitAndTake(lock, mReceived, message, timeoutMs);
}

int InProcessCanEndpoint::numSentMessagesAvailable()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return static_cast<int>(mSent.size());
}

bool InProcessCanEndpoint::getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mBus->mutex);
    CallScope scope(*this);
    mSentTimeouts.push_back(timeoutMs);
    return waitAndTake(lock, mSent, message, timeoutMs);
}

int InProcessCanEndpoint::getErrorCode()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mErrorCode;
}

// Ignores the code passed in and gives the text of the last refusal, which is empty until there is
// one. output may be null.
void InProcessCanEndpoint::getErrorDescription(int, std::string& text, int* output)
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    text = mErrorText;
    if (output)
        *output = 0;
}

void InProcessCanEndpoint::getErrorCounters(int* transmitErrors, int* receiveErrors)
{
    *transmitErrors = 0;
    *receiveErrors = 0;
}

std::string InProcessCanEndpoint::getName()
{
    // No lock is needed: mOptions is const and set in the constructor.
    return mOptions.name;
}

// Parameters are only recorded, in call order and with repeated names kept; nothing here acts on
// them.
bool InProcessCanEndpoint::setParameter(std::string name, std::string value)
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mParameters.emplace_back(std::move(name), std::move(value));
    return true;
}

bool InProcessCanEndpoint::setBaudRate(unsigned int bitsPerSecond)
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    // Recorded even when mControlResult makes the call answer false.
    mBaudRates.push_back(bitsPerSecond);
    return mControlResult;
}

int InProcessCanEndpoint::getNumberOfFilters()
{
    return 1;
}

// Accepts any setting without storing it; deliver applies no filter.
bool InProcessCanEndpoint::setAcceptanceFilter(int, unsigned int, unsigned int, bool)
{
    return true;
}

// Needed only after close(). The queues then start empty, since close() clears them and deliver
// skips closed endpoints.
bool InProcessCanEndpoint::open()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mOpen = true;
    mBus->changed.notify_all();
    return true;
}

// Bus switches are recorded but leave mOpen alone, so frames still flow after goBusOff().
bool InProcessCanEndpoint::goBusOn()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mBusSwitches.push_back(true);
    return mControlResult;
}

bool InProcessCanEndpoint::goBusOff()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mBusSwitches.push_back(false);
    return mControlResult;
}

// Drops unread frames and echoes and wakes blocked readers, which then return false. The call
// records and transmitted frames survive.
void InProcessCanEndpoint::close()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mOpen = false;
    mReceived.clear();
    mSent.clear();
    mBus->changed.notify_all();
}

int InProcessCanEndpoint::getState()
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mOpen ? 1 : 0;
}

// The object must come from new and must not be touched afterwards. Calling this on an endpoint
// held by a makeEndpoint pointer would delete it twice.
void InProcessCanEndpoint::destroy()
{
    delete this;
}

// Applies from the next send; one already waiting in NeverTake runs to its deadline.
void InProcessCanEndpoint::setSendMode(SendMode mode)
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mMode = mode;
}

void InProcessCanEndpoint::setEchoIdentifier(unsigned int id)
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mEchoIdentifier = id;
}

void InProcessCanEndpoint::setControlResult(bool result)
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    mControlResult = result;
}

// Copies the list under the lock, so the result stays stable while other threads send; its
// pointers still refer to the recorded frames.
std::vector<boost::shared_ptr<CanMessage>> InProcessCanEndpoint::transmittedFrames() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mTransmitted;
}

std::size_t InProcessCanEndpoint::sendCalls() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mSendCalls;
}

std::vector<unsigned int> InProcessCanEndpoint::sendTimeouts() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mSendTimeouts;
}

std::vector<unsigned int> InProcessCanEndpoint::receiveTimeouts() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mReceiveTimeouts;
}

std::vector<unsigned int> InProcessCanEndpoint::sentTimeouts() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mSentTimeouts;
}

// A peak since construction; it does not fall when calls end.
int InProcessCanEndpoint::maxConcurrentCalls() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mMaxActiveCalls;
}

std::vector<unsigned int> InProcessCanEndpoint::baudRates() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mBaudRates;
}

std::vector<bool> InProcessCanEndpoint::busSwitches() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mBusSwitches;
}

std::vector<std::pair<std::string, std::string>> InProcessCanEndpoint::parameters() const
{
    std::lock_guard<std::mutex> lock(mBus->mutex);
    return mParameters;
}
