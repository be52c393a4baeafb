#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback TCP relay between the engine's port and the simulator's server: it accepts one connection on
// a port of its own, connects it to the target port and copies bytes both ways, keeping those sent towards
// the target. When either side closes, both close.
//
// A hold makes it stop copying towards the target once a chosen condition on the recorded bytes holds: the
// requester then waits for a reply that does not come, as with a target that stopped answering.
class RecordingRelay
{
public:
    using Bytes = std::vector<std::uint8_t>;
    // Looks at all bytes recorded so far; true stops the copying towards the target.
    using HoldCondition = std::function<bool(const Bytes&)>;

    explicit RecordingRelay(unsigned short targetPort, HoldCondition hold = {});
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;
    ~RecordingRelay();

    unsigned short port() const { return mPort; }
    Bytes towardsTarget() const;
    // Waits until the hold took effect; false when it did not before `limit`.
    bool waitForHold(std::chrono::seconds limit) const;
    // Closes both sides.
    void stop();
    std::string error() const;

private:
    void run();
    bool copy(int from, int to, bool towardsTargetSide);
    void failWith(const std::string& text);

    unsigned short mTargetPort;
    HoldCondition mHold;
    int mListener = -1;
    int mWake[2] = {-1, -1};
    unsigned short mPort = 0;
    mutable std::mutex mMutex;
    mutable std::condition_variable mHeld;
    Bytes mRecorded;
    bool mHolding = false;
    std::string mError;
    std::thread mThread;
};
