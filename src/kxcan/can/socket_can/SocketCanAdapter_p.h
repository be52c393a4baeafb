#pragma once

#include "kxcan/can/CanMessage.h"
#include "kxcan/can/socket_can/CanSocketCalls.h"
#include "kxcan/can/socket_can/CanTxTracker.h"
#include "kxcan/can/socket_can/NetlinkCalls.h"
#include "kxcan/can/socket_can/SocketCanTrace.h"
#include "utils/BlockingBufferWithTimeout.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <linux/can.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The system calls an adapter runs on: its raw CAN socket and the netlink link of its interface.
struct SocketCanSystem
{
    CanSocketCalls& socket;
    NetlinkCalls& netlink;
};

SocketCanSystem systemSocketCan();

// The SocketCAN adapter's state and work: configuration, open and close on the host's thread; reading,
// writing and confirming frames on its own I/O thread, which alone touches the socket while open.
class SocketCanAdapter_p
{
public:
    using CanMessagePtr = boost::shared_ptr<CanMessage>;
    using MessageQueue = BlockingBufferWithTimeout<CanMessagePtr, 1024>;

    enum ErrorCode_t : std::int32_t
    {
        NoError = 0,
        SocketError = 1,       // the socket, the interface or the bit-timing link failed
        LengthError = 2,       // a frame length the current mode cannot carry
        NotAcknowledged = 3,   // own frames are not echoed back from the bus
        BitTimingError = 4,    // a bit-timing text that cannot be used
        FdNotSupported = 5,    // the interface does not carry CAN FD
    };

    static constexpr std::size_t kClassicFrameSize = CAN_MTU; // 16
    static constexpr std::size_t kFdFrameSize = CANFD_MTU;    // 72

    // Applies the settings file, when it exists, line by line as parameters; throws when the file is
    // rejected by the INI reader.
    SocketCanAdapter_p(std::string channelName, std::uint32_t bitRate, const SocketCanSystem& system,
        const boost::filesystem::path& settingsFile);
    virtual ~SocketCanAdapter_p();
    SocketCanAdapter_p(const SocketCanAdapter_p&) = delete;
    SocketCanAdapter_p& operator=(const SocketCanAdapter_p&) = delete;

    // Configuration.
    bool setParameter(const std::string& name, const std::string& value);
    bool setBitTiming(const std::string& text);
    bool setBaudRate(std::uint32_t rate);
    bool setAcceptanceFilter(int index, std::uint32_t identifier, std::uint32_t mask, bool extended);
    bool open();
    void close();
    int getState();
    void getErrorCounters(int* transmitErrors, int* receiveErrors);
    int getErrorCode() const;
    void getErrorDescription(int code, std::string& text, int* output);
    bool isOpen() const;

    // Transfer (host threads).
    bool sendMessage(const CanMessagePtr& message);
    unsigned int numReceivedMessagesAvailable() const;
    bool getReceivedMessage(CanMessagePtr& message, unsigned int timeoutMs);
    unsigned int numSentMessagesAvailable() const;
    bool getSentMessage(CanMessagePtr& message, unsigned int timeoutMs);

    // Frame conversions and checks.
    bool isSendableLength(unsigned int length) const;
    bool isAccepted(const CanMessage& message) const;
    static void toCanFrame(const CanMessage& message, bool fd, canfd_frame& frame, std::size_t& size);
    // False for sizes other than 16 and 72, remote and error frames, and FD lengths above 64.
    static bool fromCanFrame(const canfd_frame& frame, std::size_t size, CanMessagePtr& message);

private:
    void setError(ErrorCode_t code, const std::string& text);
    bool fail(ErrorCode_t code, const std::string& text);
    bool failOpen(ErrorCode_t code, const std::string& text);
    void closeSocket();
    bool configureTiming();
    bool applyNominalRate(std::uint32_t rate);
    void applySettingsFile(const boost::filesystem::path& settingsFile);

    // I/O thread.
    void doWrite();
    void startWrite();
    void writeEnd(const boost::system::error_code& error, std::size_t written);
    void retryWrite(const boost::system::error_code& error);
    void updateEchoFilter(const CanMessage& message);
    void doRead();
    void readEnd(const boost::system::error_code& error);
    void endReadLoop(const std::string& reason);
    void confirmEcho(const CanMessagePtr& message);
    void doClose();

    std::mutex errorMutex_;
    std::string errorText_;
    const std::string channelName_;
    std::uint32_t bitRate_;
    std::thread ioThread_;
    MessageQueue receivedQueue_{1024};
    MessageQueue transmitQueue_{1024};
    MessageQueue sentQueue_{1024};
    std::atomic<bool> open_{false};
    SocketCanTrace trace_;

    SocketCanSystem system_;
    boost::asio::io_context io_;
    boost::asio::posix::stream_descriptor descriptor_{io_};
    boost::asio::steady_timer retryTimer_{io_};

    // Write state: the I/O thread's, and close's once that thread has ended.
    bool writeInProgress_ = false;
    std::chrono::steady_clock::time_point writeDeadline_{};
    can_filter kernelFilters_[2]{};
    canfd_frame receiveFrame_{};
    canfd_frame transmitFrame_{};
    std::size_t transmitSize_ = kClassicFrameSize;
    CanMessagePtr currentMessage_;
    bool currentImmediate_ = false;
    bool awaitingEcho_ = false;
    bool echoFilterInstalled_ = false;

    int socket_ = -1;
    std::atomic<bool> immediateConfirmation_{false};
    bool fd_ = false;
    std::string bitTimingText_;
    CanTxTracker tracker_;

    std::uint32_t filterId_ = 0;
    std::uint32_t filterMask_ = 0;
    bool filterExtended_ = false;

    std::atomic<std::int32_t> errorCode_{NoError};
    // Set on the I/O thread when a read failed: the socket is closed and no frame is sent any more.
    std::atomic<bool> readLoopFailed_{false};
    std::string readFailure_; // guarded by errorMutex_
};
