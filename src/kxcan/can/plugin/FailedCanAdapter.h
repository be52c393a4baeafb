#pragma once

#include "comm/adapters/NullCanAdapter.h"

#include <string>

// What a CAN plug-in hands out when it cannot make its adapter (a rejected settings file, ...): a do-nothing
// adapter whose open fails with error 1 and the reason, so that the host reports it at the usual place.
class FailedCanAdapter final : public NullCanAdapter
{
public:
    explicit FailedCanAdapter(std::string reason);

    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* output) override;
    std::string getName() override;
    bool open() override;

private:
    const std::string reason_;
    int errorCode_ = 0;
};
