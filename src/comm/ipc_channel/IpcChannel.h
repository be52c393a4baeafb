#pragma once

#include "utils/SharedSegment.h"

#include <boost/atomic/atomic.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/noncopyable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// What both faces take while closed: "is_server" (any value: the server role) and "poll_period_ms" (a
// decimal int above 0).
struct IpcChannelSettings
{
    bool isServer = false;
    int pollPeriodMs;
    // False for another name, or a period refused (the period then stays).
    bool set(const std::string& name, const std::string& value);
};

// One end of a shared-memory channel between two processes, whatever its slots carry: the server makes
// the segment afresh ("Version", the keep-alive counter "HeartBeat", then the slots "ClientReadData" and
// "ServerReadData"), the client opens it and checks it. The layout binds peers outside this system. Its
// face (serial or CAN) brings the slot type and the version rule; its owner's I/O thread alone touches
// the slots and the counter.
class IpcChannel : private boost::noncopyable
{
public:
    using Counter = boost::atomic<std::int32_t>;
    static constexpr std::size_t kSegmentSize = 2048;

    // A face's slot: made in a new segment with its flag down, found in an opened one.
    struct SlotType
    {
        void* (*construct)(boost::interprocess::managed_shared_memory& memory, const char* name);
        void* (*find)(SharedSegment& segment, const char* name);
    };
    template <typename Slot>
    static constexpr SlotType slotType()
    {
        return {[](boost::interprocess::managed_shared_memory& memory, const char* name) -> void* {
                    auto* slot = memory.construct<Slot>(name)();
                    slot->full.exchange(0);
                    return slot;
                },
            [](SharedSegment& segment, const char* name) -> void* { return segment.findOne<Slot>(name); }};
    }

    struct Layout
    {
        std::uint16_t version;                    // what a server writes
        bool (*acceptsVersion)(std::uint16_t);    // what a client takes
        bool plainNamesOnly;                      // refuse a name that could reach another segment
        SlotType slot;
    };

    IpcChannel(bool isServer, std::string channelName, const Layout& layout);
    // Unmaps; the server then removes the name, while it still names its own segment.
    ~IpcChannel();

    // Puts a new view of the name and role in place of `view` and opens it. The old view goes first: a
    // server's old view removes the name the new one is about to create. False with the reason in `error`.
    template <typename View>
    static bool openAnew(std::shared_ptr<View>& view, bool isServer, const std::string& channelName, std::string& error)
    {
        view.reset();
        view = std::make_shared<View>(isServer, channelName);
        if (view->open())
            return true;
        error = view->errorDescription;
        return false;
    }

    // Server: replaces any segment of the name with a new one; client: opens and checks the existing one.
    // False with errorDescription set.
    bool open();

    // Server, once per poll: counts on modulo 65536 while `counting`, -1 otherwise.
    void beat(bool counting);
    // Client, once per poll: false once the counter is negative or has stood still beyond the timeout.
    bool serverAlive(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout);

    const bool isServer;
    const std::string channelName;
    std::uint16_t version = 0;
    std::string errorDescription;

protected:
    void* readSlot() const { return mReadSlot; }
    void* writeSlot() const { return mWriteSlot; }

private:
    bool create();
    bool attach();
    void release();
    bool fail(const std::string& reason);

    const Layout mLayout;
    std::unique_ptr<SharedSegment> mSegment;
    void* mReadSlot = nullptr;
    void* mWriteSlot = nullptr;
    Counter* mCounter = nullptr;
    std::chrono::steady_clock::time_point mLastCounterChange{};
    std::int32_t mLastCounterValue = 0;
};
