/*
 * Accepts each setting without storing it and then refuses to open. The reason text can be read
 * from construction on, while the error code stays 0 until open has been called.
 */
#include "kxcan/can/plugin/FailedCanAdapter.h"

FailedCanAdapter::FailedCanAdapter(std::string reason) : reason_(std::move(reason)) {}

int FailedCanAdapter::getErrorCode()
{
    return errorCode_;
}

void FailedCanAdapter::getErrorDescription(int, std::string& text, int* output)
{
    // The caller may pass null when it wants only the text.
    if (output)
        *output = 0;
    text = reason_;
}

std::string FailedCanAdapter::getName()
{
    return "FailedCanAdapter";
}

bool FailedCanAdapter::setParameter(std::string, std::string)
{
    return true;
}

bool FailedCanAdapter::setBaudRate(unsigned int)
{
    return true;
}

int FailedCanAdapter::getNumberOfFilters()
{
    return 1;
}

bool FailedCanAdapter::setAcceptanceFilter(int, unsigned int, unsigned int, bool)
{
    return true;
}

bool FailedCanAdapter::open()
{
    errorCode_ = 1;
    return false;
}
