#include "kxcan/can/plugin/FailedCanAdapter.h"

FailedCanAdapter::FailedCanAdapter(std::string reason) : reason_(std::move(reason)) {}

int FailedCanAdapter::getErrorCode()
{
    return errorCode_;
}

void FailedCanAdapter::getErrorDescription(int, std::string& text, int* output)
{
    if (output)
        *output = 0;
    text = reason_;
}

std::string FailedCanAdapter::getName()
{
    return "FailedCanAdapter";
}

bool FailedCanAdapter::open()
{
    errorCode_ = 1;
    return false;
}
