#pragma once

#include "comm/adapters/CanAdapter.h"
#include "kxcan/can/socket_can/SocketCanAdapter_p.h"

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include <memory>
#include <string>

// The CAN adapter of type SocketCan: a Linux CAN network interface (can0, vcan0, ...) through a raw CAN
// socket. Its settings file is the INI file beside the plug-in file, named after it.
class SocketCanAdapter : public CanAdapter, private boost::noncopyable
{
public:
    // Throws when the plug-in's own file cannot be found or its settings file is rejected.
    SocketCanAdapter(const std::string& channelName, unsigned int bitRate);
    SocketCanAdapter(const std::string& channelName, unsigned int bitRate, const SocketCanSystem& system,
        const boost::filesystem::path& settingsFile);
    ~SocketCanAdapter() override;

    // The file beside the code of this adapter named after it, with the extension "ini".
    static boost::filesystem::path settingsFileBesideCode();
    // SocketCAN offers no channel list.
    static bool getFirstChannelName(std::string& name);
    static bool getNextChannelName(std::string& name);

    bool sendMessage(boost::shared_ptr<CanMessage> message, unsigned int timeoutMs) override;
    int numReceivedMessagesAvailable() override;
    bool getReceivedMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) override;
    int numSentMessagesAvailable() override;
    bool getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs) override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* output) override;
    void getErrorCounters(int* transmitErrors, int* receiveErrors) override;
    std::string getName() override;
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    int getNumberOfFilters() override;
    bool setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended) override;
    bool open() override;
    bool goBusOn() override;
    bool goBusOff() override;
    void close() override;
    int getState() override;
    void destroy() override;

private:
    std::unique_ptr<SocketCanAdapter_p> d_;
};
