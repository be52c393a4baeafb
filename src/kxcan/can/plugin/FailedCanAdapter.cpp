#include "kxcan/can/plugin/FailedCanAdapter.h"

FailedCanAdapter::FailedCanAdapter(std::string reason) : reason_(std::move(reason)) {}

bool FailedCanAdapter::sendMessage(boost::shared_ptr<CanMessage>, unsigned int)
{
    return false;
}

int FailedCanAdapter::numReceivedMessagesAvailable()
{
    return 0;
}

bool FailedCanAdapter::getReceivedMessage(boost::shared_ptr<CanMessage>&, unsigned int)
{
    return false;
}

int FailedCanAdapter::numSentMessagesAvailable()
{
    return 0;
}

bool FailedCanAdapter::getSentMessage(boost::shared_ptr<CanMessage>&, unsigned int)
{
    return false;
}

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

void FailedCanAdapter::getErrorCounters(int* transmitErrors, int* receiveErrors)
{
    if (transmitErrors)
        *transmitErrors = -1;
    if (receiveErrors)
        *receiveErrors = -1;
}

std::string FailedCanAdapter::getName()
{
    return "FailedCanAdapter";
}

bool FailedCanAdapter::setParameter(std::string, std::string)
{
    return false;
}

bool FailedCanAdapter::setBaudRate(unsigned int)
{
    return false;
}

int FailedCanAdapter::getNumberOfFilters()
{
    return 0;
}

bool FailedCanAdapter::setAcceptanceFilter(int, unsigned int, unsigned int, bool)
{
    return false;
}

bool FailedCanAdapter::open()
{
    errorCode_ = 1;
    return false;
}

bool FailedCanAdapter::goBusOn()
{
    return false;
}

bool FailedCanAdapter::goBusOff()
{
    return false;
}

void FailedCanAdapter::close() {}

int FailedCanAdapter::getState()
{
    return 0;
}

void FailedCanAdapter::destroy()
{
    delete this;
}
