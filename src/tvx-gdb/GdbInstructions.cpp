/*
 * Turns debugger operations into remote protocol requests and runs them as blocking exchanges over
 * an asynchronous packet adapter. put hands a request over; the sender waits for its confirmation
 * and then, where a reply is due, asks the adapter for the indication. The adapter's callbacks
 * wake the waiting thread through promises. They share mOutOfStep with the senders: once a request
 * and its reply may no longer match, it is set, and both sending methods then refuse at once. No
 * method below clears it.
 */
#include "tvx-gdb/GdbInstructions.h"

#include "image/Logging.h"
#include "tvx-gdb/GdbReplyText.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <chrono>

namespace
{
using Clock = std::chrono::steady_clock;
// Caps the wait for a confirmation alone. A reply may take far longer, so it has the caller's
// timeout instead.
constexpr auto kConfirmationPatience = std::chrono::milliseconds(15000);
const char* const kNoAckParameter = "{\"param\":\"noackmode\", \"enabled\":true}";
} // namespace

GdbInstructions::GdbInstructions(boost::shared_ptr<PacketAdapter> adapter, std::size_t maxObjectBytes)
    : mPacketAdapter(std::move(adapter)), mMaxObjectBytes(maxObjectBytes)
{
}

void GdbInstructions::cancel()
{
    mPacketAdapter->cancel();
}

void GdbInstructions::interrupt()
{
    // 0x03 is the protocol's interrupt byte, not a packet. It bypasses put, so it can go out while
    // a request is still waiting, and any stop report goes to whoever awaits that reply.
    mPacketAdapter->sendOutOfBand(0x03);
}

std::future<bool> GdbInstructions::put(const Packet& unit)
{
    // Shared with the callback, so a confirmation that arrives after the waiter gave up still
    // finds a live promise. The callback also holds a bare `this`, so this object must outlive
    // every outstanding request.
    auto slot = std::make_shared<std::promise<bool>>();
    std::future<bool> confirmed = slot->get_future();
    mPacketAdapter->asyncPutRequest(unit, [this, slot](const boost::system::error_code& code, Packet answer)
                                    { confirmationHandler(code, answer, slot); });
    return confirmed;
}

// For requests whose reply is not awaited here: true means the request was confirmed, not that the
// target carried it out.
bool GdbInstructions::sendRequest(const std::string& request)
{
    if (mOutOfStep.load())
        return false;
    std::future<bool> confirmed = put(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, request, 0, 0));
    if (confirmed.wait_until(Clock::now() + kConfirmationPatience) != std::future_status::ready)
    {
        // A late confirmation could otherwise be taken for that of the next request.
        mOutOfStep.exchange(true);
        return false;
    }
    return confirmed.get();
}

// One timeout covers both phases: with 5000 ms and a confirmation after 1200 ms, about 3800 ms
// remain for the reply. A timeout of 0 lets the reply take any time, but the confirmation is still
// capped.
bool GdbInstructions::sendRequestAndWaitForResponse(const std::string& request, std::string& reply,
                                                    unsigned int timeoutMs)
{
    if (mOutOfStep.load())
        return false;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        timeoutMs == 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(timeoutMs);
    std::future<bool> confirmed = put(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, request, 0, 0));
    if (confirmed.wait_until(std::min(start + kConfirmationPatience, deadline)) != std::future_status::ready)
    {
        mOutOfStep.exchange(true);
        return false;
    }
    if (!confirmed.get())
        return false;

    unsigned int remainingMs = 0;
    if (timeoutMs != 0)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a millisecond counts as expired, since it would round to 0, the value passed
        // on for a wait without limit.
        if (left.count() < 1)
        {
            // The reply may still come, so requests and replies can no longer be paired.
            mOutOfStep.exchange(true);
            return false;
        }
        remainingMs = static_cast<unsigned int>(left.count());
    }
    auto slot = std::make_shared<std::promise<std::string>>();
    std::future<std::string> replied = slot->get_future();
    mPacketAdapter->asyncGetIndication(remainingMs, [this, slot](const boost::system::error_code& code, Packet unit)
                                       { indicationHandler(code, unit, slot); });
    // This wait has no limit of its own; it ends when the adapter calls the handler, be it with a
    // reply, a timeout or an error.
    reply = replied.get();
    // An empty reply is the protocol's answer to an unsupported request. It fails the call, but
    // the exchange is complete and later requests still go out.
    return !reply.empty();
}

void GdbInstructions::confirmationHandler(const boost::system::error_code& code, const Packet&,
                                          const std::shared_ptr<std::promise<bool>>& slot)
{
    if (!code)
    {
        slot->set_value(true);
        return;
    }
    Logging() << "Confirmation with error: " << code.category().name() << ":" << code.value() << " ("
              << code.message() << ")";
    // try_again is a request the adapter was too busy for or the server refused: nothing went astray.
    if (code != boost::asio::error::try_again)
        mOutOfStep.exchange(true);
    // Set last, so the woken thread already sees mOutOfStep when it sends its next request.
    slot->set_value(false);
}

void GdbInstructions::indicationHandler(const boost::system::error_code& code, const Packet& unit,
                                        const std::shared_ptr<std::promise<std::string>>& slot)
{
    if (code || !unit)
    {
        mOutOfStep.exchange(true);
        // The empty string stands for failure, because the waiting method treats an empty reply as
        // false.
        slot->set_value(std::string());
        return;
    }
    slot->set_value(unit->getDataAsString());
}

// Runs inside the adapter's callback, not in asyncContinue, so `onStop` must cope with being
// called from there.
void GdbInstructions::asyncContinueIndicationHandler(const boost::system::error_code& code, const Packet& unit,
                                                     const boost::function<void(bool)>& onStop)
{
    if (code || !unit)
    {
        // Only a lost connection ends the session's pairing here; other errors, such as a timeout,
        // are just reported to `onStop` as false.
        if (code == boost::asio::error::connection_reset)
            mOutOfStep.exchange(true);
        onStop(false);
        return;
    }
    const std::string reply = unit->getDataAsString();
    Logging() << "Async continue Indication: " << reply;
    onStop(!reply.empty() && reply != "E01");
}

// The reply to "c" is the stop report, which comes only when the target halts, so just the
// confirmation is awaited here. If this returns false, `onStop` is not called.
bool GdbInstructions::asyncContinue(unsigned int timeoutMs, boost::function<void(bool)> onStop)
{
    if (!sendRequest("c"))
        return false;
    mPacketAdapter->asyncGetIndication(timeoutMs,
                                       [this, onStop](const boost::system::error_code& code, Packet unit)
                                       { asyncContinueIndicationHandler(code, unit, onStop); });
    return true;
}

// Accepts exactly "OK"; an error code, an empty reply and a failed exchange all come back as the
// same false.
bool GdbInstructions::requestOk(const std::string& request, unsigned int timeoutMs)
{
    std::string reply;
    return sendRequestAndWaitForResponse(request, reply, timeoutMs) && reply == "OK";
}

bool GdbInstructions::getSupported()
{
    std::string reply;
    if (!sendRequestAndWaitForResponse("qSupported", reply, kDefaultTimeoutMs))
        return false;
    // Reached only with a reply in hand, so a failed exchange keeps the packet size already set.
    mMaxPacketSize = gdbreply::packetSizeFrom(reply, mMaxPacketSize);
    return true;
}

// The server is asked first and the adapter switched afterwards, because the request itself is
// still exchanged with acknowledgements.
bool GdbInstructions::startNoAckMode(std::string& reply)
{
    if (!sendRequestAndWaitForResponse("QStartNoAckMode", reply, kDefaultTimeoutMs))
        return false;
    // The adapter answers a change-parameter unit at once, whatever else is outstanding.
    return put(PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, kNoAckParameter, 15, 0)).get();
}

bool GdbInstructions::restart()
{
    // The protocol defines no reply to "R", so waiting for one would time out and put the session
    // out of step.
    return sendRequest("R");
}

bool GdbInstructions::step()
{
    std::string reply;
    return sendRequestAndWaitForResponse("s", reply, kDefaultTimeoutMs) && reply != "E01";
}

bool GdbInstructions::remoteCommand(const std::string& command, std::string& output, unsigned int timeoutMs)
{
    output.clear();
    // On before the request goes out, since console text arrives ahead of the final reply. The
    // command travels as hex: "reset" is sent as "qRcmd,7265736574".
    mPacketAdapter->setConsoleCapture(true);
    std::string reply;
    const bool exchanged = sendRequestAndWaitForResponse("qRcmd," + gdbreply::hexBytes(command), reply, timeoutMs);
    // Every reception has ended by now (its handler set the reply), so the buffer is no longer written.
    output = mPacketAdapter->takeConsoleOutput();
    mPacketAdapter->setConsoleCapture(false);
    return exchanged && reply == "OK";
}

// Fetches the object piece by piece. The offset is the size gathered so far, so each accepted
// chunk moves the next request on: with 0x100 bytes held, it asks from 0x100. After a failure
// `data` may hold a partial object.
bool GdbInstructions::readObject(const std::string& object, const std::string& annex, std::string& data)
{
    data.clear();
    for (;;)
    {
        const std::string request = "qXfer:" + object + ":read:" + annex + ":" +
                                    gdbreply::hex8(static_cast<std::uint32_t>(data.size())) + "," +
                                    gdbreply::hex8(kObjectChunk);
        std::string reply;
        if (!sendRequestAndWaitForResponse(request, reply, kDefaultTimeoutMs))
            return false;
        switch (gdbreply::takeObjectChunk(reply, data, mMaxObjectBytes))
        {
        case gdbreply::ObjectChunk::Next:
            continue;
        case gdbreply::ObjectChunk::Last:
            return true;
        case gdbreply::ObjectChunk::Failed:
            return false;
        }
    }
}

bool GdbInstructions::readMemory(unsigned int address, unsigned long count, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    std::string reply;
    if (!sendRequestAndWaitForResponse(
            "m" + gdbreply::hex8(address) + "," + gdbreply::hex8(static_cast<std::uint32_t>(count)), reply,
            kDefaultTimeoutMs))
        return false;
    return gdbreply::memoryReply(reply, count, bytes);
}

bool GdbInstructions::writeMemory(unsigned int address, const std::vector<std::uint8_t>& bytes)
{
    return requestOk("M" + gdbreply::hex8(address) + "," + gdbreply::hex8(static_cast<std::uint32_t>(bytes.size())) +
                         ":" + gdbreply::hexBytes(bytes),
                     kDefaultTimeoutMs);
}

// Carries the bytes as they are, half the size of the hex form in writeMemory. The string is built
// from iterators, so a NUL does not cut it short, and nothing is escaped at this level.
bool GdbInstructions::writeMemoryX(unsigned int address, const std::vector<std::uint8_t>& bytes)
{
    return requestOk("X" + gdbreply::hex8(address) + "," + gdbreply::hex8(static_cast<std::uint32_t>(bytes.size())) +
                         ":" + std::string(bytes.begin(), bytes.end()),
                     kDefaultTimeoutMs);
}

bool GdbInstructions::readRegister(unsigned int number, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    std::string reply;
    if (!sendRequestAndWaitForResponse("p" + gdbreply::hex8(number), reply, kDefaultTimeoutMs))
        return false;
    return gdbreply::registerReply(reply, bytes);
}

bool GdbInstructions::writeRegister(unsigned int number, const std::vector<std::uint8_t>& bytes)
{
    return requestOk("P" + gdbreply::hex8(number) + "=" + gdbreply::hexBytes(bytes), kDefaultTimeoutMs);
}

bool GdbInstructions::flashErase(unsigned int address, unsigned int length, unsigned int timeoutMs)
{
    return requestOk("vFlashErase:" + gdbreply::hex8(address) + "," + gdbreply::hex8(length), timeoutMs);
}

bool GdbInstructions::flashWrite(unsigned int address, const std::vector<std::uint8_t>& bytes, unsigned int timeoutMs)
{
    return requestOk("vFlashWrite:" + gdbreply::hex8(address) + ":" + std::string(bytes.begin(), bytes.end()),
                     timeoutMs);
}

// Closes the sequence begun by flashErase and flashWrite. The protocol lets a server hold those
// back until now, so their "OK" alone does not prove that the flash has changed.
bool GdbInstructions::flashDone(unsigned int timeoutMs)
{
    return requestOk("vFlashDone", timeoutMs);
}

bool GdbInstructions::setThreadForGeneralOps(unsigned short thread)
{
    return requestOk("Hg" + gdbreply::hex8(thread), kDefaultTimeoutMs);
}

bool GdbInstructions::setBreakpoint(unsigned int address, unsigned int kind, unsigned int timeoutMs)
{
    // Address 0x1000 with kind 2 gives "Z0,1000,2"; clearBreakpoint needs the same pair to remove
    // it.
    return requestOk((boost::format("Z0,%x,%x") % address % kind).str(), timeoutMs);
}

bool GdbInstructions::clearBreakpoint(unsigned int address, unsigned int kind, unsigned int timeoutMs)
{
    return requestOk((boost::format("z0,%x,%x") % address % kind).str(), timeoutMs);
}

// Hands the reply over unjudged: true only means that some reply came, so the caller must tell
// "OK" from an error code. Inserting type 2 at 0x2000 for 4 units sends "Z2,2000,4".
bool GdbInstructions::changeWatchpoint(bool insert, unsigned int type, unsigned int address, unsigned int length,
                                       std::string& reply, unsigned int timeoutMs)
{
    return sendRequestAndWaitForResponse(
        (boost::format("%1%%2%,%3$x,%4$x") % (insert ? "Z" : "z") % type % address % length).str(), reply, timeoutMs);
}
