// How one UDS request travels: the send, the wait for its answer within P2 (P2* after response-pending),
// busy-repeat resends, and the negative responses that end the run.
#include "loaders/loader/xcbl_loader/XcblLoader.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace {

// Counted from the moment the request went out. It caps the waits that response-pending answers
// start, not the first P2 wait.
constexpr std::uint32_t kOverallLimitMs = 4000;
// Compared with the sum of kBusyRepeatStepMs steps, not with a clock. The test comes before the
// step is added, so 50 busy answers (0, 100, ... 4900) lead to a resend and the 51st, at 5000,
// ends the run.
constexpr std::uint32_t kBusyRepeatLimitMs = 4999;
constexpr std::uint32_t kBusyRepeatStepMs = 100;

constexpr std::uint8_t kNegativeResponse = 0x7F;
constexpr std::uint8_t kBusyRepeatRequest = 0x21;
constexpr std::uint8_t kInvalidKey = 0x35;
constexpr std::uint8_t kGeneralProgrammingFailure = 0x72;
constexpr std::uint8_t kResponsePending = 0x78;

} // namespace

// The handler gets either an error code with no bytes or a positive response. Negative responses,
// malformed answers and unconfirmed transmissions end the run without calling it.
void XcblLoader::sendRequest(Bytes request, ResponseHandler handler)
{
    sendRecord(newRecord(requestUnit(std::move(request)), std::move(handler)));
}

XcblLoader::Unit XcblLoader::requestUnit(Bytes request)
{
    return NetDataUnit::getSharedInstance(NetDataUnit::Request, std::move(request), kDeviceAddress, kTesterAddress);
}

XcblLoader::Record XcblLoader::newRecord(Unit request, ResponseHandler handler) const
{
    // The time-outs in force when the request goes out.
    return std::make_shared<RequestRecord>(
        RequestRecord{std::move(request), std::move(handler), mP2Ms, mP2StarMs, kOverallLimitMs, {}, {}});
}

// The callbacks capture the record by value, so the shared pointer keeps request, handler and
// deadlines alive until the exchange is over.
void XcblLoader::sendRecord(const Record& record)
{
    send(record->request,
         [this, record](const boost::system::error_code& code, const Unit& confirmation)
         {
             if (isAborted(code))
                 return;
             // The device's answer time starts once the request is out: a long transfer must not eat it.
             const loader::Clock::time_point sent = now();
             // The confirmation is judged here and only the verdict is captured. The send time is
             // also taken before posting, so time spent in the queue counts against P2.
             later(
                 [this, record, code, ok = confirmedOk(code, confirmation), sent]
                 {
                     if (code)
                     {
                         record->handler(code, {});
                         return;
                     }
                     // Reached only without an error code: the send itself went through, but its
                     // confirmation was not good. This ends the run instead of going to the
                     // handler.
                     if (!ok)
                     {
                         fail("Transmission error.", true);
                         return;
                     }
                     record->responseDeadline = sent + std::chrono::milliseconds(record->p2Ms);
                     record->overallDeadline = sent + std::chrono::milliseconds(record->overallLimitMs);
                     awaitResponse(record);
                 });
         });
}

// Serves the first answer and the one after each response-pending. The caller must have set
// responseDeadline, since only the time left until then is waited.
void XcblLoader::awaitResponse(const Record& record)
{
    waitForUnit(loader::millisecondsLeft(now(), record->responseDeadline),
                [this, record](const boost::system::error_code& code, const Unit& unit)
                {
                    if (isAborted(code))
                        return;
                    if (code)
                    {
                        later([record, code] { record->handler(code, {}); });
                        return;
                    }
                    // A missing unit becomes an empty response, which onResponse refuses as an
                    // invalid size.
                    onResponse(record, unit ? unit->getData() : Bytes());
                });
}

void XcblLoader::onResponse(const Record& record, const Bytes& response)
{
    // A negative response is 7F, service, code. Refusing shorter ones here is what allows
    // response[1] and response[2] to be read below.
    if (response.empty() || (response[0] == kNegativeResponse && response.size() < 3))
    {
        fail("Invalid message size.");
        return;
    }
    if (response[0] == kNegativeResponse)
    {
        onNegativeResponse(record, response[1], response[2]);
        return;
    }
    // The busy count is a member that outlives the record, because each resend gets a new record.
    // A positive response therefore has to clear it for the next request.
    mBusyRepeatMs = 0;
    later([record, response] { record->handler({}, response); });
}

// Queues the step on the adapter's I/O context and never runs it inside this call. The run state
// is checked when the step's turn comes, not when it is queued.
void XcblLoader::later(std::function<void()> step)
{
    // A cancel that came in between ends the matter without a report.
    boost::asio::post(*mNetAdapter->getIoContext(),
                      [this, step = std::move(step)]
                      {
                          if (!ended() && !mNetAdapter->isCanceled())
                              step();
                      });
}

void XcblLoader::onNegativeResponse(const Record& record, std::uint8_t service, std::uint8_t code)
{
    if (code == kBusyRepeatRequest)
    {
        log("Received NA_BSYRPT");
        if (mBusyRepeatMs > kBusyRepeatLimitMs)
        {
            fail("Too many NA_BSYRPT - giving up.");
            return;
        }
        mBusyRepeatMs += kBusyRepeatStepMs;
        // The same request again, with deadlines of its own.
        after(mTiming.busyRepeatGap,
              [this, record] { sendRecord(newRecord(record->request, record->handler)); });
        return;
    }
    // Any code but busy-repeat ends a busy series, response-pending included.
    mBusyRepeatMs = 0;
    switch (code)
    {
    case kResponsePending:
        log("Received NA_RCRRP");
        // With a P2* of 3000 ms, a pending answer 1500 ms after the send would allow waiting until
        // 4500 ms. The minimum holds it to the overall 4000 ms, however often the device asks for
        // more time.
        record->responseDeadline =
            std::min(now() + std::chrono::milliseconds(record->p2StarMs), record->overallDeadline);
        awaitResponse(record);
        return;
    case kInvalidKey:
        fail("Security access denied.");
        return;
    case kGeneralProgrammingFailure:
        fail("General erasing/programming failure.");
        return;
    default:
        finish(Failed, LoaderEvent::makeNegativeAcknowledge(service, code));
        return;
    }
}

// True means the wait failed and the run has already been told, as canceled or as failed, so the
// caller has only to return.
bool XcblLoader::failedWait(const boost::system::error_code& code)
{
    if (!code)
        return false;
    if (isAborted(code))
        canceled();
    else
        fail("No response.", true);
    return true;
}
