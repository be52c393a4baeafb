#pragma once

#include "comm/adapters/NullCanAdapter.h"

#include <string>

// What a CAN plug-in hands out when it cannot make its adapter (a rejected settings file, ...): a do-nothing
// adapter that takes the host's configuration and whose open fails with error 1 and the reason, so that the
// host reports the reason at the usual place, not the refusal of a setting it never tried to apply.
class FailedCanAdapter final : public NullCanAdapter
{
public:
    explicit FailedCanAdapter(std::string reason);

    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* output) override;
    std::string getName() override;
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    int getNumberOfFilters() override;
    bool setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended) override;
    bool open() override;

private:
    const std::string reason_;
    int errorCode_ = 0;
};
