#pragma once

#include "comm/adapters/CanAdapter.h"

#include <string>

// What a CAN plug-in hands out when it cannot make its adapter (a rejected settings file, ...): an adapter
// whose open fails with error 1 and the reason, so that the host reports it at the usual place.
class FailedCanAdapter final : public CanAdapter
{
public:
    explicit FailedCanAdapter(std::string reason);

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
    const std::string reason_;
    int errorCode_ = 0;
};
