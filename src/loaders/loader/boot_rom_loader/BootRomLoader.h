#pragma once

#include "loaders/loader/LoaderFrame.h"

#include <chrono>
#include <cstdint>
#include <rapidjson/document.h>
#include <string>
#include <vector>

// What the loaders of the devices' ROM boot loaders share: one job of steps on the network adapter's I/O
// context, ending in exactly one final report; parameter messages to the packet adapter; time budgets.
class BootRomLoader : public LoaderFrame
{
protected:
    using Clock = std::chrono::steady_clock;

    BootRomLoader(std::string className, std::string logFormat);

    // Installs the callback and marks the job running; the first step is posted with postStep. False, after
    // a final failure report, when there is no network adapter to run the job on.
    bool beginJob(ProgressCallback callback);
    void postStep(boost::function<void()> step);

    // A running report (state 1) with the current progress; nothing once the job has ended.
    void report(const boost::shared_ptr<LoaderEvent>& event);
    // The final report. Only the first one of a job is sent.
    void finish(LoaderState state, const boost::shared_ptr<LoaderEvent>& event);
    void finishCanceled() { finish(Canceled, LoaderEvent::makeNoEvent()); }
    void finishFailed(const std::string& text) { finish(Failed, LoaderEvent::makeErrorOccurred(text)); }
    void finishLinkFailed(const std::string& text) { finish(Failed, LoaderEvent::makeLinkError(text)); }
    bool jobEnded() const { return mJobEnded; }

    // Both send only while the adapter is not cancelled: a cancelled network layer drops requests without
    // an answer, so the job ends here as cancelled instead (and false is returned).
    bool sendParameter(const std::string& json, NetHandler handler);
    bool sendRequest(unsigned char targetAddress, std::vector<unsigned char> data, NetHandler handler);
    bool waitIndication(unsigned int timeoutMs, NetHandler handler);

    // The handler as the job needs it: a failure that arrives while the adapter is being cancelled counts as
    // the cancellation (a pending full-duplex wait, for one, ends with timed_out when its layer is cancelled;
    // the adapter shows itself cancelled only a step later).
    NetHandler judged(NetHandler handler);

    // A refused operation: the text for getMessage, and false.
    bool refuse(const std::string& text);

    static bool isAborted(const boost::system::error_code& code);
    static bool isTimedOut(const boost::system::error_code& code);
    // A completion without error whose unit is present and carries no error result.
    static bool confirmedOk(const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit);
    // Whole milliseconds left until `deadline`, at least 1.
    static unsigned int millisecondsLeft(Clock::time_point deadline);
    // offset / size; 1 for nothing to send.
    static double fraction(std::size_t offset, std::size_t size);

    // The value of the "settings" member of a settings text; refuses (and returns null) a text that is not
    // one JSON object, without the member ("Settings expected.") or whose member is no object.
    const rapidjson::Value* settingsMember(rapidjson::Document& document, const std::string& text);
    // A "baudrate" array of integers: its first element. False (refused with "JSON parse error.") for an
    // array with no element or with an element that is no integer; true and `present` false when the key
    // is absent or not an array.
    bool readBaudRateArray(const rapidjson::Value& settings, std::uint32_t& rate, bool& present);

    static constexpr unsigned char kSourceAddress = 0;
    static constexpr unsigned char kParameterAddress = 15;

private:
    bool mJobEnded = false;
};

// The integer value of a JSON element as 32 bits (two's complement for negative values); false for
// anything that is no integer or lies outside the 64-bit range.
bool jsonInteger32(const rapidjson::Value& value, std::uint32_t& out);
