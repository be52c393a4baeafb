#pragma once

#include "loaders/loader/LoaderRun.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Programs a device whose boot loader speaks UDS (ISO 14229) over ISO 15765-2 on CAN: it sets up the CAN
// packet adapter (bit rate, the identifier of each direction, bus on), then pings, opens the programming
// session, unlocks, erases the masked sectors, downloads each image segment with a CRC check, verifies and
// resets. Run mode 1 instead keeps a device that is being reset in its boot loader until cancelled.
//
// Requests always go from network address 0 to address 1; every request waits for its answer within the
// device's P2 time-out, counted from the moment the request is out (P2* after a response-pending answer,
// never beyond 4 s after it was sent).
class XcblLoader final : public LoaderRun
{
public:
    using Bytes = std::vector<std::uint8_t>;
    using Image = std::map<std::uint32_t, Bytes>;

    // What the job's parameters set.
    struct Parameters
    {
        std::uint64_t eraseMask = 0;
        // Checked and kept; the sequence does not use them.
        std::uint64_t imageErasableMask = 0;
        std::uint16_t otpMask = 0;
        // Only the first rate is used.
        std::vector<std::uint32_t> bitRates;
        std::int32_t receiveId = 0;
        bool receiveExtended = false;
        std::int32_t transmitId = 0;
        bool transmitExtended = false;
        unsigned runMode = 0;
    };

    // The clock and the pauses of the run; tests shorten or replace them.
    struct Timing
    {
        // Empty: the steady clock.
        std::function<loader::Clock::time_point()> now;
        std::chrono::milliseconds busyRepeatGap{100};
        std::chrono::milliseconds activationGap{10};
    };

    XcblLoader();
    ~XcblLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

    void setTiming(Timing timing) { mTiming = std::move(timing); }

    const Parameters& parameters() const { return mParams; }
    const Image& image() const { return mImage; }
    std::uint64_t imageSize() const { return mImageSize; }
    LoaderState state() const { return mRunStatus; }
    std::uint32_t p2Ms() const { return mP2Ms; }
    std::uint32_t p2StarMs() const { return mP2StarMs; }

private:
    // No setting changes the two network addresses; the CAN packet adapter maps them to identifiers.
    static constexpr unsigned char kTesterAddress = 0;
    static constexpr unsigned char kDeviceAddress = 1;

    // A positive response, or the error of a failed send or wait (never operation_aborted).
    using ResponseHandler = std::function<void(const boost::system::error_code& code, const Bytes& response)>;

    // One request on its way, with its deadlines (set once the send completed).
    struct RequestRecord
    {
        Unit request;
        ResponseHandler handler;
        std::uint32_t p2Ms = 0;
        std::uint32_t p2StarMs = 0;
        std::uint32_t overallLimitMs = 0;
        loader::Clock::time_point responseDeadline;
        loader::Clock::time_point overallDeadline;
    };
    using Record = std::shared_ptr<RequestRecord>;

    // Parameters.
    bool refuse(std::string text);
    bool setGlobal(const std::string& value);
    bool setSettings(const std::string& value);

    // Adapter configuration, steps 0 to 4.
    void configureAdapter(int step);

    // Transport: sends, waits, and answers busy-repeat and response-pending itself.
    // A request from this tester (address 0) to the device (address 1).
    static Unit requestUnit(Bytes request);
    void sendRequest(Bytes request, ResponseHandler handler);
    Record newRecord(Unit request, ResponseHandler handler) const;
    void sendRecord(const Record& record);
    void awaitResponse(const Record& record);
    void onResponse(const Record& record, const Bytes& response);
    void onNegativeResponse(const Record& record, std::uint8_t service, std::uint8_t code);
    // Runs `step` on the I/O context after the current handler, unless the run has ended or was cancelled.
    void later(std::function<void()> step);
    // A step's answer to a failed send or wait; true when there was one (the run has ended).
    bool failedWait(const boost::system::error_code& code);
    loader::Clock::time_point now() const;
    void log(const std::string& text) const { commLog(1, text); }

    // The programming sequence.
    void ping(unsigned attemptsLeft);
    void openProgrammingSession();
    void requestSeed();
    void onSecurityResponse(const boost::system::error_code& code, const Bytes& response);
    void sendKey(const Bytes& seed);
    void eraseNextSector(unsigned index);
    void requestDownload(Image::const_iterator segment);
    void transferBlock(Image::const_iterator segment, std::uint64_t counter, std::uint64_t payload);
    void exitTransfer(Image::const_iterator segment);
    void verify(std::uint8_t subFunction);
    void resetDevice();
    void activateBootLoader();

    ChipDef mChip;
    boost::shared_ptr<TargetAccess> mTargetAccess;
    Parameters mParams;
    Image mImage;
    std::uint64_t mImageSize = 0;
    std::uint64_t mBytesTransferred = 0;
    std::uint32_t mP2Ms = 1000;
    std::uint32_t mP2StarMs = 2500;
    std::uint32_t mBusyRepeatMs = 0;
    Timing mTiming;
};
